#!/bin/sh
# Builds and runs the benchmark of the records' flush (bench/record_flush.cc)
# from the repository root: in build/ (this machine's disk) and, where there is
# one, in /dev/shm (a tmpfs, where a flush costs nothing), or in the
# directories given. On a Mac it builds in the macos preset's tree, configured
# with the benchmarks (the preset leaves them out) unless it is already.
# Usage: bench/record_flush.sh [count] [directory...]
set -eu
cd "$(dirname "$0")/.."
count=${1:-2000}
[ $# -gt 0 ] && shift
if [ "$(uname -s)" = Darwin ]; then
  tree=build/macos
  grep -q '^VELMARON_BENCH:BOOL=ON$' "$tree/CMakeCache.txt" 2>/dev/null ||
    cmake --preset macos -DVELMARON_BENCH=ON
else
  tree=build/default
  [ -f "$tree/build.ninja" ] || cmake --preset default
fi
cmake --build "$tree" --target velmaron_bench_record_flush -j2
if [ $# -eq 0 ]; then
  set -- build
  if [ -d /dev/shm ]; then set -- build /dev/shm; fi
fi
for dir in "$@"; do
  "$tree/bench/velmaron_bench_record_flush" "$dir" "$count"
done
