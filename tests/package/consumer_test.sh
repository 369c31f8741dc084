#!/usr/bin/env bash
# Installs the libraries from a build into a fresh prefix, as a user would,
# and proves the package there: every public header compiles against the
# prefix alone (nothing private is reachable from them), the version file
# keeps its promise, and the example builds against the prefix as a
# separate CMake project and once through pkg-config; each build runs, and
# its log must verify with the built zelk-logverify, and fail with another
# key. The README must show the example's code as it is.
# usage: consumer_test.sh BUILD_DIR SOURCE_DIR CXX
set -euo pipefail
build=$1 src=$2 cxx=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
example=$src/examples/signed-log
flags=(-std=c++20 -Wall -Wextra -Wpedantic -Werror)
fail() {
  echo "consumer_test: $*" >&2
  exit 1
}

# The README shows the example's code as it is.
[[ $(<"$src/README.md") == *"$(<"$example/main.cc")"* ]] || fail "README.md does not hold $example/main.cc as it is"

cmake --install "$build" --prefix "$prefix" >/dev/null
# Libraries, headers and package files; no program.
if other=$(find "$prefix" -type f ! -name '*.h' ! -name '*.a' ! -name '*.cmake' ! -name '*.pc' | grep .); then
  fail "installed more than the libraries: $other"
fi

# Every header, found only in the prefix and the system's folders: an
# include of a private header fails here (one unit: each header costs its
# parse).
find "$prefix/include" -name '*.h' -printf '#include <%P>\n' | sort >"$work/headers.cc"
(($(wc -l <"$work/headers.cc") >= 10)) || fail "too few headers installed: $(cat "$work/headers.cc")"
"$cxx" "${flags[@]}" -fsyntax-only -I "$prefix/include" "$work/headers.cc"

# The version file's promise: the same major version, this one or older.
version=$(sed -n 's/^Version: //p' "$prefix/lib/pkgconfig/zelk-loglib.pc")
IFS=. read -r major minor patch <<<"$version"
while read -r asked want; do
  got=$(cmake -DASKED="$asked" -DFILE="$prefix/lib/cmake/zelk/zelk-config-version.cmake" \
    -P "$src/tests/package/version_check.cmake" 2>&1)
  [[ $got == "$want" ]] || fail "find_package(zelk $asked) of $version: $got, not $want"
done <<EOT
$major compatible
$major.$minor compatible
$version compatible
$major.0 compatible
$major.$minor.$((patch + 1)) incompatible
$major.$((minor + 1)) incompatible
$((major + 1)).0 incompatible
$((major - 1)).0 incompatible
EOT

# The example as its README section builds it: with CMake, the user's own
# warnings as errors, and with pkg-config.
cmake -S "$example" -B "$work/example" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_CXX_FLAGS="-Wall -Wextra -Wpedantic -Werror" >"$work/configure.log" || {
  cat "$work/configure.log"
  fail "the example does not configure against the package"
}
cmake --build "$work/example" >"$work/build.log" || {
  cat "$work/build.log"
  fail "the example does not build against the package"
}
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
# shellcheck disable=SC2046  # pkg-config's words are the flags
"$cxx" "${flags[@]}" -o "$work/example-pc" "$example/main.cc" $(pkg-config --cflags --libs zelk-loglib)

head -c 32 /dev/urandom >"$work/chain.key"
head -c 32 /dev/urandom >"$work/other.key"
for program in "$work/example/signed-log-example" "$work/example-pc"; do
  logs=$work/logs-${program##*/}
  "$program" "$logs" "$work/chain.key" 300
  report=$("$build/zelk-logverify" --key-file "$work/chain.key" "$logs") ||
    fail "the log of $program does not verify: $report"
  [[ $report == *"(signed-log-example): "*" lines in "*": verified" ]] || fail "unexpected report: $report"
  if report=$("$build/zelk-logverify" --key-file "$work/other.key" "$logs"); then
    fail "the log of $program verifies with another key: $report"
  fi
done
