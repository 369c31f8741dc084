#!/usr/bin/env bash
# First command of the README: installs what the build needs, builds the
# setup and the daemon, and shows the setup at work: its help, then an
# "install" run without a terminal (it declines the EULA, so nothing on the
# machine changes) and the structured log that run wrote.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build

echo "== zelk-setup (help)"
./build/zelk-setup

logdir=$(mktemp -d)
trap 'rm -rf "$logdir"' EXIT
echo
echo "== zelk-setup install (no terminal: the EULA question is answered no)"
status=0
TMPDIR=$logdir setsid -w ./build/zelk-setup install </dev/null || status=$?
echo "(exit status $status)"
echo
echo "== its log"
for link in "$logdir"/zelk-setup-*.jsonl; do
  [[ -L $link ]] || continue
  echo "$link -> $(readlink "$link")"
  jq -c . "$link"
done
