#!/usr/bin/env bash
# Installs what is missing, builds Quorsel and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh --app

# The page, stored in the program at build time.
if [[ ! -d ui/node_modules || ui/package-lock.json -nt ui/node_modules/.package-lock.json ]]; then
  (cd ui && npm ci --no-audit --no-fund)
fi
(cd ui && npm run build)

build=${QUORSEL_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORSEL_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target quorsel quorsel-cli

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" && -z "${QT_QPA_PLATFORM:-}" ]]; then
  cat <<MSG
quorsel: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set), so the window cannot open.
Run this on a desktop session, or drive the same commands headlessly with quorsel-cli:

  $build/quorsel-cli invoke NAME [JSON]      # result JSON on stdout, events on stderr

for example:

  \$ $build/quorsel-cli invoke palette '{"dark":false}'
MSG
  "$build/quorsel-cli" invoke palette '{"dark":false}'
  exit 0
fi

if [[ $(id -u) -eq 0 ]]; then
  # The web engine's sandbox refuses to run as root.
  echo "quorsel: running as root; the web engine's sandbox is switched off" >&2
  export QTWEBENGINE_DISABLE_SANDBOX=1
fi
exec "$build/shell/app/quorsel" "$@"
