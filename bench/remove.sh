#!/usr/bin/env bash
# Staged removal for good (quorsel-cli remove) against plain rm:
#   1. one tree of 100,000 files (100 folders of 1,000): staged removal should
#      take at most 1.1 times `rm -rf` of the same tree;
#   2. 10,000 single files of one folder, each its own removal: at most 3 ms
#      per file.
# Each figure is the best of RUNS runs (default 3). Run by hand; never a test.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

runs=${RUNS:-3}
bench_build_cli

work=$(mktemp -d "${TMPDIR:-/tmp}/quorsel-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export HOME=$work/home  # the staging journal lives here
mkdir -p "$HOME"

make_tree() {
  mkdir -p "$1"
  for d in $(seq 1 100); do
    mkdir "$1/d$d"
    (cd "$1/d$d" && seq 1 1000 | xargs touch)
  done
}

make_files() {
  mkdir -p "$1"
  (cd "$1" && seq 1 10000 | sed 's/^/f/' | xargs touch)
}


staged_tree=() rm_tree=()
for _ in $(seq 1 "$runs"); do
  make_tree "$work/a" && make_tree "$work/b" && sync
  rm_tree+=("$(bench_seconds rm -rf "$work/a")")
  staged_tree+=("$(bench_seconds "$cli" remove "$work/b")")
  [[ ! -e $work/b ]] || { echo "tree was not removed" >&2; exit 1; }
done
best_staged=$(bench_min "${staged_tree[@]}")
best_rm=$(bench_min "${rm_tree[@]}")
ratio=$(awk -v a="$best_staged" -v b="$best_rm" 'BEGIN { printf "%.3f", a / b }')
echo "tree of 100000 files: staged ${best_staged}s, rm -rf ${best_rm}s, ratio ${ratio} (target <= 1.1)"

single=()
for _ in $(seq 1 "$runs"); do
  make_files "$work/files" && sync
  mapfile -t paths < <(printf "$work/files/f%d\n" $(seq 1 10000))
  single+=("$(bench_seconds "$cli" remove "${paths[@]}")")
  [[ -z $(ls -A "$work/files") ]] || { echo "files were not removed" >&2; exit 1; }
done
best_single=$(bench_min "${single[@]}")
per_file=$(awk -v t="$best_single" 'BEGIN { printf "%.3f", t * 1000 / 10000 }')
echo "10000 single files: ${best_single}s, ${per_file} ms per file (target <= 3)"
