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
# Run one at a time: the namespace has no cgroup tree of its own, so two of
# them running units of the same name disturb each other.
set -euo pipefail

# Folders the booting systemd or the tests write to. Without the tmpfs over
# them, systemd's boot would clean the host's /tmp, and the product would
# land in the host's /opt.
readonly kPrivate="/run /tmp /var/tmp /var/log /var/lib/systemd /opt /usr/local/bin /etc/systemd/system /root"

die() { echo "systemd-ns: $*" >&2; exit 1; }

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
  local repo keep=()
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
i=0
for keep in "$@"; do
  mkdir -p "$keep"
  mount --rbind /mnt/$i "$keep"
  i=$((i + 1))
done
ip link set lo up
exec /lib/systemd/systemd --system --log-target=console --log-level=warning
'
  setsid unshare --pid --fork --mount --mount-proc --net --propagation private \
    sh -c "$inner" sh "$results" "${keep[@]}" </dev/null >"$log" 2>&1 &
  local outer=$!

  # systemd is unshare's only child.
  local pid=""
  for _ in $(seq 1 100); do
    pid=$(cat "/proc/$outer/task/$outer/children" 2>/dev/null | awk '{print $1}') || true
    [[ -n $pid ]] && break
    kill -0 "$outer" 2>/dev/null || die "namespace did not start: $(cat "$log")"
    sleep 0.1
  done
  [[ -n $pid ]] || die "namespace did not start"

  local state=""
  for _ in $(seq 1 200); do
    if [[ $(readlink "/proc/$pid/exe" 2>/dev/null) == */systemd ]]; then
      state=$(nsexec "$pid" systemctl is-system-running 2>/dev/null) || true
      case $state in
        running|degraded) echo "$pid" > "$results/systemd.pid"; echo "$pid"; return 0 ;;
      esac
    fi
    kill -0 "$pid" 2>/dev/null || die "systemd ended during boot: $(cat "$log")"
    sleep 0.1
  done
  stop "$pid" || true
  die "systemd did not finish booting (state: ${state:-none})"
}

stop() {
  local pid=$1
  [[ $pid =~ ^[0-9]+$ ]] || die "bad PID $pid"
  kill -0 "$pid" 2>/dev/null || return 0
  # SIGRTMIN+3 asks systemd for an orderly halt; as PID 1 of its namespace
  # it then ends, and the kernel kills what is left in the namespace.
  kill -s RTMIN+3 "$pid" 2>/dev/null || true
  for _ in $(seq 1 200); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
  for _ in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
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
}

case ${1:-} in
  start) [[ $# -eq 2 ]] || die "usage: start RESULTS"; start "$2" ;;
  exec) [[ $# -ge 3 ]] || die "usage: exec PID CMD..."; pid=$2; shift 2; nsexec "$pid" "$@" ;;
  stop) [[ $# -eq 2 ]] || die "usage: stop PID"; stop "$2" ;;
  sweep) [[ $# -eq 2 ]] || die "usage: sweep ROOT"; sweep "$2" ;;
  *) die "usage: systemd-ns.sh start RESULTS | exec PID CMD... | stop PID | sweep ROOT" ;;
esac
