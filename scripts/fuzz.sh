#!/usr/bin/env bash
# Builds the fuzz targets (tests/fuzz/) with clang's libFuzzer, ASan and
# UBSan in a build folder of their own and runs one target or all of them for
# the time given, each after the other. What a run finds is merged into the
# target's committed corpus, tests/fuzz/corpus/TARGET/, kept minimal
# (libFuzzer's -merge=1, by edges), but for the inputs of faults found,
# kept as fault-NAME; the plain test command replays them all.
# A fault leaves its input in build-fuzz/artifacts/ and stops the run.
#
# Usage: fuzz.sh --list | fuzz.sh [TARGET] [SECONDS]   (all targets, 60 s each)
# Environment: ZELK_FUZZ_BUILD (the build folder, default build-fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."

targets() {
  local f
  for f in tests/fuzz/*.cc; do
    f=$(basename "$f" .cc)
    [[ $f == replay_main ]] || echo "$f"
  done
}

if [[ ${1:-} == --list ]]; then
  targets
  exit 0
fi
chosen=()
if (($#)) && [[ ! $1 =~ ^[0-9]+$ ]]; then
  if ! grep -qx -- "$1" <(targets); then
    echo "fuzz.sh: no target '$1'; the targets are:" >&2
    targets >&2
    exit 2
  fi
  chosen=("$1")
  shift
else
  mapfile -t chosen < <(targets)
fi
seconds=${1:-60}
if [[ ! $seconds =~ ^[0-9]+$ ]]; then
  echo "usage: fuzz.sh --list | fuzz.sh [TARGET] [SECONDS]" >&2
  exit 2
fi

dir=${ZELK_FUZZ_BUILD:-build-fuzz}
for tool in clang-14 clang++-14; do
  command -v "$tool" >/dev/null || { echo "fuzz.sh: $tool is missing: run scripts/install-deps.sh" >&2; exit 1; }
done
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
build_targets=()
for t in "${chosen[@]}"; do build_targets+=(--target "fuzz_$t"); done
CC=clang-14 CXX=clang++-14 bash scripts/build.sh "$dir" -DCMAKE_CXX_COMPILER=clang++-14 -DZELK_FUZZ=ON \
  -DZELK_BUILD_TESTS=OFF -DZELK_BUILD_BENCH=OFF "${launcher[@]}" "${build_targets[@]}"

mkdir -p "$dir/artifacts" "$dir/logs"
for t in "${chosen[@]}"; do
  corpus=tests/fuzz/corpus/$t
  found=$dir/found/$t
  mkdir -p "$corpus" "$found"
  log=$dir/logs/$t.$(date -u +%Y%m%dT%H%M%S).log
  echo "== $t: $seconds s, log $log"
  # New inputs land in found/; the corpus is read, and rewritten only by the
  # merge below.
  status=0
  started=$SECONDS
  "$dir/fuzz/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 -timeout=20 -rss_limit_mb=2560 \
    -artifact_prefix="$dir/artifacts/$t-" "$found" "$corpus" >"$log" 2>&1 || status=$?
  echo "== $t: fuzzed for $((SECONDS - started)) s" >>"$log"
  grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)' "$log" || true
  if ((status != 0)); then
    tail -n 40 "$log"
    echo "== $t: fault found (exit $status); input in $dir/artifacts/" >&2
    exit 1
  fi
  # Kept by the edges they reach, not by how often: a tenth of the files.
  merged=$(mktemp -d)
  "$dir/fuzz/fuzz_$t" -merge=1 -use_counters=0 -timeout=20 -rss_limit_mb=2560 "$merged" "$corpus" "$found" >>"$log" 2>&1
  # The inputs of faults found keep their names: each is the case a fix
  # answers. The merge's copy of one, named by its SHA-1, goes.
  for f in "$corpus"/fault-*; do
    [[ -e $f ]] || continue
    rm -f "$merged/$(sha1sum <"$f" | cut -d' ' -f1)"
    mv "$f" "$merged/"
  done
  rm -rf "$corpus" "$found"
  mv "$merged" "$corpus"
  chmod 755 "$corpus"
  echo "== $t: corpus $(find "$corpus" -type f | wc -l) files"
done
