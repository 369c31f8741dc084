#!/bin/sh
# Strips a linked program and keeps its debug information (and symbols) in
# DIR/.build-id/XX/REST.debug, named by the program's build id, the layout
# debuggers search (gdb: set debug-file-directory DIR).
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
debug=$dir/.build-id/$(printf %s "$id" | cut -c1-2)/$(printf %s "$id" | cut -c3-).debug
mkdir -p "$(dirname "$debug")"
objcopy --only-keep-debug "$program" "$debug.tmp"
mv "$debug.tmp" "$debug"
objcopy --strip-all "$program"
