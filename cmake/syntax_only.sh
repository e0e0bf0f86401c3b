#!/bin/sh
# Compiler launcher: runs the compile command for its checks only (-fsyntax-only) and leaves
# an empty file where the object would be, so that the build tool sees the step as done.
out=
prev=
for arg in "$@"; do
    [ "$prev" = "-o" ] && out=$arg
    prev=$arg
done
"$@" -fsyntax-only || exit
if [ -n "$out" ]; then : > "$out"; fi
