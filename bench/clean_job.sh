#!/usr/bin/env bash
# The clean job against a plain deletion run, and the preview's growth:
#   1. 5,000 folders of four files in a generated home, removed for good by
#      the clean job (quorsel-cli invoke --until clean-finished clean_execute,
#      every "clean-log" and "clean-progress" event printed) and, on a fresh
#      copy, by quorsel-cli delete of the same paths (every message printed):
#      the job should take at most 1.15 times the plain run;
#   2. "clean_preview" of one group of 20,000 members against one of 2,000:
#      at most 12 times as long.
# Each figure is the best of RUNS runs (default 3). Run by hand; never a test.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

runs=${RUNS:-3}
folders=${FOLDERS:-5000}
bench_build_cli

work=$(mktemp -d "${TMPDIR:-/tmp}/quorsel-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export HOME=$work/home  # settings, journal, manifests and the Trash live here
caches=$HOME/Library/Caches
mkdir -p "$caches"

# The template tree: $folders folders of four small files.
tpl=$work/tpl
mkdir -p "$tpl"
(cd "$tpl" && seq 1 "$folders" | sed 's/^/d/' | xargs mkdir)
for n in 1 2 3 4; do
  (cd "$tpl" && seq 1 "$folders" | sed "s|^|d|; s|\$|/f$n|" | xargs touch)
done

# The same paths as clean items (removed for good) and as delete arguments.
target=$caches/bench
mapfile -t paths < <(seq 1 "$folders" | sed "s|^|$target/d|")
printf '%s\n' "${paths[@]}" | awk 'BEGIN { printf "{\"langEn\":false,\"items\":[" }
  { printf "%s{\"path\":\"%s\",\"category\":\"缓存\",\"size_bytes\":4,\"recommend\":\"Safe\",\"use_trash\":false}",
           (NR > 1 ? "," : ""), $0 }
  END { printf "]}" }' >"$work/items.json"
delete_args=()
for p in "${paths[@]}"; do delete_args+=("$p::缓存"); done

bench_out=$work/out

fresh_copy() {
  rm -rf "$target"
  cp -a "$tpl" "$target"
  sync
}

removed() { [[ -z $(ls -A "$target") ]] || { echo "$1: folders left behind" >&2; exit 1; }; }

job=() plain=()
for _ in $(seq 1 "$runs"); do
  fresh_copy
  job+=("$(bench_seconds "$cli" invoke --until clean-finished --timeout-ms 600000 clean_execute "@$work/items.json")")
  removed "clean job"
  grep -q '"event":"clean-finished"' "$work/out" || { echo "no clean-finished" >&2; exit 1; }
  logs=$(grep -c '"event":"clean-log"' "$work/out" || true)
  progress=$(grep -c '"event":"clean-progress"' "$work/out" || true)
  ((logs >= folders && progress == folders)) || { echo "events: $logs logs, $progress steps" >&2; exit 1; }
  fresh_copy
  plain+=("$(bench_seconds "$cli" delete "${delete_args[@]}")")
  removed "delete"
done
best_job=$(bench_min "${job[@]}")
best_plain=$(bench_min "${plain[@]}")
ratio=$(awk -v a="$best_job" -v b="$best_plain" 'BEGIN { printf "%.3f", a / b }')
echo "$folders folders of 4 files: clean job ${best_job}s, delete ${best_plain}s, ratio ${ratio} (target <= 1.15)"

# One group item of N members below the home's caches (members need not exist).
group_file() {
  local n=$1
  seq 1 "$n" | awk -v dir="$caches/preview" -v n="$n" 'BEGIN {
      printf "{\"items\":[{\"path\":\"%d 个文件\",\"category\":\"缓存\",\"size_bytes\":1,\"recommend\":\"Safe\",\"batch_paths\":[", n }
    { printf "%s\"%s/f%d\"", (NR > 1 ? "," : ""), dir, $0 }
    END { printf "]}]}" }' >"$work/group$n.json"
}
group_file 2000
group_file 20000
small=() large=()
for _ in $(seq 1 "$runs"); do
  small+=("$(bench_seconds "$cli" invoke --timeout-ms 600000 clean_preview "@$work/group2000.json")")
  grep -q '"allowed":true' "$work/out" || { echo "preview of 2000 refused" >&2; exit 1; }
  large+=("$(bench_seconds "$cli" invoke --timeout-ms 600000 clean_preview "@$work/group20000.json")")
  grep -q '"allowed":true' "$work/out" || { echo "preview of 20000 refused" >&2; exit 1; }
done
best_small=$(bench_min "${small[@]}")
best_large=$(bench_min "${large[@]}")
growth=$(awk -v a="$best_large" -v b="$best_small" 'BEGIN { printf "%.2f", a / b }')
echo "clean_preview: 20000 members ${best_large}s, 2000 members ${best_small}s, ratio ${growth} (target <= 12)"
