#!/usr/bin/env bash
# Benchmark of the scan command's full scan against its parts, warm (in the
# page cache):
#
#   bench/full_scan.sh [--files N] [--runs N] [--cli PATH] [--keep]
#
# Builds quorsel-cli in Release (build-bench/), or takes the one at PATH
# with --cli, generates a reproducible home
# under ${TMPDIR:-/tmp} of at least N files (default 200,000): project
# folders with node_modules trees, package caches (npm, pip, Gradle),
# Library/Caches and Application Support folders of many applications,
# log folders, media folders with a few large files (allocated, 110 MiB
# each) and duplicate sets in the caches; then times with hyperfine, best
# of N runs (default 3), with dir_sizes.json removed before each run:
#   `invoke scan` with the scopes "all", "large", "apps" alone, then "full".
# The target: "full" takes at most 1.25 x the slowest of the three and less
# than 0.8 x their sum (its lanes overlap). The figures and both ratios are
# printed. The home is deleted at the end unless --keep is given. Installs
# hyperfine with apt-get when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

files=200000
runs=3
keep=0
cli=
while (($#)); do
  case "$1" in
    --files) files=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --cli) cli=$(realpath "$2"); shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "usage: $0 [--files N] [--runs N] [--cli PATH] [--keep]" >&2; exit 2 ;;
  esac
done

source bench/lib.sh
bench_need hyperfine
if [[ -z $cli ]]; then bench_build_cli; fi

base="${TMPDIR:-/tmp}/quorsel-bench-full-scan"
home="$base/home-$files"
bench_scratch "$base"

if [[ ! -f "$home/.complete" ]]; then
  echo "generating $home (at least $files files)..."
  rm -rf "$home"
  python3 - "$home" "$files" <<'PY'
import os, random, sys
home, want = sys.argv[1], int(sys.argv[2])
rng = random.Random(20261216)
made = 0

def put(path, size=None, data=None):
    global made
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        if data is not None:
            f.write(data)
        else:
            f.write(os.urandom(8) * ((size if size is not None else rng.randint(64, 4096)) // 8))
    made += 1

# A fifth each: node_modules trees, package caches, application caches and
# data, logs; the rest goes to media and documents.
share = want // 5
projects = max(1, share // 2000)
for p in range(projects):
    proj = f"{home}/projects/app{p}"
    put(f"{proj}/package.json", data=b'{"name":"app%d"}' % p)
    for k in range(2000):
        put(f"{proj}/node_modules/pkg{k // 20}/lib/f{k}.js")
for k in range(share):
    tool = ("npm/_cacache/content-v2", "pip/http", "gradle/caches/modules-2")[k % 3]
    if tool.startswith("npm"):
        put(f"{home}/.npm/_cacache/content-v2/{k % 256:02x}/{k}")
    elif tool.startswith("pip"):
        put(f"{home}/.cache/pip/http/{k % 128}/{k}")
    else:
        put(f"{home}/.gradle/caches/modules-2/files-2.1/g{k % 100}/{k}.jar")
apps = 60
for k in range(share):
    a = k % apps
    if k % 2:
        put(f"{home}/Library/Caches/com.example.app{a}/Cache/{k // apps % 50}/{k}")
    else:
        put(f"{home}/Library/Application Support/App{a}/Cache/{k}")
for k in range(share):
    put(f"{home}/Library/Logs/App{k % 40}/run{k}.log")
rest = max(0, want - made)
for k in range(rest):
    put(f"{home}/Documents/folder{k % 500}/note{k}.dat")
# Large media files, allocated without being written.
for k in range(3):
    path = f"{home}/Movies/clip{k}.mov"
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        os.posix_fallocate(f.fileno(), 0, 110 * 1024 * 1024)
# Duplicate sets in the caches, large enough for the duplicate finder.
for s in range(40):
    blob = os.urandom(256 * 1024)
    for c in range(3):
        put(f"{home}/Library/Caches/com.example.app{s}/dup/{c}/blob{s}.bin", data=blob)
        put(f"{home}/.cache/dupset{s}/{c}/blob{s}.bin", data=blob)
print(f"{made} files")
PY
  touch "$home/.complete"
fi

scan() { echo "env HOME=$home $cli invoke scan '{\"scope\":\"$1\"}'"; }
hyperfine -N --warmup 1 --runs "$runs" --export-json "$out/time.json" \
  --prepare "rm -f $home/.quorsel/cache/dir_sizes.json" \
  -n all "$(scan all)" -n large "$(scan large)" -n apps "$(scan apps)" -n full "$(scan full)" \
  --output=null

python3 - "$out/time.json" <<'PY'
import json, sys
runs = {r["command"]: min(r["times"]) for r in json.load(open(sys.argv[1]))["results"]}
parts = [runs["all"], runs["large"], runs["apps"]]
for name in ("all", "large", "apps", "full"):
    print(f"{name:>6}: best {runs[name]:.3f} s")
slowest, total = max(parts), sum(parts)
print(f"full / slowest part = {runs['full'] / slowest:.2f} (target <= 1.25)")
print(f"full / sum of parts = {runs['full'] / total:.2f} (target < 0.80)")
PY
