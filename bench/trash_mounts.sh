#!/usr/bin/env bash
# Removals among many mounts, and what each one asks of the system:
#   1. 1,000 small files (10 folders of 100 files of 1 KiB below the home's
#      Library/Caches) removed for good (quorsel-cli delete), moved to the
#      Trash (delete --trash) and removed for good by the clean job
#      (invoke clean_execute): first with the mounts the machine has, then
#      with 200 bind mounts and 20 loop-mounted ext4 volumes more. With the
#      mounts, each should take at most 1.5 times its time without them.
#   2. The system calls per file of a move to the Trash and of a removal for
#      good (strace -c -f of 2,000 files less that of 1,000, so that start-up
#      cancels), with and without the mounts; rm and trash-put on the same
#      files without the mounts, for reference.
# Runs as root in a mount namespace of its own (unshare), so every mount it
# makes goes with it. Each time is the best of RUNS runs (default 3).
# Run by hand; never a test.
#   bench/trash_mounts.sh [--binds N] [--volumes N]
# QUORSEL_BENCH_CLI=path measures that quorsel-cli instead of a fresh
# Release build of this tree.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

binds=200
volumes=20
while (($#)); do
  case "$1" in
    --binds) binds=$2; shift 2 ;;
    --volumes) volumes=$2; shift 2 ;;
    *) echo "usage: $0 [--binds N] [--volumes N]" >&2; exit 2 ;;
  esac
done
if [[ $(id -u) -ne 0 ]]; then
  echo "run as root: loop volumes and mounts need it" >&2
  exit 2
fi

if [[ -z ${QUORSEL_BENCH_IN_NAMESPACE:-} ]]; then
  bench_need strace trash-put:trash-cli mkfs.ext4:e2fsprogs
  # QUORSEL_BENCH_CLI names another quorsel-cli to measure (an earlier build, say).
  if [[ -n ${QUORSEL_BENCH_CLI:-} ]]; then cli=$(realpath "$QUORSEL_BENCH_CLI"); else bench_build_cli; fi
  export QUORSEL_BENCH_CLI=$cli QUORSEL_BENCH_IN_NAMESPACE=1
  exec unshare -m --propagation private "$0" --binds "$binds" --volumes "$volumes"
fi
cli=$QUORSEL_BENCH_CLI
runs=${RUNS:-3}

work=$(mktemp -d "${TMPDIR:-/tmp}/quorsel-bench-XXXXXX")
cleanup() {
  # Lazily: a mount still busy goes once its last user does.
  awk -v w="$work" '$2 ~ "^"w {print $2}' /proc/self/mounts | sort -r | while read -r m; do umount -l "$m" || true; done
  /bin/rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work/home XDG_DATA_HOME=
unset XDG_DATA_HOME
target=$HOME/Library/Caches/bench
mkdir -p "$target"

# $1 files (in folders of 100) of 1 KiB below $target; their paths in $work/paths.
make_files() {
  /bin/rm -rf "$target" "$HOME/.local/share/Trash"
  mkdir -p "$target"
  local n=$1 folders=$(((${1} + 99) / 100))
  head -c 1024 /dev/urandom >"$work/kib"
  for d in $(seq 1 "$folders"); do
    mkdir "$target/d$d"
    (cd "$target/d$d" && seq 1 100 | sed 's/^/f/' | xargs -n 100 sh -c 'for f; do cp "$0" "$f"; done' "$work/kib")
  done
  find "$target" -type f | head -n "$n" >"$work/paths"
  sync
}

gone() { [[ -z $(find "$target" -type f | head -1) ]] || { echo "$1: files left behind" >&2; exit 1; }; }

bench_out=$work/out

clean_items() {
  awk 'BEGIN { printf "{\"langEn\":false,\"items\":[" }
    { printf "%s{\"path\":\"%s\",\"category\":\"缓存\",\"size_bytes\":1024,\"recommend\":\"Safe\",\"use_trash\":false}",
             (NR > 1 ? "," : ""), $0 }
    END { printf "]}" }' "$work/paths" >"$work/items.json"
}

declare -A best
measure() {
  local label=$1 del=() trash=() job=()
  for _ in $(seq 1 "$runs"); do
    make_files 1000
    mapfile -t paths <"$work/paths"
    del+=("$(bench_seconds "$cli" delete "${paths[@]}")")
    gone delete
    make_files 1000
    trash+=("$(bench_seconds "$cli" delete --trash "${paths[@]}")")
    gone "delete --trash"
    [[ $(ls "$HOME/.local/share/Trash/files" | wc -l) -eq 1000 ]] || { echo "not every file is in the Trash" >&2; exit 1; }
    make_files 1000
    clean_items
    job+=("$(bench_seconds "$cli" invoke --until clean-finished --timeout-ms 600000 clean_execute "@$work/items.json")")
    gone "clean job"
  done
  best[$label.delete]=$(bench_min "${del[@]}")
  best[$label.trash]=$(bench_min "${trash[@]}")
  best[$label.clean]=$(bench_min "${job[@]}")
  echo "  $label: delete ${best[$label.delete]}s, delete --trash ${best[$label.trash]}s, clean job ${best[$label.clean]}s"
}

# The system calls of "$@" on $1 files, all threads.
calls() {
  local n=$1
  shift
  make_files "$n"
  mapfile -t paths <"$work/paths"
  strace -f -c -o "$work/strace" "$@" "${paths[@]}" >/dev/null 2>&1 || true
  awk '$NF == "total" { print $4 }' "$work/strace"
}

per_file() {
  local small large
  small=$(calls 1000 "$@")
  large=$(calls 2000 "$@")
  awk -v a="$small" -v b="$large" 'BEGIN { printf "%.0f", (b - a) / 1000 }'
}

syscalls() {
  local line
  line="  $1: system calls per file to the Trash $(per_file "$cli" delete --trash), for good $(per_file "$cli" delete)"
  [[ $1 == few ]] && line+=" (rm $(per_file rm -f), trash-put $(per_file trash-put))"
  echo "$line"
}

echo "== $(wc -l </proc/self/mounts) mounts =="
measure few
syscalls few

echo "== adding $binds bind mounts and $volumes loop-mounted volumes =="
mkdir -p "$work/binds" "$work/volumes"
for i in $(seq 1 "$binds"); do
  mkdir -p "$work/binds/src$i" "$work/binds/dst$i"
  mount --bind "$work/binds/src$i" "$work/binds/dst$i"
done
for i in $(seq 1 "$volumes"); do
  truncate -s 8M "$work/volumes/v$i.img"
  mkfs.ext4 -q -F "$work/volumes/v$i.img"
  mkdir -p "$work/volumes/v$i"
  mount -o loop "$work/volumes/v$i.img" "$work/volumes/v$i"
done
echo "== $(wc -l </proc/self/mounts) mounts =="
measure many
syscalls many

echo
for kind in delete trash clean; do
  ratio=$(awk -v a="${best[many.$kind]}" -v b="${best[few.$kind]}" 'BEGIN { printf "%.2f", a / b }')
  echo "$kind: ${best[many.$kind]}s with the mounts, ${best[few.$kind]}s without, ratio $ratio (target <= 1.5)"
done
