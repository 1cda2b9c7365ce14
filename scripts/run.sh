#!/usr/bin/env bash
# Installs what is missing, builds Quorsel and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh --app

build=${QUORSEL_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORSEL_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"

# The desktop window is not built yet: show the engine through its command-line driver.
exec "$build/quorsel-cli" palette "$@"
