#!/usr/bin/env bash
# Second command of the README, and what CI runs: installs what is needed,
# then builds and runs every test — the plain build (unit, end-to-end and
# real-systemd tests), an ASan+UBSan build of everything but the systemd
# tests, a TSan build of the logging library's tests, and a second build of
# the shipped programs that must equal the plain build's. Its builds treat
# warnings as errors; it changes nothing of the machine beyond its folders
# and the disposable namespaces of the system tests.
#
# Much of a test run waits on systemd, children and timers, so the next
# build compiles meanwhile, at low priority: the tests keep the CPU they ask
# for, and the compiler gets the rest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=${ZELK_TEST_JOBS:-4}
# The project's own builds treat every warning as an error; a user's build
# only warns.
werror=-DZELK_WERROR=ON
# A compiler cache that rewrites paths into relative ones changes what the
# compiler records; the plain build must be the one a compiler alone makes,
# as the reproducibility stage compares it with such a build.
export CCACHE_BASEDIR=
logs=$(mktemp -d)
# The compilers allocate much and briefly. glibc's malloc asks for
# transparent huge pages for them alone (the kernel's usual setting,
# 'madvise', grants them to a program that asks): a quarter fewer page
# faults, a few per cent less compile time here. The tests run as a user's
# programs do.
compilers=(env "GLIBC_TUNABLES=${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}glibc.malloc.hugetlb=1")
# The background scripts not yet waited for, by name: their process group
# ids. One that was waited for leaves, as its id may belong to another
# process by the time the run ends.
declare -A pending=()
# A run that ends early (a failed test) stops the builds it left behind.
cleanup() {
  local pid
  for pid in "${pending[@]}"; do kill -- "-$pid" 2>/dev/null || true; done
  rm -rf "$logs"
}
trap cleanup EXIT

# Starts a script in the background at low priority, in a process group of
# its own; its output goes to a log that is shown when it is waited for. Job
# control gives it the group without a new session: the kernel schedules each
# session as an equal group, so a build in a session of its own would take
# half the CPU from the tests whatever its nice value.
# With --idle it runs only on CPU time nothing else wants.
background() {
  local name=$1 idle=()
  shift
  if [[ $1 == --idle ]]; then
    idle=(chrt --idle 0)
    shift
  fi
  set -m
  "${idle[@]}" nice -n 19 "${compilers[@]}" bash "$@" </dev/null >"$logs/$name.log" 2>&1 &
  set +m
  pending[$name]=$!
}
background_build() {
  local name=$1
  shift
  background "$name" scripts/build.sh "$@"
}
# Waits for the named background script; the last LINES (default 1) of its
# log are shown, all of it when it fails, which ends the run.
await_build() {
  local name=$1 lines=${2:-1} status=0
  [[ -v "pending[$name]" ]] || return 0
  wait "${pending[$name]}" || status=$?
  unset "pending[$name]"
  if ((status != 0)); then
    cat "$logs/$name.log"
    echo "== $name failed" >&2
    exit 1
  fi
  tail -n "$lines" "$logs/$name.log"
}

echo "== plain build"
"${compilers[@]}" bash scripts/build.sh build "$werror"

background_build asan build-asan "$werror" -DZELK_SANITIZE=address -DZELK_BUILD_BENCH=OFF
# The shipped programs once more, elsewhere, later, as another user, without
# compiler cache, carrying the plain build's public key and not signed: they
# must equal the plain build's, which its signature must cover. Nothing
# waits for it before the end, so it yields to the sanitizer builds and fills
# what the tests leave idle.
background reproduce --idle scripts/reproduce.sh --against build
echo "== plain tests (the sanitizer build and the second build compile meanwhile)"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== address and undefined-behaviour sanitizers"
await_build asan
background_build tsan build-tsan "$werror" -DZELK_SANITIZE=thread -DZELK_BUILD_BENCH=OFF --target loglib_tests --target logverify_tests
ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE system

echo "== thread sanitizer (logging library)"
await_build tsan
ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L loglib

echo "== reproducible build (the shipped programs built again, compared with the plain build's)"
await_build reproduce 5
