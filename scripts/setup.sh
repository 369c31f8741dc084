#!/usr/bin/env bash
# First command of the README: installs what the build needs, builds the
# signed setup and the daemon, and shows a real installation without
# touching this machine: zelk-setup installs the product into a disposable
# private systemd (its own PID, mount and network namespace, this machine's
# files read-only underneath), the web interface's status page is fetched
# there, the product is uninstalled and the namespace removed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build

ns=tests/system/systemd-ns.sh
results=$(pwd)/build/setup-demo
rm -rf "$results"
mkdir -p "$results"
pid=$(bash "$ns" start "$results")
trap 'bash "$ns" stop "$pid"; rm -rf "$results"' EXIT
inside() { bash "$ns" exec "$pid" env TMPDIR="$results" "$@"; }

echo "== zelk-setup install --silent (in a private systemd)"
inside "$(pwd)/build/zelk-setup" install --silent
echo
echo "== the web interface's status page"
inside curl -sS --retry 20 --retry-connrefused --retry-delay 0 --max-time 10 http://127.0.0.1:7993/health
echo
echo
echo "== systemctl status zelkd"
inside systemctl --no-pager status zelkd | head -n 3
echo
echo "== zelk-setup uninstall --silent (the copy it left in /usr/local/bin)"
inside /usr/local/bin/zelk-setup uninstall --silent
echo
echo "== the last run's log: $(ls "$results"/zelk-setup-*.jsonl | tail -n 1)"
jq -c '{level, fn, comment, tag}' "$(ls "$results"/zelk-setup-*.jsonl | tail -n 1)" | tail -n 8
