#!/usr/bin/env bash
# Benchmarks of the messaging-data breakdown and the cache-folder listing,
# warm (in the page cache):
#
#   bench/app_data.sh [--files N] [--runs N]
#
# 1. `quorsel-cli im-breakdown` on a generated documents folder (default
#    300,000 files in 30,000 folders named like a chat store) against
#    `du -s`; its total is checked against find(1) first, and its peak memory
#    is shown beside that of a folder with a third of the files.
# 2. `quorsel-cli cache-children` on a folder of 40 children of 5,000 files
#    each against `quorsel-cli dir-size` of the same folder.
#
# Builds quorsel-cli in Release (build-bench/); generated trees stay under
# ${TMPDIR:-/tmp} for the next run. Installs hyperfine when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

files=300000
runs=10
while (($#)); do
  case "$1" in
    --files) files=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) echo "usage: $0 [--files N] [--runs N]" >&2; exit 2 ;;
  esac
done

source bench/lib.sh
bench_need hyperfine /usr/bin/time:time
bench_build_cli
base="${TMPDIR:-/tmp}"

# make_docs HOME FILES: a home whose chat store holds FILES files in FILES/10 folders.
make_docs() {
  local home=$1 n=$2
  [[ -f "$home/.complete" ]] && return
  echo "generating $home ($n files)..."
  rm -rf "$home"
  python3 - "$home/Library/Containers/com.tencent.xinWeChat/Data/Documents" "$n" <<'PY'
import os, random, sys
root, files = sys.argv[1], int(sys.argv[2])
folders = max(1, files // 10)
rng = random.Random(20261216)
tops = ["msg/attach", "msg/video", "msg/file", "db_storage", "Cache", "Backup", "other", "logs"]
sizes = [0, 120, 700, 3000, 9000, 40000]
paths = []
for k in range(folders):
    top = tops[k % len(tops)]
    # Folder k hangs below an earlier folder of its top: a few levels deep.
    parent = paths[k - len(tops)] if k >= len(tops) and rng.random() < 0.7 else os.path.join(root, top)
    paths.append(os.path.join(parent, f"d{k}"))
for p in paths:
    os.makedirs(p, exist_ok=True)
blob = b"w" * max(sizes)
per, extra = divmod(files, folders)
for k, p in enumerate(paths):
    for i in range(per + (1 if k < extra else 0)):
        with open(os.path.join(p, f"f{i}"), "wb") as f:
            f.write(blob[: rng.choice(sizes)])
# A sparse file and links, which count by their own length.
with open(os.path.join(root, "sparse.db"), "wb") as f:
    f.truncate(50_000_000)
os.symlink("/", os.path.join(root, "link-root"))
PY
  touch "$home/.complete"
}

home="$base/quorsel-bench-imhome-$files"
small="$base/quorsel-bench-imhome-$((files / 3))"
make_docs "$home" "$files"
make_docs "$small" "$((files / 3))"
docs="$home/Library/Containers/com.tencent.xinWeChat/Data/Documents"
small_docs="$small/Library/Containers/com.tencent.xinWeChat/Data/Documents"

got=$(HOME="$home" "$cli" im-breakdown "$docs" | python3 -c 'import json,sys; print(json.load(sys.stdin)["total_bytes"])')
want=$(find "$docs" ! -type d -printf '%b %s\n' | awk '{t+=($1>0?$1*512:$2)}END{printf "%.0f", t}')
echo "im-breakdown total: $got"
echo "find total:         $want"
if [[ "$got" != "$want" ]]; then
  echo "MISMATCH: im-breakdown and find disagree" >&2
  exit 1
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
ratio() {  # ratio JSON A B: mean wall time of A over B
  python3 - "$@" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
a, b = r[sys.argv[2]], r[sys.argv[3]]
for x in (a, b):
    print(f"  {x['command']:16} wall {x['mean'] * 1000:8.1f} ms ± {x['stddev'] * 1000:5.1f}")
print(f"  wall {sys.argv[2]}/{sys.argv[3]} = {a['mean'] / b['mean']:.2f}")
PY
}

echo
echo "== im-breakdown, $files files, $(nproc) processors =="
HOME="$home" hyperfine -N --warmup 3 --runs "$runs" --export-json "$out/im.json" \
  -n im-breakdown "$cli im-breakdown $docs" -n du "du -s $docs" >/dev/null
ratio "$out/im.json" im-breakdown du
for d in "$small:$small_docs" "$home:$docs"; do
  rss=$(HOME="${d%%:*}" /usr/bin/time -f %M "$cli" im-breakdown "${d#*:}" 2>&1 >/dev/null | tail -1)
  echo "  peak memory at $(find "${d#*:}" -type f | wc -l) files: ${rss} KiB"
done

cache="$base/quorsel-bench-cache-40x5000"
if [[ ! -f "$cache/.complete" ]]; then
  echo "generating $cache..."
  rm -rf "$cache"
  python3 - "$cache" <<'PY'
import os, sys
root = sys.argv[1]
for c in range(40):
    for s in range(50):
        d = os.path.join(root, f"child{c}", f"s{s}")
        os.makedirs(d)
        for i in range(100):
            with open(os.path.join(d, f"f{i}"), "wb") as f:
                f.write(b"c" * (100 * (c + 1)))
PY
  touch "$cache/.complete"
fi
echo
echo "== cache-children, 40 children of 5,000 files =="
hyperfine -N --warmup 3 --runs "$runs" --export-json "$out/cc.json" \
  -n cache-children "$cli cache-children $cache" -n dir-size "$cli dir-size $cache" >/dev/null
ratio "$out/cc.json" cache-children dir-size
