#!/usr/bin/env bash
# Proves that a build is reproducible: the shipped programs are built again
# in another folder, at another time, with another umask, locale and time
# zone, as another user when run as root (nobody), and without any compiler
# cache, and must come out byte for byte the same.
#
# usage: scripts/reproduce.sh [COMMIT]
#          two clean builds of COMMIT (default HEAD), each from a fresh clone;
#          the second signs with the first's throwaway key, so the signatures
#          must match too
#        scripts/reproduce.sh --against BUILD_DIR
#          one more build of this working tree, not signed and carrying
#          BUILD_DIR's public key, as an auditor rebuilds a release: it must
#          equal BUILD_DIR's programs, and BUILD_DIR's signature must hold for
#          it (checked with openssl, as the README's recipe does)
# Either way the output ends with the sha512sum of both setups and daemons.
set -euo pipefail

# The usage above, from this file's own header.
usage() { sed -n '/^# usage:/,/^# Either way/s/^# \{0,1\}//p' "$0"; }
case ${1:-} in
  -h | --help) usage; exit 0 ;;
  --against) ;;
  -*) { echo "reproduce: unknown option $1"; usage; } >&2; exit 2 ;;
esac

here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
trap 'exit 143' TERM INT

# Builds the shipped programs of SRC into BUILD with the given cmake options,
# without compiler cache, in the circumstances of the first build ("first")
# or in others ("other": umask, locale, time zone, and as root the user).
build_shipped() {
  local circumstances=$1 src=$2 build=$3
  shift 3
  local as=() umask_=022 locale_=C tz_=UTC
  if [[ $circumstances == other ]]; then
    umask_=077 locale_=C.UTF-8 tz_=ZZZ-13
    if [[ $(id -u) -eq 0 ]]; then
      chown -R nobody:nogroup "$src"
      mkdir -p "$build" && chown nobody:nogroup "$build"
      as=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
    fi
  fi
  (
    umask "$umask_"
    unset CMAKE_CXX_COMPILER_LAUNCHER
    # Also for a compiler that is the cache under the compiler's name.
    export CCACHE_DISABLE=1 LC_ALL=$locale_ TZ=$tz_ HOME=$work
    "${as[@]}" cmake -S "$src" -B "$build" -G Ninja -DZELK_BUILD_TESTS=OFF -DZELK_BUILD_BENCH=OFF "$@" >/dev/null
    "${as[@]}" cmake --build "$build" --target zelk-setup --target zelk-logverify >/dev/null
  )
}

# Compares the shipped files of two builds, and the programs' debug files
# (those of the fresh build B, which holds no others); every difference is
# named.
compare() {
  local a=$1 b=$2 status=0 f
  shift 2
  local files=(zelk-setup zelkd zelk-logverify "$@")
  mapfile -t -O ${#files[@]} files < <(cd "$b" && find debug -type f)
  for f in "${files[@]}"; do
    if ! cmp -s "$a/$f" "$b/$f"; then
      echo "reproduce: $f differs between $a and $b" >&2
      status=1
    fi
  done
  (cd "$a" && sha512sum zelk-setup zelkd) | sed "s|  |  $a/|"
  (cd "$b" && sha512sum zelk-setup zelkd) | sed "s|  |  $b/|"
  return $status
}

# A fresh clone of the commit, owned by whoever builds it.
clone_at() {
  git clone -q --shared --no-checkout "$here" "$2"
  git -C "$2" -c advice.detachedHead=false checkout -q "$1"
}

if [[ ${1:-} == --against ]]; then
  reference=$(cd "${2:?usage: reproduce.sh --against BUILD_DIR}" && pwd)
  for f in zelk-setup zelk-setup.sig zelk-setup.pub source-date-epoch; do
    [[ -f $reference/$f ]] || { echo "reproduce: $reference/$f is missing: build it first" >&2; exit 2; }
  done
  # The working tree as the reference was built from it: tracked and new
  # files, none that git ignores.
  mkdir -p "$work/tree/src"
  (cd "$here" && git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [[ -e $f ]] && printf '%s\0' "$f"; done |
    tar --null -T - -cf -) | tar -xf - -C "$work/tree/src"
  SOURCE_DATE_EPOCH=$(cat "$reference/source-date-epoch") \
    build_shipped other "$work/tree/src" "$work/tree/out" -DZELK_PUBLIC_KEY="$(cat "$reference/zelk-setup.pub")"
  status=0
  if ! compare "$reference" "$work/tree/out"; then
    status=1
    if grep -q '^CMAKE_CXX_COMPILER_LAUNCHER:[A-Z]*=..*' "$reference/CMakeCache.txt" 2>/dev/null; then
      echo "reproduce: $reference was compiled through a compiler launcher; a cache that rewrites" \
        "paths (ccache's base_dir) changes the debug information: rebuild it with CCACHE_BASEDIR=" >&2
    fi
  fi
  # The auditor's check: the published signature holds for the rebuilt setup.
  printf -- '-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA%s\n-----END PUBLIC KEY-----\n' \
    "$(cat "$reference/zelk-setup.pub")" >"$work/public.pem"
  openssl dgst -sha512 -binary "$work/tree/out/zelk-setup" >"$work/digest"
  if ! openssl pkeyutl -verify -pubin -inkey "$work/public.pem" -rawin -in "$work/digest" \
    -sigfile "$reference/zelk-setup.sig"; then
    echo "reproduce: $reference/zelk-setup.sig does not hold for the rebuilt setup" >&2
    status=1
  fi
  exit $status
fi

if ! commit=$(git -C "$here" rev-parse --verify --quiet "${1:-HEAD}^{commit}"); then
  { echo "reproduce: ${1:-HEAD} names no commit"; usage; } >&2
  exit 2
fi
echo "reproduce: building $commit twice"
clone_at "$commit" "$work/first/zelk"
build_shipped first "$work/first/zelk" "$work/first/zelk/build"
# The second clone sits elsewhere, deeper, with its build folder outside it.
clone_at "$commit" "$work/second/x/src"
cp "$work/first/zelk/build/signing/throwaway-ed25519.pem" "$work/key.pem"
[[ $(id -u) -eq 0 ]] && chown nobody:nogroup "$work/key.pem"
# The first build took the commit's date from git; the second is told it,
# so that it runs no git in a clone that another user made.
SOURCE_DATE_EPOCH=$(git -C "$here" show -s --format=%ct "$commit") \
  build_shipped other "$work/second/x/src" "$work/second/out" -DZELK_SIGNING_KEY="$work/key.pem" \
  -DZELK_PUBLIC_KEY="$(cat "$work/first/zelk/build/zelk-setup.pub")"
compare "$work/first/zelk/build" "$work/second/out" zelk-setup.sig
