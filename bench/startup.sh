#!/bin/sh
# Builds the daemon (the asan build unless --build names another), then times its
# start-up from outside (bench/startup.py; its first lines say what each figure is).
set -eu
cd "$(dirname "$0")/.."
build=asan
prev=
for arg in "$@"; do
  [ "$prev" = --build ] && build=$arg
  prev=$arg
done
[ -f "build/$build/build.ninja" ] || cmake --preset "$build" >/dev/null
cmake --build "build/$build" --target velmaron -j2 >/dev/null
exec /usr/bin/python3 bench/startup.py "$@"
