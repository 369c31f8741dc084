#!/usr/bin/env bash
# A private systemd for tests: PID 1 of its own PID, mount and network
# namespace, with the host's file system read-only underneath and every
# folder that systemd or the product writes to replaced by an empty tmpfs.
#
#   systemd-ns.sh start RESULTS   boots it; prints its PID (as the host sees it)
#   systemd-ns.sh exec PID CMD... runs CMD inside it
#   systemd-ns.sh stop PID        shuts it down and waits for it
#   systemd-ns.sh sweep ROOT      stops those still running from result
#                                 folders under ROOT (a test that was killed)
#
# RESULTS is a folder that stays writable inside (bind-mounted onto itself);
# everything else the tests want to keep goes there.
#
# Each one also gets a cgroup namespace rooted at a fresh cgroup of its own
# (zelk-ns.* under the host's cgroup2 tree), so its systemd manages that
# subtree only: several can run side by side with units of the same name.
set -euo pipefail

# Folders the booting systemd or the tests write to. Without the tmpfs over
# them, systemd's boot would clean the host's /tmp, and the product would
# land in the host's /opt.
readonly kPrivate="/run /tmp /var/tmp /var/log /var/lib/systemd /opt /usr/local/bin /etc/systemd/system /root"

die() { echo "systemd-ns: $*" >&2; exit 1; }

# The waits below poll every 0.1 s; with the shell's own builtins, as a
# process started here costs a few milliseconds of CPU, and a test boots and
# stops many namespaces while others run.
nap() {
  [[ -v nap_fd ]] || exec {nap_fd}<> <(:)
  read -rt 0.1 -u "$nap_fd" || true
}
# Whether a cgroup has no process left in it.
unpopulated() {
  local key value
  # Removed meanwhile (a sweep, or the kernel with its last process): empty.
  [[ -e $1/cgroup.events ]] || return 0
  while read -r key value; do
    [[ $key == populated ]] && { [[ $value == 0 ]]; return; }
  done <"$1/cgroup.events"
  return 1
}

# The host's cgroup2 tree: the whole of /sys/fs/cgroup, or its "unified"
# part next to the legacy hierarchies.
cgroup2_root() {
  local d
  for d in /sys/fs/cgroup /sys/fs/cgroup/unified; do
    [[ $(stat -fc %T "$d" 2>/dev/null) == cgroup2fs ]] && { echo "$d"; return 0; }
  done
  die "no cgroup2 hierarchy under /sys/fs/cgroup"
}

# Removes a namespace's cgroup once nothing runs in it; the folders of the
# units systemd left behind go first.
remove_cgroup() {
  local cg=$1 i
  [[ -d $cg ]] || return 0
  for ((i = 0; i < 50; i++)); do
    unpopulated "$cg" && break
    nap
  done
  find "$cg" -depth -type d -exec rmdir {} + 2>/dev/null || true
  [[ ! -d $cg ]] || echo "systemd-ns: could not remove $cg" >&2
}

nsexec() {
  local pid=$1; shift
  nsenter -t "$pid" -m -p -n "$@"
}

