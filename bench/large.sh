#!/usr/bin/env bash
# Benchmark of the large-file finder: `quorsel-cli scanner large` against an
# equivalent find(1) on a generated home, warm (in the page cache).
#
#   bench/large.sh [--files N] [--folders N] [--runs N] [--keep]
#
# Builds quorsel-cli in Release (build-bench/), generates a reproducible home
# under ${TMPDIR:-/tmp} (default 200,000 small files in 20,000 folders, 150
# files of 1 to 2.5 MiB among them, sparse files whose length is large but
# whose allocated size is not, and large files inside every kind of folder
# the finder prunes: hidden folders, the home's Library, Sites, Public,
# Applications and go/pkg/mod, dependency and build folders, bundles), then
#   1. checks that the large files listed (allocated size at least 1 MiB)
#      are exactly those of a find with the same pruning rules;
#   2. times both with hyperfine: quorsel with its size cache in place (a
#      repeated scan, as in the application) and with the size cache removed
#      before each run (the home's breakdown measured afresh); for reference
#      also a bare `find -type f -printf '%b %p'` that prunes nothing.
# The home is deleted at the end unless --keep is given. Installs hyperfine
# with apt-get when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

files=200000
folders=20000
runs=10
keep=0
while (($#)); do
  case "$1" in
    --files) files=$2; shift 2 ;;
    --folders) folders=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "usage: $0 [--files N] [--folders N] [--runs N] [--keep]" >&2; exit 2 ;;
  esac
done

source bench/lib.sh
bench_need hyperfine
bench_build_cli

base="${TMPDIR:-/tmp}/quorsel-bench-large"
home="$base/home-$files-$folders"
bench_scratch "$base"
min=1048576

if [[ ! -f "$home/.complete" ]]; then
  echo "generating $home ($files files in $folders folders)..."
  rm -rf "$home"
  python3 - "$home" "$files" "$folders" <<'PY'
import os, random, sys
root, files, folders = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(20261216)
MiB = 1 << 20
tops = ["Documents", "projects", "work", "media", "src", "notes"]
paths = [os.path.join(root, t) for t in tops]
while len(paths) < folders:
    parent = paths[rng.randrange(len(paths))]
    paths.append(os.path.join(parent, f"d{len(paths)}"))
for p in paths:
    os.makedirs(p, exist_ok=True)
small = b"s" * 16000
per, extra = divmod(files, len(paths))
for k, p in enumerate(paths):
    for i in range(per + (1 if k < extra else 0)):
        with open(os.path.join(p, f"f{i}.txt"), "wb") as f:
            f.write(small[: rng.choice([0, 100, 700, 2000, 6000, 16000])])
big = os.urandom(int(2.5 * MiB))
def large(path, n):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(big[:n])
exts = ["mkv", "mp4", "iso", "qcow2", "zip", "gguf", "csv", "bin", "MOV", "tar.gz"]
for i in range(150):
    large(os.path.join(rng.choice(paths), f"large{i}.{exts[i % len(exts)]}"), rng.randrange(MiB, int(2.5 * MiB)))
for i in range(20):  # long but hardly allocated
    p = os.path.join(rng.choice(paths), f"sparse{i}.img")
    with open(p, "wb") as f:
        f.truncate(50 * MiB)
pruned = [".hidden", "Documents/.cache", "Library", "Sites", "Public", "Applications", "go/pkg/mod",
          "projects/venv", "projects/Pods", "src/target", "src/__pycache__", "work/node_modules",
          "work/lib/site-packages", "media/Photos Library.photoslibrary", "Documents/Tool.APP", "src/App.xcodeproj"]
for k, d in enumerate(pruned):
    large(os.path.join(root, d, "x", f"pruned{k}.bin"), 2 * MiB)
