#!/usr/bin/env bash
# A silent new installation by the built setup with the real daemon, in a
# disposable private systemd (its /opt and /usr/local/bin on tmpfs, or with
# --disk in folders on the disk that holds the build), timed and measured; the time systemd takes to
# start the service (from "systemctl start" to the poll that finds it
# active, read from the setup's own log) is left out. Peer in the same run:
# the same work done by stock tools (mkdir, cp and sync of each file, chmod,
# "zelkd svc install", systemctl start, cp and sync of the setup and its
# signature; printed at the end), with its own start
# wait left out the same way. A second figure also leaves out the service
# registration ("zelkd svc install", mostly systemd reloading its units).
# Alternating runs, medians.
#
# usage: bench/install_run.sh [--disk] [BUILD_DIR] [RUNS]   (as root; default build, 5)
set -euo pipefail

disk=0
if [[ ${1:-} == --disk ]]; then disk=1; shift; fi
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
runs=${2:-5}
setup=$build/zelk-setup
eula=$build/payload/zelk-eula.pdf
[[ -x $setup && -f $setup.sig && -x $build/zelkd && -f $eula ]] || { echo "install_run: build first" >&2; exit 2; }
ns=$here/tests/system/systemd-ns.sh

# A run that is interrupted leaves no systemd behind.
trap 'bash "$ns" sweep "$build" >/dev/null 2>&1 || true; rm -rf "$build"/bench-install.*' EXIT

# One namespace per run: every installation starts on a clean machine.
with_namespace() {
  local results pid
  results=$(mktemp -d "$build/bench-install.XXXXXX")
  pid=$(bash "$ns" start "$results")
  if ((disk)); then
    mkdir -p "$results/disk/opt" "$results/disk/bin"
    bash "$ns" exec "$pid" sh -c "mount --bind '$results/disk/opt' /opt && mount --bind '$results/disk/bin' /usr/local/bin"
  fi
  local status=0
  "$@" "$pid" "$results" || status=$?
  bash "$ns" stop "$pid"
  rm -rf "$results"
  return $status
}

ms_of() { echo $(( $2 / 1000000 - $1 / 1000000 )); }

# Milliseconds between the first log lines matching two jq filters.
log_gap() {
  local log=$1 from to
  from=$(jq -r "select($2) | .time" "$log" | head -n1)
  to=$(jq -r "select($3) | .time" "$log" | head -n1)
  echo $(( $(date -d "$to" +%s%3N) - $(date -d "$from" +%s%3N) ))
}

# Prints "<ms without the service start> <ms of the registration> <peak KiB>".
ours() {
  local pid=$1 results=$2 t0 t1 log
  t0=$(date +%s%N)
  bash "$ns" exec "$pid" env TMPDIR="$results" /usr/bin/time -f '%M' -o "$results/rss" \
    "$setup" install --silent >/dev/null
  t1=$(date +%s%N)
  log=$(ls "$results"/zelk-setup-*.jsonl | head -n1)
  local start_ms reg_ms
  start_ms=$(log_gap "$log" '.fn=="sysStartService" and .comment=="Starting service"' \
    '.fn=="sysWaitForService" and .comment=="Service is now active"')
  reg_ms=$(log_gap "$log" '.fn=="installZELKService" and .tag=="+entry"' \
    '.fn=="installZELKService" and .comment=="ZELK service installed successfully"')
  echo "$(( $(ms_of "$t0" "$t1") - start_ms )) $reg_ms $(cat "$results/rss")"
}

# The stock tools' script, timed from inside: it prints the service start's
# and the registration's milliseconds.
peer_script="set -e
mkdir -p /opt/Quelvanta/ZELK
cp $build/zelkd /opt/Quelvanta/ZELK/zelkd && sync /opt/Quelvanta/ZELK/zelkd
chmod 755 /opt/Quelvanta/ZELK/zelkd
cp $eula /opt/Quelvanta/ZELK/zelk-eula.pdf && sync /opt/Quelvanta/ZELK/zelk-eula.pdf
r0=\$(date +%s%N); /opt/Quelvanta/ZELK/zelkd svc install >/dev/null; r1=\$(date +%s%N)
s0=\$(date +%s%N); systemctl start zelkd; until systemctl is-active -q zelkd; do sleep 0.01; done; s1=\$(date +%s%N)
mkdir -p /usr/local/bin
cp $setup.sig /usr/local/bin/zelk-setup.sig && sync /usr/local/bin/zelk-setup.sig
cp $setup /usr/local/bin/zelk-setup && chmod 755 /usr/local/bin/zelk-setup && sync /usr/local/bin/zelk-setup
echo \$(( (s1 - s0) / 1000000 )) \$(( (r1 - r0) / 1000000 ))"

# Prints "<ms without the service start> <ms of the registration>".
peer() {
  local pid=$1 results=$2 t0 t1
  local start_ms reg_ms
  t0=$(date +%s%N)
  read -r start_ms reg_ms < <(bash "$ns" exec "$pid" sh -c "$peer_script")
  t1=$(date +%s%N)
  echo "$(( $(ms_of "$t0" "$t1") - start_ms )) $reg_ms"
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

ours_ms=() ours_own=() ours_kib=() peer_ms=() peer_own=()
for ((i = 0; i < runs; i++)); do
  read -r ms reg kib < <(with_namespace ours)
  ours_ms+=("$ms"); ours_own+=("$((ms - reg))"); ours_kib+=("$kib")
  read -r ms reg < <(with_namespace peer)
  peer_ms+=("$ms"); peer_own+=("$((ms - reg))")
done

med() { printf '%s\n' "$@" | median; }
m_ours=$(med "${ours_ms[@]}"); m_peer=$(med "${peer_ms[@]}")
m_ours_own=$(med "${ours_own[@]}"); m_peer_own=$(med "${peer_own[@]}")
m_kib=$(printf '%s\n' "${ours_kib[@]}" | sort -n | tail -n1)
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
where=tmpfs; ((disk)) && where="disk-backed folders ($(stat -f -c %T "$build"))"
echo "silent new installation with the real daemon, /opt and /usr/local/bin on $where, medians of $runs alternating runs:"
echo "  without the service start:                    zelk-setup ${m_ours} ms, stock tools ${m_peer} ms, ratio $(ratio "$m_ours" "$m_peer")"
echo "  also without the registration (svc install):  zelk-setup ${m_ours_own} ms, stock tools ${m_peer_own} ms, ratio $(ratio "$m_ours_own" "$m_peer_own")"
echo "  runs without the start: zelk-setup ${ours_ms[*]}; stock tools ${peer_ms[*]}"
echo "  peak memory of the setup run: $((m_kib / 1024)) MiB (${m_kib} KiB, largest of the runs)"
echo "  zelk-setup's command:  $setup install --silent"
echo "  stock tools' script (its own start wait and registration timed inside):"
sed 's/^/    /' <<<"$peer_script"
if [[ $m_ours -ge 1000 ]]; then echo "install_run: over 1 s without the service start" >&2; exit 1; fi