start() {
  local results=$1
  [[ -d $results ]] || die "no results folder $results"
  results=$(cd "$results" && pwd -P)
  # Folders that a private tmpfs would hide (a checkout under /root or /tmp)
  # are carried through a staging mount and put back at their own path, so
  # the project's programs and the results keep their paths inside.
  local repo keep=() i
  repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd -P)
  for folder in "$repo" "$results"; do
    for d in $kPrivate; do
      if [[ $folder == "$d" || $folder == "$d"/* ]]; then
        [[ $folder == "$d" ]] && die "folder $folder is itself one of the private folders"
        keep+=("$folder")
        break
      fi
    done
  done
  local log="$results/systemd-ns.log"

  # The inner script runs as PID 1 of the new PID namespace until it execs
  # systemd. Mounts stay private to the namespace.
  local inner='
set -e
mount --bind "$1" "$1"
shift
if [ $# -gt 0 ]; then
  mount -t tmpfs -o mode=0700 tmpfs /mnt
  i=0
  for keep in "$@"; do
    mkdir /mnt/$i
    mount --rbind "$keep" /mnt/$i
    i=$((i + 1))
  done
fi
mount -o remount,bind,ro /
for d in '"$kPrivate"'; do
  [ -d "$d" ] || continue
  mount -t tmpfs -o mode=0755 tmpfs "$d"
done
chmod 1777 /tmp /var/tmp
# What no test uses is masked (an empty file in /run, which comes before the
# folders units and generators live in), as it costs a namespace time at its
# boot and at each daemon-reload: the generators, which make units for the
# disks, consoles and init scripts of the host, and the units that load kernel
# modules, mount kernel file systems or track logins.
mkdir -p /run/systemd/system-generators /run/systemd/system
for g in /etc/systemd/system-generators/* /usr/local/lib/systemd/system-generators/* \
    /lib/systemd/system-generators/* /usr/lib/systemd/system-generators/*; do
  if [ -e "$g" ]; then : >"/run/systemd/system-generators/${g##*/}"; fi
done
for u in modprobe@.service systemd-modules-load.service systemd-sysctl.service systemd-binfmt.service \
    sys-kernel-debug.mount sys-kernel-tracing.mount sys-kernel-config.mount sys-fs-fuse-connections.mount \
    dev-hugepages.mount dev-mqueue.mount proc-sys-fs-binfmt_misc.automount systemd-tmpfiles-setup-dev.service \
    systemd-logind.service systemd-user-sessions.service systemd-update-utmp.service \
    systemd-update-utmp-runlevel.service systemd-journal-flush.service systemd-tmpfiles-clean.timer; do
  : >"/run/systemd/system/$u"
done
i=0
for keep in "$@"; do
  mkdir -p "$keep"
  mount --rbind /mnt/$i "$keep"
  i=$((i + 1))
done
# Its own cgroup2 tree, seen from its cgroup namespace: systemd runs in
# unified mode and keeps out of the legacy hierarchies of the host.
mount -t cgroup2 cgroup2 /sys/fs/cgroup
ip link set lo up
exec /lib/systemd/systemd --system --log-target=console --log-level=warning
'
  # The cgroup namespace is rooted where unshare runs: move it there first.
  local cg
  cg=$(mktemp -d "$(cgroup2_root)/zelk-ns.XXXXXXXX")
  setsid sh -c 'echo $$ > "$1/cgroup.procs" && shift && exec "$@"' sh "$cg" \
    unshare --cgroup --pid --fork --mount --mount-proc --net --propagation private \
    sh -c "$inner" sh "$results" "${keep[@]}" </dev/null >"$log" 2>&1 &
  local outer=$!

  # systemd is unshare's only child.
  local pid=""
  for ((i = 0; i < 100; i++)); do
    read -r pid _ 2>/dev/null <"/proc/$outer/task/$outer/children" || true
    [[ -n $pid ]] && break
    kill -0 "$outer" 2>/dev/null || { remove_cgroup "$cg"; die "namespace did not start: $(cat "$log")"; }
    nap
  done
  [[ -n $pid ]] || { kill -9 "$outer" 2>/dev/null; remove_cgroup "$cg"; die "namespace did not start"; }

  # Once the manager answers, one systemctl waits for the end of the boot.
  local state="" deadline=$((SECONDS + 20))
  while ((SECONDS < deadline)); do
    if [[ /proc/$pid/exe -ef /lib/systemd/systemd ]]; then
      state=$(nsexec "$pid" timeout 20 systemctl is-system-running --wait 2>/dev/null) || true
      case $state in
        running|degraded) echo "$pid" > "$results/systemd.pid"; echo "$pid"; return 0 ;;
      esac
    fi
    kill -0 "$pid" 2>/dev/null || { remove_cgroup "$cg"; die "systemd ended during boot: $(cat "$log")"; }
    nap
  done
  stop "$pid" || true
  die "systemd did not finish booting (state: ${state:-none})"
}

# The namespace's own cgroup (as the host sees it), from its systemd's.
namespace_cgroup() {
  local path
  path=$(sed -n 's|^0::/\(zelk-ns\.[A-Za-z0-9]*\)\(/.*\)\?$|\1|p' "/proc/$1/cgroup" 2>/dev/null) || true
  [[ -n $path ]] && echo "$(cgroup2_root)/$path"
  return 0
}

stop() {
  local pid=$1 i
  [[ $pid =~ ^[0-9]+$ ]] || die "bad PID $pid"
  kill -0 "$pid" 2>/dev/null || return 0
  local cg
  cg=$(namespace_cgroup "$pid")
  # SIGRTMIN+3 asks systemd for an orderly halt; as PID 1 of its namespace
  # it then ends, and the kernel kills what is left in the namespace.
  kill -s RTMIN+3 "$pid" 2>/dev/null || true
  for ((i = 0; i < 200; i++)); do
    kill -0 "$pid" 2>/dev/null || { remove_cgroup "$cg"; return 0; }
    nap
  done
  kill -9 "$pid" 2>/dev/null || true
  for ((i = 0; i < 50; i++)); do
    kill -0 "$pid" 2>/dev/null || { remove_cgroup "$cg"; return 0; }
    nap
  done
  die "systemd $pid did not end"
}

sweep() {
  local root=$1 file pid
  [[ -d $root ]] || return 0
  for file in "$root"/*/systemd.pid; do
    [[ -f $file ]] || continue
    pid=$(cat "$file")
    # Only a systemd in another mount namespace: never a reused PID.
    if [[ $pid =~ ^[0-9]+$ && $(readlink "/proc/$pid/exe" 2>/dev/null) == */systemd &&
          $(readlink "/proc/$pid/ns/mnt") != $(readlink /proc/self/ns/mnt) ]]; then
      echo "systemd-ns: stopping leftover systemd $pid ($file)" >&2
      stop "$pid" || true
    fi
    rm -f "$file"
  done
  # Cgroups of namespaces that are gone (nothing runs in them any more).
  local cg
  for cg in "$(cgroup2_root)"/zelk-ns.*; do
    [[ -d $cg ]] && unpopulated "$cg" && remove_cgroup "$cg"
  done
  return 0
}

case ${1:-} in
  start) [[ $# -eq 2 ]] || die "usage: start RESULTS"; start "$2" ;;
  exec) [[ $# -ge 3 ]] || die "usage: exec PID CMD..."; pid=$2; shift 2; nsexec "$pid" "$@" ;;
  stop) [[ $# -eq 2 ]] || die "usage: stop PID"; stop "$2" ;;
  sweep) [[ $# -eq 2 ]] || die "usage: sweep ROOT"; sweep "$2" ;;
  *) die "usage: systemd-ns.sh start RESULTS | exec PID CMD... | stop PID | sweep ROOT" ;;
esac
