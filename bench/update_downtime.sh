#!/usr/bin/env bash
# What clients see of updates: a client opens fresh connections to /health
# without pause (tests/system/fresh_load) while N updates and repairs run
# one after the other, in a disposable private systemd; it counts the
# requests answered, refused, reset or dropped and the longest wait for an
# answer. Measured for the setup of another commit (the state before
# updates kept the port open; default 5f81d9f), built from that commit's
# tree, and for this build, in one run.
#
# usage: bench/update_downtime.sh [--against COMMIT] [BUILD_DIR] [N]   (as root; default build, 10)
# target: 0 refused, reset or dropped, and a longest wait under 200 ms.
set -euo pipefail

against=5f81d9f
if [[ ${1:-} == --against ]]; then against=$2; shift 2; fi
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
updates=${2:-10}
load=$build/fresh_load
[[ -x $build/zelk-setup && -x $load ]] || { echo "update_downtime: build first (zelk-setup, fresh_load)" >&2; exit 2; }
ns=$here/tests/system/systemd-ns.sh

# The other commit's setup, built once from its own tree.
commit=$(git -C "$here" rev-parse --short "$against")
before=$build/bench-before-$commit
if [[ ! -x $before/build/zelk-setup ]]; then
  echo "building $commit's setup in $before ..." >&2
  rm -rf "$before" && mkdir -p "$before/src"
  git -C "$here" archive "$commit" | tar -x -C "$before/src"
  CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-6} bash "$before/src/scripts/build.sh" "$before/build" -DZELK_BUILD_BENCH=OFF \
    $(command -v ccache >/dev/null && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache) --target zelk-setup >/dev/null
fi

trap 'bash "$ns" sweep "$build" >/dev/null 2>&1 || true; rm -rf "$build"/bench-downtime.*' EXIT

# One namespace per setup: installs it, then updates and repairs it under
# the load; prints the client's line.
measure() {
  local setup=$1 results pid
  results=$(mktemp -d "$build/bench-downtime.XXXXXX")
  pid=$(bash "$ns" start "$results")
  bash "$ns" exec "$pid" sh -c "
    export TMPDIR=$results NO_COLOR=1
    $setup install --silent >/dev/null </dev/null || { echo 'install failed'; exit 1; }
    $load 127.0.0.1 7993 > $results/load.txt & client=\$!
    i=0; while [ \$i -lt $updates ]; do
      if [ \$((i % 2)) = 0 ]; then a=; else a=--repair; fi
      $setup install --silent \$a >/dev/null </dev/null || echo \"update \$i failed\" >&2
      i=\$((i + 1))
    done
    kill -TERM \$client; wait \$client; cat $results/load.txt"
  bash "$ns" stop "$pid"
  rm -rf "$results"
}

echo "$updates updates and repairs (alternating) under a fresh-connection load on /health, one namespace each:"
printf '  %-24s %s\n' "before ($commit)" "$(measure "$before/build/zelk-setup")"
printf '  %-24s %s\n' "after (this build)" "$(measure "$build/zelk-setup")"
echo "  (answered: status 200; refused: connect refused; reset: connection reset; dropped: closed or 5 s without"
echo "   a whole answer; longest_ms: longest connect-to-answer; gap_ms: longest time between two answers)"
