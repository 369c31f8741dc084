#!/usr/bin/env bash
# Every headline comparison in one run, each against its peer, on the current
# tree and (with --against) on other commits built from a clone of this
# repository, in alternating rounds; prints one table of medians and of the
# per-round ratios with their range, and the load average at start and end.
#
#   queue      lines/s of the async queue (1 and 2 threads) against the peer
#              library's async logger (8192-line queue) and the ceiling: a
#              loop of snprintf into a 64 KiB buffer written when full
#   handover   lines/s of the default hand-over (one write(2) per line)
#              against its ceiling: a loop of snprintf and one write per line
#   latency    caller p50 of the queue against a bare snprintf of the same
#              line and against the peer's async logger, the three in one
#              process taking bursts of calls in turn
#   selfcheck  the setup's file digest against `openssl dgst -sha512` (200 MB)
#   copy       the setup's durable copy against cp + sync (200 MB, on disk)
#   install    bench/install_run.sh, unmodified, on tmpfs and with --disk
#   daemon     bench/zelkd_health.sh, unmodified, at 1, 10 and 100 connections
#
# The log benchmark is one program for every build: the current
# bench/log_files_bench.cc, compiled against each commit's library.
#
# usage: bench/compare.sh [--against COMMIT]... [--rounds N] [--only LIST]
#                         [--lines N] [--seconds N] [--build DIR]
#   --against COMMIT  also measure this commit's build (repeatable)
#   --rounds N        alternating rounds (default 5)
#   --only LIST       comma-separated sections of the list above (default all)
#   --lines N         lines per logging run (default 1000000; the hand-over a quarter)
#   --seconds N       seconds of one wrk run in the daemon section (default 3)
#   --build DIR       build folder that holds the builds (default build); the
#                     builds go to DIR/compare/
# As root (install and daemon need it). All sections, 5 rounds, one --against:
# about 10 minutes on a quiet machine, builds from a warm ccache included.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
against=() rounds=5 only=queue,handover,latency,selfcheck,copy,install,daemon lines=1000000 secs=3
build=$here/build
while (($#)); do
  case $1 in
    --against) against+=("$2"); shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --lines) lines=$2; shift 2 ;;
    --seconds) secs=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "compare: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
mkdir -p "$build"
build=$(cd "$build" && pwd)
want() { [[ ,$only, == *,$1,* ]]; }
log() { echo "compare: $*" >&2; }

if ! dpkg -s libspdlog-dev >/dev/null 2>&1; then
  log "installing libspdlog-dev (the peer of the log benchmark)"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends libspdlog-dev >/dev/null
fi
load_start=$(cut -d' ' -f1-3 /proc/loadavg)

# Builds: the project's default flags, tests off, the log benchmark on.
configure() {  # source build
  cmake -S "$1" -B "$2" -G Ninja -DZELK_BUILD_TESTS=OFF -DZELK_BENCH_PEER_LOGGER=ON \
    ${CMAKE_CXX_COMPILER_LAUNCHER:+-DCMAKE_CXX_COMPILER_LAUNCHER=$CMAKE_CXX_COMPILER_LAUNCHER} \
    $(command -v ccache >/dev/null && [[ -z ${CMAKE_CXX_COMPILER_LAUNCHER:-} ]] && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache) \
    >/dev/null
  cmake --build "$2" -j "${ZELK_BUILD_JOBS:-6}" >"$2.log" 2>&1 || { tail -n 30 "$2.log" >&2; exit 1; }
}
names=(current) dirs=("$build/compare/current")
log "building the current tree"
configure "$here" "$build/compare/current"
for c in "${against[@]}"; do
  id=$(git -C "$here" rev-parse --short "$c^{commit}")
  src=$build/compare/src-$id
  if [[ ! -d $src/.git ]]; then
    git clone -q --shared --no-checkout "$here" "$src"
  fi
  git -C "$src" checkout -q --force "$id"
  cp "$here/bench/log_files_bench.cc" "$src/bench/log_files_bench.cc"  # the same driver for every build
  log "building $id"
  configure "$src" "$build/compare/build-$id"
  names+=("$id") dirs+=("$build/compare/build-$id")
