#!/bin/sh
# Builds and runs the benchmark of the records' flush (bench/record_flush.cc)
# from the repository root: in build/ (this machine's disk) and in /dev/shm (a
# tmpfs, where a flush costs nothing), or in the directories given.
# Usage: bench/record_flush.sh [count] [directory...]
set -eu
cd "$(dirname "$0")/.."
count=${1:-2000}
[ $# -gt 0 ] && shift
[ -f build/default/build.ninja ] || cmake --preset default
cmake --build build/default --target velmaron_bench_record_flush -j2
[ $# -gt 0 ] || set -- build /dev/shm
for dir in "$@"; do
  build/default/bench/velmaron_bench_record_flush "$dir" "$count"
done