large(os.path.join(root, "projects", "go", "pkg", "mod", "kept.bin"), 2 * MiB)  # not the home's own
large(os.path.join(root, "Documents", "Library", "kept.bin"), 2 * MiB)  # Library only at the top
os.symlink(os.path.join(root, ".hidden"), os.path.join(root, "media", "link-to-hidden"))
open(os.path.join(root, ".complete"), "w").close()
print(f"{files} small files in {len(paths)} folders, 152 large files")
PY
fi

# The finder's pruning rules written for find: hidden folders; the home's
# Library, Sites, Public, Applications and go/pkg/mod; dependency and build
# folders; application and media-library bundles.
find_cmd=(find "$home" -mindepth 1 -type d \(
  -name '.*' -o -path "$home/Library" -o -path "$home/Sites" -o -path "$home/Public"
  -o -path "$home/Applications" -o -path "$home/go/pkg/mod"
  -o -name venv -o -name Pods -o -name target -o -name __pycache__ -o -name node_modules -o -name site-packages
  -o -iname '*.app' -o -iname '*.bundle' -o -iname '*.photoslibrary' -o -iname '*.musiclibrary'
  -o -iname '*.tvlibrary' -o -iname '*.podcastlibrary' -o -iname '*.aplibrary' -o -iname '*.fcpbundle'
  -o -iname '*.logicx' -o -iname '*.band' -o -iname '*.xcodeproj' -o -iname '*.xcworkspace'
  \) -prune -o -type f -printf '%b %p\n')

export HOME="$home"
# find's -iname is much slower under a UTF-8 locale; give it the fast one.
export LC_ALL=C
echo
echo "== file set =="
"$cli" scanner large --min "$min" >"$out/quorsel.json" 2>/dev/null
"${find_cmd[@]}" >"$out/find.txt"
python3 - "$out" "$min" <<'PY'
import json, sys
out, floor = sys.argv[1], int(sys.argv[2])
ours = {i["path"]: i["size_bytes"] for i in json.load(open(f"{out}/quorsel.json")) if i["category"] not in ("目录", "文件")}
theirs = {}
for line in open(f"{out}/find.txt"):
    blocks, path = line.rstrip("\n").split(" ", 1)
    if int(blocks) * 512 >= floor:
        theirs[path] = int(blocks) * 512
print(f"  quorsel {len(ours)} files, find {len(theirs)} files")
if ours != theirs:
    print(f"  MISMATCH: {sorted(set(ours) - set(theirs))[:5]} only in quorsel, "
          f"{sorted(set(theirs) - set(ours))[:5]} only in find", file=sys.stderr)
    sys.exit(1)
print("  same files and sizes")
PY

echo
echo "== wall time, warm, $(nproc) processors =="
printf -v find_line '%q ' "${find_cmd[@]}"
hyperfine -N --warmup 3 --runs "$runs" --export-json "$out/time.json" \
  --prepare true --prepare "rm -f $home/.quorsel/cache/dir_sizes.json" --prepare true --prepare true \
  -n quorsel "$cli scanner large --min $min" \
  -n quorsel-fresh-size-cache "$cli scanner large --min $min" \
  -n find "$find_line" \
  -n find-bare "find $home -type f -printf '%b %p\n'" >"$out/time.txt" 2>&1
python3 - "$out/time.json" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
cpu = lambda x: x["user"] + x["system"]
for name in ("quorsel", "quorsel-fresh-size-cache", "find", "find-bare"):
    x = r[name]
    print(f"  {name:26} wall {x['mean'] * 1000:8.1f} ms ± {x['stddev'] * 1000:6.1f}   cpu {cpu(x) * 1000:8.1f} ms")
print(f"  wall quorsel/find                  = {r['quorsel']['mean'] / r['find']['mean']:.2f}")
print(f"  wall quorsel-fresh-size-cache/find = {r['quorsel-fresh-size-cache']['mean'] / r['find']['mean']:.2f}")
print(f"  wall quorsel/find-bare             = {r['quorsel']['mean'] / r['find-bare']['mean']:.2f}")
PY
