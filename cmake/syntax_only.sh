#!/bin/sh
# Compiler launcher of the file-by-file check (TULMAR_PLAIN_PACKAGES): runs
# the compile it is given (through ccache, when that comes next) with the
# front end only, which is where a missing include fails, then leaves an
# empty object for ninja to find. Nothing links these objects.
out=""
prev=""
for a in "$@"; do
  [ "$prev" = "-o" ] && out=$a
  prev=$a
done
"$@" -fsyntax-only || exit $?
[ -z "$out" ] || : >"$out"
