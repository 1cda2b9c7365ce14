#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Quorsel needs.
# Idempotent: when everything is present it only checks and returns.
#   scripts/setup.sh            build + test packages
#   scripts/setup.sh --app      also the desktop application's run-time packages
set -euo pipefail

packages=(
  build-essential cmake ninja-build g++ pkg-config python3
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libfmt-dev libutfcpp-dev libicu-dev libtbb-dev libssl-dev
  libhowardhinnant-date-dev libplist-dev qt6-base-dev
  # the desktop application (its build and end-to-end tests are part of the test command)
  qt6-webengine-dev qt6-webchannel-dev qt6-image-formats-plugins
  # the page's browser tests and screenshots
  chromium fonts-noto-cjk fonts-noto-color-emoji
  acl attr procps util-linux coreutils findutils
  # btrfs volumes for the tests of the Trash among subvolumes and of cloned
  # files' sizes against df (mkfs.btrfs, btrfs)
  btrfs-progs
  # outside readers of the Trash the tests write (trash-list, trash-restore, gio trash;
  # gio reaches the Trash through the desktop's virtual file system service,
  # which a session bus of its own starts; gvfs is gio's module that talks to it)
  trash-cli libglib2.0-bin gvfs gvfs-daemons dbus-daemon
)
if [[ "${1:-}" == "--app" ]]; then
  # opening folders, files and addresses in the desktop's own programs
  packages+=(xdg-utils)
fi
# The page is built with node and npm; Debian's own are taken only when none is on PATH.
if ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
