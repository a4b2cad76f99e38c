#!/bin/sh
# Builds the daemon and the instant fake tool, then runs the daemon benchmarks
# (bench/daemon.py; its first lines list what each argument measures).
set -eu
cd "$(dirname "$0")/.."
[ -f build/default/build.ninja ] || cmake --preset default
cmake --build build/default --target velmaron velmaron_bench_fake_tool velmaron_bench_linked_floor velmaron_bench_spawn_floor -j2 >/dev/null
exec /usr/bin/python3 bench/daemon.py "$@"