done

work=$(mktemp -d "$build/compare/run.XXXXXX")
trap 'rm -rf "$work"' EXIT
results=$work/results  # lines of "round key value"
note() { echo "$round $1 $2" >>"$results"; }
ms_now() { echo $(($(date +%s%N) / 1000000)); }

# The builds and the peers take turns: each round starts one later.
rotate() {  # round items...
  local r=$1 n i
  shift
  n=$#
  local items=("$@")
  for ((i = 0; i < n; i++)); do echo "${items[$(((r + i) % n))]}"; done
}

lfb() {  # build-index args... : one log benchmark run, prints its figure
  "${dirs[$1]}/bench/log_files_bench" --dir="$work/logs" "${@:2}"
}
rate_of() { sed -n 's/.*: \([0-9.]*\) lines\/s.*/\1/p'; }
p50_of() { sed -n 's/^[^:]*: p50 \([0-9.]*\) ns.*/\1/p' | head -n1; }  # all calls' p50, not the first call's
cpu_of() { sed -n 's/.*caller CPU \([0-9.]*\) ns.*/\1/p'; }

big=$work/big.bin
if want selfcheck || want copy; then
  head -c 200000000 /dev/urandom >"$big"
  ours=$("${dirs[0]}/bench/filesha512_tool" "$big" | cut -d' ' -f1)
  [[ $ours == "$(openssl dgst -sha512 -r "$big" | cut -d' ' -f1)" ]] || { log "digests differ"; exit 1; }
fi

section_queue() {
  local t item out key
  for t in 1 2; do
    for item in $(rotate "$round" "${!names[@]}" peer ceiling); do
      case $item in
        peer) out=$(lfb 0 --only=peer --threads=$t --lines="$lines") key=peer ;;
        ceiling) out=$(lfb 0 --only=ceiling-batch --threads=$t --lines="$lines") key=ceiling ;;
        *) out=$(lfb "$item" --only=ours-queue --threads=$t --lines="$lines") key=${names[$item]} ;;
      esac
      note "queue$t.$key" "$(rate_of <<<"$out")"
      [[ $key == ceiling ]] || note "queuecpu$t.$key" "$(cpu_of <<<"$out")"
    done
  done
}

section_handover() {
  local item
  for item in $(rotate "$round" "${!names[@]}" ceiling); do
    case $item in
      ceiling) note handover.ceiling "$(lfb 0 --only=ceiling-write --lines=$((lines / 4)) | rate_of)" ;;
      *) note "handover.${names[$item]}" "$(lfb "$item" --only=ours-handover --lines=$((lines / 4)) | rate_of)" ;;
    esac
  done
}

# Each build's queue shares one process with the floor and the peer, burst
# by burst in turn: the per-round ratio compares calls made in the same
# moments, not runs a second apart on a machine whose speed drifts.
section_latency() {
  local item out subjects
  for item in $(rotate "$round" "${!names[@]}"); do
    subjects=$(rotate "$round" ours-queue snprintf peer | paste -sd,)
    out=$(lfb "$item" --only="$subjects" --latency --lines="$lines")
    note "latency.${names[$item]}" "$(grep '^ours-queue:' <<<"$out" | p50_of)"
    note "latency.snprintf-${names[$item]}" "$(grep '^snprintf:' <<<"$out" | p50_of)"
    note "latency.peer-${names[$item]}" "$(grep '^peer:' <<<"$out" | p50_of)"
  done
}

timed() {  # command... : prints its milliseconds
  local t0
  t0=$(date +%s%N)
  "$@" >/dev/null 2>&1
  echo $((($(date +%s%N) - t0) / 1000000))
}

