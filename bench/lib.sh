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

# bench_scratch TREES: sets $out to a fresh scratch folder and removes it on
# exit, together with the generated TREES folder unless $keep is 1. /bin/rm is
# named because some benchmarks put fake tools, an rm among them, first on PATH.
bench_scratch() {
  out=$(mktemp -d)
  bench_trees=$1
  trap '/bin/rm -rf "$out"; if ((${keep:-0} == 0)); then /bin/rm -rf "$bench_trees"; fi' EXIT
}

# Seconds taken by "$@", as a decimal. What it prints goes to the file
# $bench_out when that is set (standard error too), else standard output is
# dropped.
bench_seconds() {
  local start end
  start=$(date +%s%N)
  if [[ -n ${bench_out:-} ]]; then "$@" >"$bench_out" 2>&1; else "$@" >/dev/null; fi
  end=$(date +%s%N)
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.4f\n", (e - s) / 1e9 }'
}

# The least of the numbers given.
bench_min() { printf '%s\n' "$@" | sort -g | head -1; }
