#!/usr/bin/env bash
# Proves the system tests leave the host alone: lists what lies under the
# folders the product installs to, the test namespaces' cgroups and the
# controller's Ansible folder, before the tests and after them.
#   host-check.sh list FILE      writes the listing
#   host-check.sh compare FILE   fails with the differences, if any
set -euo pipefail

# With the working folder Ansible keeps on a controller.
readonly kWatched=(/etc/systemd /opt /usr/local/bin "${HOME:-/root}/.ansible")

listing() {
  for d in "${kWatched[@]}"; do
    [[ -e $d ]] || { echo "absent $d"; continue; }
    find "$d" -xdev -printf '%p %y %m %s %T@ %l\n'
  done | LC_ALL=C sort
  # A namespace's cgroup left behind means a systemd still running or a
  # stop that did not clean up.
  find /sys/fs/cgroup /sys/fs/cgroup/unified -maxdepth 1 -name 'zelk-ns.*' -printf 'cgroup %p\n' 2>/dev/null |
    LC_ALL=C sort
}

case ${1:-} in
  list) listing > "$2" ;;
  compare)
    if ! diff -u "$2" <(listing); then
      echo "host-check: the host's ${kWatched[*]} or its test namespace cgroups changed during the tests" >&2
      exit 1
    fi
    echo "host-check: ${kWatched[*]} unchanged"
    ;;
  *) echo "usage: host-check.sh list|compare FILE" >&2; exit 2 ;;
esac
