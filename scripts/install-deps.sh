#!/usr/bin/env bash
# Installs everything the build and the tests need from Debian's packages.
# Safe to run again: when every package is already there it neither asks the
# network nor runs apt-get and needs no root, so a repeated run works offline
# and as any user.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libcli11-dev nlohmann-json3-dev libboost-dev
  libssl-dev zlib1g-dev libncurses-dev
  systemd iproute2 util-linux procps
  tmux jq figlet openssl xxd curl ncurses-term
  groff poppler-utils gdb help2man
  ansible ansible-lint
  rsyslog goaccess
  clang-14 libclang-rt-14-dev
)

export DEBIAN_FRONTEND=noninteractive
missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [[ $status == installed ]] || missing+=("$p")
done
if ((${#missing[@]} == 0)); then
  exit 0
fi
# Only an install needs root: a developer who has everything runs the tests
# as themself.
if [[ $(id -u) -ne 0 ]]; then
  echo "install-deps: run as root" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}"
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