section_selfcheck() {
  local item
  for item in $(rotate "$round" "${!names[@]}" openssl); do
    case $item in
      openssl) note selfcheck.openssl "$(timed openssl dgst -sha512 "$big")" ;;
      *) note "selfcheck.${names[$item]}" "$(timed "${dirs[$item]}/bench/filesha512_tool" "$big")" ;;
    esac
  done
}

# The copy lands on the disk that holds the build: on tmpfs the flush would
# cost nothing. The big file serves as the setup that holds the daemon.
cp_sync() { rm -f "$1/theirs"; cp "$big" "$1/theirs" && sync "$1/theirs"; }
our_copy() { rm -f "$2/ours"; "${dirs[$1]}/bench/payload_copy_tool" "$big" "$big" "$2/ours"; }
section_copy() {
  local item dest=$build/compare/copy
  mkdir -p "$dest"
  for item in $(rotate "$round" "${!names[@]}" cp); do
    case $item in
      cp) note copy.cp "$(timed cp_sync "$dest")" ;;
      *) note "copy.${names[$item]}" "$(timed our_copy "$item" "$dest")" ;;
    esac
  done
  cmp -s "$big" "$dest/ours" || { log "the copy differs"; exit 1; }
  rm -rf "$dest"
}

# One unmodified run of install_run.sh per build and folder kind; its own
# peer run comes with it.
section_install() {
  local item where out
  for where in tmpfs disk; do
    for item in $(rotate "$round" "${!names[@]}"); do
      # A failed run costs its round's figure, not the whole table.
      out=$(bash "$here/bench/install_run.sh" $([[ $where == disk ]] && echo --disk) "${dirs[$item]}" 1) ||
        { log "install_run.sh failed for ${names[$item]} ($where)"; continue; }
      read -r a b < <(sed -n 's/.*without the service start: *zelk-setup \([0-9]*\) ms, stock tools \([0-9]*\) ms.*/\1 \2/p' <<<"$out") || continue
      note "install_$where.${names[$item]}" "$a"
      note "install_$where.peer-${names[$item]}" "$b"
      read -r a b < <(sed -n 's/.*without the registration.*zelk-setup \([0-9]*\) ms, stock tools \([0-9]*\) ms.*/\1 \2/p' <<<"$out") || continue
      note "install_${where}_noreg.${names[$item]}" "$a"
      note "install_${where}_noreg.peer-${names[$item]}" "$b"
    done
  done
}

section_daemon() {
  local item out c z n
  for item in $(rotate "$round" "${!names[@]}"); do
    out=$(bash "$here/bench/zelkd_health.sh" "${dirs[$item]}/zelkd" "$secs" 1) ||
      { log "zelkd_health.sh failed for ${names[$item]}"; continue; }
    while read -r c z n _; do
      note "daemon$c.${names[$item]}" "$z"
      note "daemon$c.peer-${names[$item]}" "$n"
    done < <(awk '$1 ~ /^[0-9]+$/ && NF == 4' <<<"$out")
  done
}

sections=()
for s in queue handover latency selfcheck copy install daemon; do want "$s" && sections+=("$s"); done
for ((round = 0; round < rounds; round++)); do
  for s in $(rotate "$round" "${sections[@]}"); do
    log "round $((round + 1))/$rounds: $s"
    "section_$s"
  done
done
load_end=$(cut -d' ' -f1-3 /proc/loadavg)

