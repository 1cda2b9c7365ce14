#!/usr/bin/env bash
# Benchmark of the duplicate-file finder: `quorsel-cli scanner dup` against
# `fdupes -r` and `jdupes -r` on a generated home, warm (in the page cache).
#
#   bench/dup.sh [--files N] [--sets N] [--small-files N] [--runs N] [--rt] [--keep]
#
# Builds quorsel-cli in Release (build-bench/), generates a reproducible home
# under ${TMPDIR:-/tmp} (default 6,000 files of 200 KiB to 824 KiB, about
# 3 GiB, in the home's Library/Caches and .cache folders: 600 duplicate sets
# of 2 or 3 copies, 300 same-length pairs that differ in the first 64 KiB,
# 300 that differ only after it, the rest unique), then
#   1. checks that the duplicate sets equal those of `fdupes -r -G 204800`;
#   2. checks the bytes read (rchar of /proc/self/io, less what a run reads
#      besides file contents: a home with one pair of files that differ at
#      once, less their two partial digests) against the partial digests (first 64 KiB of every file
#      whose length another file shares) plus the whole contents of the files
#      whose first 64 KiB matched another's, with 16 KiB of slack for what
#      the large run reads besides file contents beyond the one-pair run;
#   3. times quorsel, jdupes and fdupes with hyperfine;
#   4. the same on a second home of many small files (default 200,000 files
#      of 1 KiB to 16 KiB, about 2 GiB, 20,000 duplicate sets of 2 or 3
#      copies, a third of the rest in same-length pairs that differ after
#      their first 4 KiB), all files counted (--min 1): every set quorsel
#      reports (at most its 2,000 largest) must be one of fdupes's sets.
#      --small-files 0 leaves this part out.
# The home is deleted at the end unless --keep is given. On a machine that
# other work keeps busy, --rt times every tool under the real-time round-robin
# class (chrt -r 1), where neither other processes nor quorsel's background
# priority (nice 10) change who gets the processors.
#
# fdupes, jdupes and hyperfine are installed with apt-get when missing; they
# are tools of this benchmark only (apt-get install fdupes jdupes hyperfine).
set -euo pipefail
cd "$(dirname "$0")/.."

files=6000
sets=600
small_files=200000
runs=5
keep=0
rt=""
while (($#)); do
  case "$1" in
    --files) files=$2; shift 2 ;;
    --sets) sets=$2; shift 2 ;;
    --small-files) small_files=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --rt) rt="chrt -r 1 "; shift ;;
    *) echo "usage: $0 [--files N] [--sets N] [--small-files N] [--runs N] [--rt] [--keep]" >&2; exit 2 ;;
  esac
done

source bench/lib.sh
# Wall and processor time of each tool from a hyperfine JSON export, and the ratios.
report_times() {
  python3 - "$1" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
cpu = lambda x: x["user"] + x["system"]
for name in ("quorsel", "jdupes", "fdupes"):
    x = r[name]
    print(f"  {name:8} wall {x['mean'] * 1000:8.1f} ms ± {x['stddev'] * 1000:6.1f}   cpu {cpu(x) * 1000:8.1f} ms")
print(f"  wall quorsel/jdupes = {r['quorsel']['mean'] / r['jdupes']['mean']:.2f}")
print(f"  wall quorsel/fdupes = {r['quorsel']['mean'] / r['fdupes']['mean']:.2f}")
PY
}

bench_need fdupes jdupes hyperfine
bench_build_cli

base="${TMPDIR:-/tmp}/quorsel-bench-dup"
home="$base/home-$files-$sets"
single="$base/single-home"
bench_scratch "$base"
rm -rf "$single"
mkdir -p "$single/Library/Caches/x"
{ printf a; head -c 204799 /dev/zero; } >"$single/Library/Caches/x/a.bin"
{ printf b; head -c 204799 /dev/zero; } >"$single/Library/Caches/x/b.bin"

