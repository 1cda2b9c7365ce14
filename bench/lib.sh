# Shared by the bench/*.sh scripts (sourced from the repository root).

# Installs the given Debian packages with apt-get when their commands are
# missing: bench_need COMMAND[:PACKAGE]...
bench_need() {
  local need=() tool
  for tool in "$@"; do
    command -v "${tool%%:*}" >/dev/null || need+=("${tool#*:}")
  done
  if ((${#need[@]})); then
    local SUDO=""
    if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -qq
    $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"
  fi
}

# Builds quorsel-cli in Release and sets $cli to its absolute path.
bench_build_cli() {
  local build=${QUORSEL_BENCH_BUILD_DIR:-build-bench}
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORSEL_TESTS=OFF >/dev/null
  cmake --build "$build" --target quorsel-cli >/dev/null
  cli=$(realpath "$build/quorsel-cli")
}