# The table.
values() { awk -v k="$1" '$2 == k {print $3}' "$results"; }
median() { sort -g | awk '{a[NR]=$1} END {if (NR == 0) print ""; else if (NR % 2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }
# Per-round ratios of two keys: "median (min-max)".
ratios() {
  awk -v a="$1" -v b="$2" '$2 == a {x[$1]=$3} $2 == b {y[$1]=$3}
    END {for (r in x) if ((r in y) && y[r] > 0) print x[r] / y[r]}' "$results" | sort -g |
    awk '{a[NR]=$1} END {if (NR == 0) {print "-"; exit}
      m = (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2
      printf "%.2f (%.2f-%.2f)", m, a[1], a[NR]}'
}
fmt() {  # value unit
  [[ -n $1 ]] || { echo "-"; return; }
  case $2 in
    lines/s | req/s) awk -v v="$1" 'BEGIN {printf "%.0f k", v / 1000}' ;;
    *) awk -v v="$1" -v u="$2" 'BEGIN {printf "%.0f %s", v, u}' ;;
  esac
}
row() {  # label unit subject-key peer-key target
  printf '%-50s %-9s %12s %12s  %-20s %s\n' "$1" "$6" "$(fmt "$(values "$3" | median)" "$2")" \
    "$(fmt "$(values "$4" | median)" "$2")" "$(ratios "$3" "$4")" "$5"
}
header() {
  echo
  printf '%-50s %-9s %12s %12s  %-20s %s\n' "$1" build ours peer "ratio (range)" target
}
# Rows of one comparison for each build, then each build against the current one.
rows() {  # label unit key peer-key target [per-build peer]
  local i peer
  for i in "${!names[@]}"; do
    peer=$4
    [[ ${6:-} == per-build ]] && peer=$4-${names[$i]}
    row "$1" "$2" "$3.${names[$i]}" "$3.$peer" "$5" "${names[$i]}"
  done
  for i in "${!names[@]}"; do
    ((i > 0)) || continue
    printf '%-50s %-9s %12s %12s  %-20s\n' "$1" "cur/${names[$i]}" "" "" "$(ratios "$3.current" "$3.${names[$i]}")"
  done
}

echo "compare: $rounds alternating rounds; builds: ${names[*]} ($(git -C "$here" rev-parse --short HEAD)$(git -C "$here" diff --quiet HEAD || echo ' with changes'))"
echo "load average at start: $load_start; at end: $load_end"
echo "ratio = ours / peer, per round; its median and (range) over the rounds"
if want queue; then
  header "queue, lines/s (higher is better)"
  rows "queue 1 thread vs async peer" lines/s queue1 peer ">= 2.5"
  rows "queue 1 thread vs its ceiling" lines/s queue1 ceiling ""
  rows "queue 2 threads vs async peer" lines/s queue2 peer ""
  rows "queue 2 threads vs its ceiling" lines/s queue2 ceiling ""
  header "queue, the callers' CPU per line, ns (lower is better; steadier on a busy machine)"
  rows "queue 1 thread vs async peer" ns queuecpu1 peer ""
  rows "queue 2 threads vs async peer" ns queuecpu2 peer ""
fi
if want handover; then
  header "hand-over, lines/s (higher is better)"
  rows "hand-over vs snprintf+write per line" lines/s handover ceiling "~1.0"
fi
if want latency; then
  header "caller latency p50, ns (lower is better)"
  rows "queue p50 vs bare snprintf" ns latency snprintf "<= 1.2" per-build
  rows "queue p50 vs async peer" ns latency peer "" per-build
  row "async peer p50 vs bare snprintf" ns latency.peer-current latency.snprintf-current "" peer
fi
if want selfcheck; then
  header "self-check of 200 MB, ms (lower is better)"
  rows "file digest vs openssl dgst -sha512" ms selfcheck openssl "<= 1.0"
fi
if want copy; then
  header "durable copy of 200 MB on disk, ms (lower is better)"
  rows "payload copy vs cp + sync" ms copy cp "<= 1.1"
fi
if want install; then
  header "install_run.sh, ms without the start (lower is better)"
  rows "silent install, tmpfs" ms install_tmpfs peer "<= 1.1" per-build
  rows "silent install, disk" ms install_disk peer "<= 1.1" per-build
  rows "without registration, tmpfs" ms install_tmpfs_noreg peer "" per-build
  rows "without registration, disk" ms install_disk_noreg peer "" per-build
fi
if want daemon; then
  header "zelkd_health.sh, req/s (higher is better)"
  rows "GET /health, 1 connection" req/s daemon1 peer "" per-build
  rows "GET /health, 10 connections" req/s daemon10 peer "" per-build
  rows "GET /health, 100 connections" req/s daemon100 peer ">= 1.0" per-build
fi