if [[ ! -f "$home/.complete" ]]; then
  echo "generating $home ($files files, $sets duplicate sets)..."
  rm -rf "$home"
  python3 - "$home" "$files" "$sets" <<'PY'
import os, random, sys
root, files, sets = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(20261216)
KiB = 1024
folders = [f"Library/Caches/com.example.app{i}/d{j}" for i in range(40) for j in range(8)]
folders += [f".cache/tool{i}/d{j}" for i in range(20) for j in range(8)]
for f in folders:
    os.makedirs(os.path.join(root, f))
pool = os.urandom(1 << 20)  # tails are slices of this; every head is fresh
made = 0

def size():
    return rng.randrange(200 * KiB, 824 * KiB + 1)

def content(n, head=None):
    head = head if head is not None else os.urandom(64 * KiB)
    off = rng.randrange(0, len(pool) - (n - 64 * KiB) + 1)
    return head + pool[off:off + n - 64 * KiB]

def write(data):
    global made
    path = os.path.join(root, rng.choice(folders), f"f{made}.bin")
    with open(path, "wb") as f:
        f.write(data)
    made += 1

for k in range(sets):  # duplicate sets of 2 or 3 copies
    data = content(size())
    for _ in range(3 if k % 3 == 0 else 2):
        write(data)
