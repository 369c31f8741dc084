#!/usr/bin/env bash
# The setup with a 200 MB daemon inside, against its peers in the same run:
# its self-signature check against `openssl dgst -sha512` of the same
# executable, its payload copy (written under a temporary name, flushed and
# renamed into place) against `cp` of the same bytes followed by `sync` of
# the copy, in the same disk-backed folder, and the peak memory of both.
#
# usage: bench/setup_payload.sh [SIZE_MB] [RUNS]
#   SIZE_MB  size of the embedded daemon in MB (default 200)
#   RUNS     alternating runs of each side (default 7); the medians count
# Builds into build-bench/ (the daemon embedded through ZELK_PAYLOAD_DAEMON).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
size_mb=${1:-200}
runs=${2:-7}
bench=$here/build-bench
command -v openssl >/dev/null || { echo "setup_payload: openssl is missing" >&2; exit 2; }
[[ -x $here/build/zelkd ]] || { echo "setup_payload: build the default build first (build/zelkd)" >&2; exit 2; }

# A real daemon padded to the size: it still runs, and it is incompressible.
mkdir -p "$bench"
daemon=$bench/zelkd-${size_mb}MB
if [[ ! -f $daemon || $(stat -c %s "$daemon") -ne $((size_mb * 1000 * 1000)) ]]; then
  cp "$here/build/zelkd" "$daemon.tmp"
  head -c "$((size_mb * 1000 * 1000 - $(stat -c %s "$here/build/zelkd")))" /dev/urandom >>"$daemon.tmp"
  mv "$daemon.tmp" "$daemon"
fi
cmake -S "$here" -B "$bench" -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DZELK_BUILD_TESTS=OFF \
  -DZELK_PAYLOAD_DAEMON="$daemon" >/dev/null
cmake --build "$bench" -j2 --target zelk-setup payload_copy_tool >/dev/null
setup=$bench/zelk-setup
tool=$bench/bench/payload_copy_tool

work=$(mktemp -d "$bench/run.XXXXXX")
trap 'rm -rf "$work"' EXIT
# The flush is what the comparison is about: on tmpfs it would cost nothing.
fs_type=$(stat -f -c %T "$work")
[[ $fs_type != tmpfs && $fs_type != ramfs ]] || { echo "setup_payload: $work is on $fs_type, not on a disk" >&2; exit 2; }
mkdir "$work/logs"

# A run without a terminal: banner, signature check, and the EULA question
# answered no. Nothing is installed.
check() { TMPDIR=$work/logs NO_COLOR=1 setsid -w "$setup" install </dev/null; }
out=$(check)
grep -q "Validating installer signature... ✓ DONE" <<<"$out" || { echo "setup_payload: the check failed:" >&2; echo "$out" >&2; exit 1; }

ms() {
  local t0 t1
  t0=$(date +%s%N)
  "$@" >/dev/null 2>&1
  t1=$(date +%s%N)
  echo $(((t1 - t0) / 1000000))
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : int((a[NR/2]+a[NR/2+1])/2)}'; }
ours_copy() { rm -f "$work/ours"; "$tool" "$setup" "$daemon" "$work/ours"; }
cp_copy() { rm -f "$work/theirs"; cp "$daemon" "$work/theirs" && sync "$work/theirs"; }

# Warm the page cache for both sides alike.
cat "$setup" "$daemon" >/dev/null
check_ms=() dgst_ms=() copy_ms=() cp_ms=()
for ((i = 0; i < runs; i++)); do
  if ((i % 2 == 0)); then
    check_ms+=("$(ms check)"); dgst_ms+=("$(ms openssl dgst -sha512 "$setup")")
    copy_ms+=("$(ms ours_copy)"); cp_ms+=("$(ms cp_copy)")
  else
    dgst_ms+=("$(ms openssl dgst -sha512 "$setup")"); check_ms+=("$(ms check)")
    cp_ms+=("$(ms cp_copy)"); copy_ms+=("$(ms ours_copy)")
  fi
done
cmp -s "$daemon" "$work/ours" || { echo "setup_payload: the copy differs from the daemon" >&2; exit 1; }

t_check=$(printf '%s\n' "${check_ms[@]}" | median)
t_dgst=$(printf '%s\n' "${dgst_ms[@]}" | median)
t_copy=$(printf '%s\n' "${copy_ms[@]}" | median)
t_cp=$(printf '%s\n' "${cp_ms[@]}" | median)
r_check=$(awk -v a="$t_check" -v b="$t_dgst" 'BEGIN {printf "%.3f", a / b}')
r_copy=$(awk -v a="$t_copy" -v b="$t_cp" 'BEGIN {printf "%.3f", a / b}')
rss_check=$( { /usr/bin/time -f 'maxrss_kb=%M' bash -c "TMPDIR=$work/logs NO_COLOR=1 setsid -w '$setup' install </dev/null >/dev/null"; } 2>&1 | sed -n 's/^maxrss_kb=//p')
rss_copy=$(ours_copy 2>&1 >/dev/null | sed -n 's/^maxrss_kb=//p')

within() { awk -v r="$1" -v m="$2" 'BEGIN {exit !(r <= m)}'; }
verdict() { if within "$1" "$2"; then echo "within"; else echo "OVER"; fi; }
echo "setup:            $(stat -c %s "$setup") bytes with a ${size_mb} MB daemon; ${runs} alternating runs, page cache warm"
echo "signature check:  median ${t_check} ms (whole run to the declined question), runs: ${check_ms[*]}"
echo "openssl dgst:     median ${t_dgst} ms, runs: ${dgst_ms[*]}"
echo "ratio:            ${r_check} (target <= 1.0: $(verdict "$r_check" 1.0))"
echo "payload copy:     median ${t_copy} ms (flush and rename included, on $fs_type), runs: ${copy_ms[*]}"
echo "cp + sync:        median ${t_cp} ms, runs: ${cp_ms[*]}"
echo "  peer command:   rm -f DEST; cp $daemon DEST && sync DEST   (DEST in $work)"
echo "ratio:            ${r_copy} (target <= 1.1: $(verdict "$r_copy" 1.1))"
echo "peak memory:      ${rss_check} KiB for the setup run, ${rss_copy} KiB for the copy (target < 32768 KiB)"
within "$r_check" 1.0 && within "$r_copy" 1.1 && ((rss_check < 32768 && rss_copy < 32768))
