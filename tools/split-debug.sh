#!/bin/sh
# Strips a linked program and keeps its debug information (and symbols) in
# DIR/.build-id/XX/REST.debug, named by the program's build id, the layout
# debuggers search (gdb: set debug-file-directory DIR). DIR/NAME.debug links
# to it; the program's earlier debug file goes, so that DIR holds one per
# program, not one per link.
#
# usage: split-debug.sh PROGRAM DIR
set -eu
program=$1
dir=$2
id=$(readelf --notes "$program" | sed -n 's/^ *Build ID: *\([0-9a-f]*\)$/\1/p')
if [ -z "$id" ]; then
  echo "split-debug: $program has no build id" >&2
  exit 1
fi
debug=.build-id/$(printf %s "$id" | cut -c1-2)/$(printf %s "$id" | cut -c3-).debug
link=$dir/$(basename "$program").debug
earlier=$(readlink "$link" 2>/dev/null || true)
mkdir -p "$(dirname "$dir/$debug")"
objcopy --only-keep-debug "$program" "$dir/$debug.tmp"
mv "$dir/$debug.tmp" "$dir/$debug"
ln -sfn "$debug" "$link"
if [ -n "$earlier" ] && [ "$earlier" != "$debug" ]; then rm -f "$dir/$earlier"; fi
objcopy --strip-all "$program"
