#!/usr/bin/env bash
# What a start costs that settles 1,000 records of removals as administrator
# stopped part-way (500 pin folders it can open and finish, 500 of root's it
# reports), and a later start with the 500 that stay:
#
#   bench/root_pins.sh
#
# Builds root_pins_bench in Release (build-bench/, benchmarks on). The
# records are written under ${TMPDIR:-/tmp}; point TMPDIR at the disk a home
# lives on to count what flushing them costs there.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QUORSEL_BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORSEL_TESTS=OFF -DQUORSEL_BENCH=ON >/dev/null
cmake --build "$build" --target root_pins_bench >/dev/null
"$build/bench/root_pins_bench" --benchmark_counters_tabular=true 2>/dev/null
