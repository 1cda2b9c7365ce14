#!/usr/bin/env bash
# What the uninstall's claim check costs on an application's own folder of
# 500,000 entries (every entry is judged against 300 other installed
# applications), beside one size walk of the same folder, warm; and what
# reading the installed applications again (300 bundles) costs, which the
# uninstall does before it removes each folder it found:
#
#   bench/uninstall_claims.sh [--keep]
#
# Builds claims_bench in Release (build-bench/, benchmarks on), generates the
# folder under ${TMPDIR:-/tmp}/quorsel-bench-claims on the first run and
# deletes it at the end unless --keep is given.
set -euo pipefail
cd "$(dirname "$0")/.."
keep=0
[[ ${1:-} == --keep ]] && keep=1
build=${QUORSEL_BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORSEL_TESTS=OFF -DQUORSEL_BENCH=ON >/dev/null
cmake --build "$build" --target claims_bench >/dev/null
if ((keep == 0)); then trap '/bin/rm -rf "${TMPDIR:-/tmp}/quorsel-bench-claims"' EXIT; fi
"$build/bench/claims_bench" --benchmark_counters_tabular=true