decoys = min(300, max(0, (files - made) // 4))
for _ in range(decoys):  # same length, different first 64 KiB
    n = size()
    write(content(n))
    write(content(n))
for _ in range(decoys):  # same length and first 64 KiB, different later
    n = size()
    a = bytearray(content(n))
    write(bytes(a))
    at = rng.randrange(64 * KiB, n)
    a[at] ^= 0xFF
    write(bytes(a))
while made < files:
    write(content(size()))
open(os.path.join(root, ".complete"), "w").close()
total = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(root) for f in fs)
print(f"{made} files, {total / 2**30:.2f} GiB")
PY
fi

export HOME="$home"
echo
echo "== duplicate sets =="
"$cli" scanner dup --min 204800 --rchar >"$out/quorsel.json" 2>"$out/quorsel.err"
fdupes -r -q -G 204800 "$home" >"$out/fdupes.txt"
HOME="$single" "$cli" scanner dup --min 204800 --rchar >/dev/null 2>"$out/single.err"
python3 - "$home" "$out" <<'PY'
import hashlib, json, os, re, sys
from collections import defaultdict
home, out = sys.argv[1], sys.argv[2]
ours = {frozenset([i["path"], *i["batch_paths"]]) for i in json.load(open(f"{out}/quorsel.json"))}
theirs, group = set(), []
for line in open(f"{out}/fdupes.txt").read().split("\n") + [""]:
    if line:
        group.append(line)
    elif group:
        theirs.add(frozenset(group))
        group = []
print(f"  quorsel {len(ours)} sets, fdupes {len(theirs)} sets")
if ours != theirs:
    print(f"  MISMATCH: {len(ours - theirs)} only in quorsel, {len(theirs - ours)} only in fdupes", file=sys.stderr)
    sys.exit(1)
print("  same sets")

rchar = lambda f: int(re.search(r"^rchar (\d+)$", open(f).read(), re.M).group(1))
by_size = defaultdict(list)
for d, _, fs in os.walk(home):
    for f in fs:
        p = os.path.join(d, f)
        if os.path.getsize(p) >= 204800 and f != ".complete":
            by_size[os.path.getsize(p)].append(p)
partial_bytes = full_bytes = 0
for n, ps in by_size.items():
    if len(ps) < 2:
        continue
    heads = defaultdict(list)
    for p in ps:
        with open(p, "rb") as f:
            heads[hashlib.sha256(f.read(65536)).digest()].append(p)
        partial_bytes += min(n, 65536)
    full_bytes += sum(n * len(g) for g in heads.values() if len(g) >= 2)
bound = partial_bytes + full_bytes
overhead = rchar(f"{out}/single.err") - 2 * 65536  # libraries, settings, passwd, openssl.cnf ...
got = rchar(f"{out}/quorsel.err") - overhead
print(f"  bytes read {got:,} (process {rchar(f'{out}/quorsel.err'):,} less {overhead:,} read besides file contents)")
print(f"  bound      {bound:,} = partial {partial_bytes:,} + whole files {full_bytes:,}")
print(f"  ratio      {got / bound:.4f}")
# What a run reads besides file contents is measured on the one-pair home;
# the large run reads a little more of it (/proc/self/maps grows with every
# thread started), a few hundred bytes, never a file's 64 KiB head.
slack = 16 * 1024
if got > bound + slack:
    print("  OVER the bound", file=sys.stderr)
    sys.exit(1)
PY

echo
echo "== wall time, warm, $(nproc) processors${rt:+, ${rt% }} =="
hyperfine -N --warmup 2 --runs "$runs" --export-json "$out/time.json" \
  -n quorsel "${rt}$cli scanner dup --min 204800" \
  -n jdupes "${rt}jdupes -r -q -X size+=:200k $home" \
  -n fdupes "${rt}fdupes -r -q -G 204800 $home" >"$out/time.txt" 2>&1
report_times "$out/time.json"

((small_files > 0)) || exit 0
small="$base/small-$small_files"
if [[ ! -f "$small/.complete" ]]; then
  echo
  echo "generating $small ($small_files small files)..."
  rm -rf "$small"
  python3 - "$small" "$small_files" <<'PY'
import os, random, sys
root, files = sys.argv[1], int(sys.argv[2])
sets = files // 10
rng = random.Random(20261217)
folders = [f"Library/Caches/com.example.app{i}/d{j}" for i in range(100) for j in range(10)]
folders += [f".cache/tool{i}/d{j}" for i in range(50) for j in range(10)]
for f in folders:
    os.makedirs(os.path.join(root, f))
made = 0

def write(data):
    global made
    with open(os.path.join(root, rng.choice(folders), f"f{made}.dat"), "wb") as f:
        f.write(data)
    made += 1

size = lambda: rng.randrange(1024, 16 * 1024 + 1)
for k in range(sets):  # duplicate sets of 2 or 3 copies
    data = os.urandom(size())
    for _ in range(3 if k % 3 == 0 else 2):
        write(data)
while made < files:
    n = size()
    a = bytearray(os.urandom(n))
    if rng.random() < 0.3 and n > 4096:  # a same-length twin that differs after its first 4 KiB
        write(bytes(a))
        a[rng.randrange(4096, n)] ^= 0xFF
    write(bytes(a))
open(os.path.join(root, ".complete"), "w").close()
print(f"{made} files")
PY
fi

echo
echo "== $small_files small files: duplicate sets =="
HOME="$small" "$cli" scanner dup --min 1 >"$out/small.json"
fdupes -r -q "$small" >"$out/small-fdupes.txt"
python3 - "$out" <<'PY'
import json, sys
out = sys.argv[1]
ours = {frozenset([i["path"], *i["batch_paths"]]) for i in json.load(open(f"{out}/small.json"))}
theirs = {frozenset(g.split("\n")) for g in open(f"{out}/small-fdupes.txt").read().strip().split("\n\n")}
print(f"  quorsel {len(ours)} sets (its largest), fdupes {len(theirs)} sets")
if not ours or not ours <= theirs:
    print(f"  MISMATCH: {len(ours - theirs)} sets only in quorsel", file=sys.stderr)
    sys.exit(1)
print("  every set is one of fdupes's")
PY

echo
echo "== $small_files small files: wall time, warm, $(nproc) processors${rt:+, ${rt% }} =="
HOME="$small" hyperfine -N --warmup 1 --runs "$runs" --export-json "$out/small-time.json" \
  -n quorsel "${rt}$cli scanner dup --min 1" \
  -n jdupes "${rt}jdupes -r -q $small" \
  -n fdupes "${rt}fdupes -r -q $small" >"$out/small-time.txt" 2>&1
report_times "$out/small-time.json"
