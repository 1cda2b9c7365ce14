#!/usr/bin/env bash
# The clean job against a plain deletion run, and the preview's growth:
#   1. 5,000 folders of four files in a generated home, removed for good by
#      the clean job (quorsel-cli invoke --until clean-finished clean_execute,
#      every "clean-log" and "clean-progress" event printed) and, on a fresh
#      copy, by quorsel-cli delete of the same paths (every message printed):
#      the job should take at most 1.15 times the plain run;
#   2. "clean_preview" of one group of 20,000 members against one of 2,000:
#      at most 12 times as long;
#   3. SETS sets of duplicate copies (two of COPY_KIB KiB each, default 500
#      sets of 1 MiB) below the home's caches, scanned ("dup") and removed for
#      good by the clean job in the same process: each copy is read again
#      with the copy kept as it goes. Against the same copies cleaned as plain
#      items (checked against the scan's record, not read). The figure is the
#      job's own elapsed time; the re-reading costs what reading both files
#      once more costs (from the page cache here, as right after a scan).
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

# Duplicate copies: SETS sets of a kept copy and one copy, the copy older.
sets=${SETS:-500}
kib=${COPY_KIB:-1024}
dups=$caches/dups
dtpl=$work/dtpl
mkdir -p "$dtpl"
for n in $(seq 1 "$sets"); do
  mkdir -p "$dtpl/s$n/keep" "$dtpl/s$n/copy"
  head -c $((kib * 1024 - 8)) /dev/zero >"$dtpl/s$n/keep/blob.bin"
  printf '%08d' "$n" >>"$dtpl/s$n/keep/blob.bin"
  cp "$dtpl/s$n/keep/blob.bin" "$dtpl/s$n/copy/blob.bin"
  touch -d '2020-01-01' "$dtpl/s$n/copy/blob.bin"
done
seq 1 "$sets" | awk -v d="$dups" -v size=$((kib * 1024)) 'BEGIN { printf "{\"langEn\":false,\"items\":[" }
  { printf "%s{\"path\":\"%s/s%d/keep/blob.bin\",\"category\":\"重复文件\",\"batch_paths\":[\"%s/s%d/copy/blob.bin\"],\"size_bytes\":%d,\"recommend\":\"Safe\",\"use_trash\":false}",
           (NR > 1 ? "," : ""), d, $0, d, $0, size }
  END { printf "]}" }' >"$work/dups.json"
seq 1 "$sets" | awk -v d="$dups" -v size=$((kib * 1024)) 'BEGIN { printf "{\"langEn\":false,\"items\":[" }
  { printf "%s{\"path\":\"%s/s%d/copy/blob.bin\",\"category\":\"缓存\",\"size_bytes\":%d,\"recommend\":\"Safe\",\"use_trash\":false}",
           (NR > 1 ? "," : ""), d, $0, size }
  END { printf "]}" }' >"$work/plain.json"

# The job's elapsed milliseconds after a "dup" scan in the same process, with
# every copy gone.
dup_job_ms() {
  rm -rf "$dups"
  cp -a "$dtpl" "$dups"
  sync
  "$cli" invoke --until clean-finished --timeout-ms 1200000 --during clean_execute "@$1" scan '{"scope":"dup"}' >"$work/out" 2>&1
  local left
  left=$(find "$dups" -path '*/copy/*' -type f | wc -l)
  ((left == 0)) || { echo "$1: $left copies left behind" >&2; exit 1; }
  grep '"event":"clean-finished"' "$work/out" | sed 's/.*"elapsed_ms":\([0-9]*\).*/\1/'
}
compared=() unread=()
for _ in $(seq 1 "$runs"); do
  compared+=("$(dup_job_ms "$work/dups.json")")
  unread+=("$(dup_job_ms "$work/plain.json")")
done
best_compared=$(min "${compared[@]}")
best_unread=$(min "${unread[@]}")
awk -v c="$best_compared" -v u="$best_unread" -v n="$sets" -v k="$kib" 'BEGIN {
  mib = n * k / 1024
  printf "%d duplicate sets of %d KiB: clean job %d ms reading both copies again (%.0f MiB/s of copies), %d ms as plain items, %.2f ms more per set\n",
         n, k, c, (c > 0 ? mib / (c / 1000) : 0), u, (c - u) / n }'

