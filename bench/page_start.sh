#!/usr/bin/env bash
# The median time from launching the desktop application to its rail, over
# five runs, offscreen. Build without the sanitizers for a fair figure:
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORSEL_TESTS=OFF
#   cmake --build build-rel --target quorsel
#   bench/page_start.sh build-rel/shell/app/quorsel
set -euo pipefail
cd "$(dirname "$0")/.."
app=${1:-build/shell/app/quorsel}
[[ -x $app ]] || { echo "no application at $app" >&2; exit 2; }
[[ -d ui/node_modules/ws ]] || (cd ui && npm ci --no-audit --no-fund)
exec node bench/page_start.mjs "$app" "${RUNS:-5}"
