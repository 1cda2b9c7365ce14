#!/usr/bin/env bash
# Benchmark of the directory-size engine: `quorsel-cli dir-size` against
# `du -s` and `gdu -n -p` on a generated tree, warm (in the page cache).
#
#   bench/dir_size.sh [--files N] [--folders N] [--linked N] [--runs N] [--cpus LIST]
#
# Builds quorsel-cli in Release (build-bench/), generates a reproducible tree
# (default 300,000 files in 30,000 folders: a few file sizes, hard links
# inside one folder, a few symbolic links; with --linked N, N of its files
# get a second name in another folder of the tree, and one in ten of those a
# third name outside it) under ${TMPDIR:-/tmp} and keeps it for the next
# run, checks both figures against find(1) (what the tree occupies, each
# file once; what removing it frees, the files whose every name lies in it),
# then times the three tools with hyperfine, once on all processors and once
# on two (taskset), prints the wall-time and CPU-time ratios and the peak
# memory of each tool. Installs gdu and hyperfine with apt-get when they are
# missing.
set -euo pipefail
cd "$(dirname "$0")/.."

files=300000
folders=30000
linked=0
runs=10
cpus_small="0,1"
while (($#)); do
  case "$1" in
    --files) files=$2; shift 2 ;;
    --folders) folders=$2; shift 2 ;;
    --linked) linked=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --cpus) cpus_small=$2; shift 2 ;;
    *) echo "usage: $0 [--files N] [--folders N] [--linked N] [--runs N] [--cpus LIST]" >&2; exit 2 ;;
  esac
done

source bench/lib.sh
bench_need gdu hyperfine /usr/bin/time:time
bench_build_cli

tree="${TMPDIR:-/tmp}/quorsel-bench-tree-${files}-${folders}"
if ((linked > 0)); then tree+="-${linked}"; fi
if [[ ! -f "$tree/.complete" ]]; then
  echo "generating $tree ($files files in $folders folders)..."
  rm -rf "$tree"
  python3 - "$tree" "$files" "$folders" "$linked" <<'PY'
import os, random, sys
root, files, folders, linked = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rng = random.Random(20240501)
sizes = [0, 100, 100, 700, 2000, 6000, 15000]
# Folder k hangs below folder (k - 1) // 12: a bushy tree a few levels deep.
paths = [os.path.join(root, "d0")]
for k in range(1, folders):
    paths.append(os.path.join(paths[(k - 1) // 12], f"d{k}"))
for p in paths:
    os.makedirs(p)
blob = b"q" * max(sizes)
per, extra = divmod(files, folders)
made = 0
for k, p in enumerate(paths):
    for i in range(per + (1 if k < extra else 0)):
        with open(os.path.join(p, f"f{i}.dat"), "wb") as f:
            f.write(blob[: rng.choice(sizes)])
        made += 1
# Hard links inside one folder.
together = paths[len(paths) // 2]
for i in range(min(per, 5)):
    os.link(os.path.join(together, f"f{i}.dat"), os.path.join(together, f"hard{i}.dat"))
# Files with a second name in another folder, one in ten of them with a
# third outside the measured tree.
outside = os.path.join(root, "outside")
os.makedirs(outside)
for i in range(linked):
    k = rng.randrange(folders)
    src = os.path.join(paths[k], f"f{rng.randrange(per)}.dat")
    dst = os.path.join(paths[(k + folders // 2) % folders], f"l{i}.dat")
    os.link(src, dst)
    if i % 10 == 0:
        os.link(src, os.path.join(outside, f"o{i}.dat"))
# Symbolic links to a file, to a folder, to the root and dangling; never followed.
for k in range(0, folders, max(1, folders // 8)):
    p = paths[k]
    os.symlink("f0.dat", os.path.join(p, "link-file"))
    os.symlink(root, os.path.join(p, "link-root"))
    os.symlink("missing", os.path.join(p, "link-dangling"))
os.symlink(paths[1], os.path.join(paths[0], "link-folder"))
open(os.path.join(root, ".complete"), "w").close()
print(f"{made} files, {len(paths)} folders")
PY
fi
target="$tree/d0"

got=$("$cli" dir-size "$target")
# Each file once; freed: the files whose every name lies in the tree.
want=$(find "$target" -type f -printf '%D:%i %n %b\n' | awk '
  { names[$1]++; links[$1] = $2; blocks[$1] = $3 }
  END { for (f in names) { b += blocks[f]; if (names[f] >= links[f]) r += blocks[f] }
        printf "{\"bytes\":%.0f,\"incomplete\":false,\"freed\":%.0f}", b * 512, r * 512 }')
echo "quorsel-cli: $got"
echo "find:        $want"
if [[ "$got" != "$want" ]]; then
  echo "MISMATCH: quorsel-cli and find disagree" >&2
  exit 1
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
measure() {  # measure LABEL [taskset args...]
  local label=$1
  shift
  echo
  echo "== $label =="
  hyperfine -N --warmup 3 --runs "$runs" --export-json "$out/$label.json" \
    -n quorsel "$* $cli dir-size $target" \
    -n du "$* du -s $target" \
    -n gdu "$* gdu -n -p $target" >"$out/$label.txt"
  python3 - "$out/$label.json" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
q, du, gdu = r["quorsel"], r["du"], r["gdu"]
cpu = lambda x: x["user"] + x["system"]
for name, x in (("quorsel", q), ("du -s", du), ("gdu -n -p", gdu)):
    print(f"  {name:10} wall {x['mean'] * 1000:8.1f} ms ± {x['stddev'] * 1000:5.1f}   cpu {cpu(x) * 1000:8.1f} ms")
print(f"  wall quorsel/du  = {q['mean'] / du['mean']:.2f}")
print(f"  wall quorsel/gdu = {q['mean'] / gdu['mean']:.2f}")
print(f"  cpu  quorsel/du  = {cpu(q) / cpu(du):.2f}")
print(f"  cpu  quorsel/gdu = {cpu(q) / cpu(gdu):.2f}")
PY
  # Peak memory, one run each.
  local tool
  for tool in "$cli dir-size" "du -s" "gdu -n -p"; do
    /usr/bin/time -f "  peak rss %M KiB  ($tool)" "$@" $tool "$target" >/dev/null 2>"$out/rss" || true
    tail -1 "$out/rss"
  done
}

measure "all-$(nproc)-processors"
if [[ -n "$cpus_small" ]]; then measure "processors-$cpus_small" taskset -c "$cpus_small"; fi
