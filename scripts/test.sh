#!/usr/bin/env bash
# Second command of the README, and what CI runs: installs what is needed,
# then builds and runs every test — the plain build (unit, end-to-end and
# real-systemd tests), an ASan+UBSan build of everything but the systemd
# tests, and a TSan build of the logging library's tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=${ZELK_TEST_JOBS:-2}

echo "== plain build"
bash scripts/build.sh build
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== address and undefined-behaviour sanitizers"
bash scripts/build.sh build-asan -DZELK_SANITIZE=address -DZELK_BUILD_BENCH=OFF
ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE system

echo "== thread sanitizer (logging library)"
cmake -S . -B build-tsan -G Ninja -DZELK_SANITIZE=thread -DZELK_BUILD_BENCH=OFF >/dev/null
cmake --build build-tsan --target loglib_tests logverify_tests
ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L loglib
