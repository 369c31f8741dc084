#!/usr/bin/env bash
# Times FileSHA512 against `openssl dgst -sha512` on the same file in the
# same run, and shows that its memory does not grow with the file.
#
# usage: bench/filesha512.sh [TOOL] [SIZE_MB] [RUNS]
#   TOOL     the built filesha512_tool (default: first found under build*/bench)
#   SIZE_MB  size of the big file (default 256); the small one is 16 MB
#   RUNS     alternating runs of each hasher (default 7); the median counts
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
tool=${1:-}
if [[ -z $tool ]]; then
  tool=$(ls -1t "$here"/build*/bench/filesha512_tool 2>/dev/null | head -n1 || true)
fi
size_mb=${2:-256}
runs=${3:-7}
[[ -x $tool ]] || { echo "filesha512: build the filesha512_tool target first" >&2; exit 2; }
command -v openssl >/dev/null || { echo "filesha512: openssl is missing" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/filesha512.XXXXXX")
trap 'rm -rf "$work"' EXIT
big=$work/big.bin
small=$work/small.bin
head -c "$((size_mb * 1024 * 1024))" /dev/urandom >"$big"
head -c "$((16 * 1024 * 1024))" /dev/urandom >"$small"

ours=$("$tool" "$big" | cut -d' ' -f1)
theirs=$(openssl dgst -sha512 -r "$big" | cut -d' ' -f1)
if [[ $ours != "$theirs" ]]; then
  echo "filesha512: digests differ: $ours vs $theirs" >&2
  exit 1
fi

# Milliseconds of one run; the file is in the page cache after the digest
# check above, so both hashers read from memory.
ms() {
  local t0 t1
  t0=$(date +%s%N)
  "$@" >/dev/null
  t1=$(date +%s%N)
  echo $(((t1 - t0) / 1000000))
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : int((a[NR/2]+a[NR/2+1])/2)}'; }

tool_ms=() openssl_ms=()
for ((i = 0; i < runs; i++)); do
  if ((i % 2 == 0)); then
    tool_ms+=("$(ms "$tool" "$big")")
    openssl_ms+=("$(ms openssl dgst -sha512 "$big")")
  else
    openssl_ms+=("$(ms openssl dgst -sha512 "$big")")
    tool_ms+=("$(ms "$tool" "$big")")
  fi
done
t_tool=$(printf '%s\n' "${tool_ms[@]}" | median)
t_openssl=$(printf '%s\n' "${openssl_ms[@]}" | median)
ratio=$(awk -v a="$t_tool" -v b="$t_openssl" 'BEGIN {printf "%.3f", a / b}')
mbps=$(awk -v s="$size_mb" -v t="$t_tool" 'BEGIN {printf "%.0f", s * 1000 / t}')

rss_small=$("$tool" --rss "$small" 2>&1 >/dev/null | sed -n 's/^maxrss_kb=//p')
rss_big=$("$tool" --rss "$big" 2>&1 >/dev/null | sed -n 's/^maxrss_kb=//p')

echo "file:            ${size_mb} MiB, page cache warm, ${runs} alternating runs each"
echo "FileSHA512:      median ${t_tool} ms (${mbps} MiB/s), runs: ${tool_ms[*]}"
echo "openssl dgst:    median ${t_openssl} ms, runs: ${openssl_ms[*]}"
echo "ratio:           ${ratio} (FileSHA512 / openssl, target <= 1.10)"
echo "peak RSS:        ${rss_small} KiB for 16 MiB, ${rss_big} KiB for ${size_mb} MiB"
if awk -v r="$ratio" 'BEGIN {exit !(r <= 1.10)}'; then
  echo "speed:           within target"
else
  echo "speed:           OVER target"
fi
if ((rss_big - rss_small < 1024)); then
  echo "memory:          constant (grew $((rss_big - rss_small)) KiB)"
else
  echo "memory:          GREW by $((rss_big - rss_small)) KiB"
  exit 1
fi
