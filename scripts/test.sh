#!/usr/bin/env bash
# Second command of the README, and what CI runs: installs what is needed,
# then builds and runs every test — the plain build (unit, end-to-end and
# real-systemd tests), an ASan+UBSan build of everything but the systemd
# tests, and a TSan build of the logging library's tests.
#
# Much of a test run waits on systemd, children and timers, so the next
# build compiles meanwhile, at low priority: the tests keep the CPU they ask
# for, and the compiler gets the rest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=${ZELK_TEST_JOBS:-4}
logs=$(mktemp -d)
pending=()
# A run that ends early (a failed test) stops the builds it left behind.
cleanup() {
  local entry
  for entry in "${pending[@]}"; do kill -- "-${entry#*:}" 2>/dev/null || true; done
  rm -rf "$logs"
}
trap cleanup EXIT

# Starts a build in the background, in a process group of its own; its
# output goes to a log that is shown when the build is waited for. Job
# control gives it the group without a new session: the kernel schedules each
# session as an equal group, so a build in a session of its own would take
# half the CPU from the tests whatever its nice value.
background_build() {
  local name=$1
  shift
  set -m
  nice -n 19 bash scripts/build.sh "$@" </dev/null >"$logs/$name.log" 2>&1 &
  set +m
  pending+=("$name:$!")
}
# Waits for the named background build; its log is shown, and its failure
# ends the run.
await_build() {
  local name=$1 entry
  for entry in "${pending[@]}"; do
    [[ ${entry%%:*} == "$name" ]] || continue
    if ! wait "${entry#*:}"; then
      cat "$logs/$name.log"
      echo "== $name build failed" >&2
      exit 1
    fi
    tail -n 1 "$logs/$name.log"
    return
  done
}

echo "== plain build"
bash scripts/build.sh build

background_build asan build-asan -DZELK_SANITIZE=address -DZELK_BUILD_BENCH=OFF
echo "== plain tests (the sanitizer build compiles meanwhile)"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== address and undefined-behaviour sanitizers"
await_build asan
background_build tsan build-tsan -DZELK_SANITIZE=thread -DZELK_BUILD_BENCH=OFF --target loglib_tests --target logverify_tests
ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE system

echo "== thread sanitizer (logging library)"
await_build tsan
ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L loglib
