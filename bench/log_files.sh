#!/usr/bin/env bash
# Log-file throughput, caller latency and peak memory of loglib against the
# peer library's asynchronous logger (Debian's libspdlog-dev, installed here
# because only this benchmark needs it), in the same run; and the throughput of
# chain-signed lines against unsigned ones.
#
# usage: bench/log_files.sh [BUILD_DIR] [-- bench args, e.g. --lines=2000000 --rounds=5, or --latency
#        for the latency lines alone, --busy=N to run beside N busy programs, --only=SUBJECT
#        [--threads=N] [--latency] for one subject alone]
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-bench}
shift || true
[[ ${1:-} == -- ]] && shift

if ! dpkg -s libspdlog-dev >/dev/null 2>&1; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "log_files: libspdlog-dev is missing; run as root to install it" >&2
    exit 2
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends libspdlog-dev >/dev/null
fi

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELK_BUILD_TESTS=OFF \
  -DZELK_BENCH_PEER_LOGGER=ON ${CMAKE_CXX_COMPILER_LAUNCHER:+-DCMAKE_CXX_COMPILER_LAUNCHER=$CMAKE_CXX_COMPILER_LAUNCHER} >/dev/null
cmake --build "$build" --target log_files_bench -j "${ZELK_BUILD_JOBS:-2}" >/dev/null
exec "$build/bench/log_files_bench" "$@"
