#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test. Exits non-zero when any
# step or any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

# The page's packages exactly as locked. The build below builds the page into
# the program, and CTest runs its lint, Vitest, browser and end-to-end tests.
(cd ui && npm ci --no-audit --no-fund)

build=${QUORSEL_TEST_BUILD_DIR:-build-asan}
jobs=$(nproc)
# A compiler cache, when one is installed, makes rebuilds of other checkouts cheap.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# Line tables only, compressed, and the engine in shared libraries: sanitizer
# reports still name file and line, while the ninety-odd test programs share
# one copy of the engine, and the build fits a small disk.
lines_only="-O2 -g1 -gz -DNDEBUG"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$lines_only" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$lines_only" \
  -DQUORSEL_SHARED_LIBS=ON -DQUORSEL_SANITIZE=ON -DQUORSEL_WERROR=ON -DQUORSEL_TESTS=ON
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" -j "$jobs" --output-on-failure --no-tests=error
