#!/usr/bin/env bash
# Benchmark of the application-cache scan on a generated home, warm (in the
# page cache):
#
#   bench/app_cache.sh [--runs N] [--keep]
#
# Builds quorsel-cli in Release (build-bench/) and generates under
# ${TMPDIR:-/tmp} a root with 300 application bundles and a home of about
# 300,000 files: 2,000 folders in Library/Caches (five of them over the
# system-cache floor), 300 application folders in Library/Application Support
# with cache folders at levels 1 to 5, and 20 Chrome profiles with their
# caches. Then, with hyperfine, side by side:
#   1. `scanner appcache` beside `du -s $HOME/Library` (target: at most 1.0x);
#   2. `scanner appcache system_caches` beside `du -s $HOME/Library/Caches`
#      (target: at most 0.5x).
# Each system-cache item's size is checked against `find -printf %b`. The
# tree is deleted at the end unless --keep is given. Installs hyperfine with
# apt-get when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=10
keep=0
while (($#)); do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "usage: $0 [--runs N] [--keep]" >&2; exit 2 ;;
  esac
done

source bench/lib.sh
bench_need hyperfine
bench_build_cli

base="${TMPDIR:-/tmp}/quorsel-bench-appcache"
root="$base/root"
home="$base/home"
bench_scratch "$base"

if [[ ! -f "$base/.complete" ]]; then
  echo "generating $base..."
  rm -rf "$base"
  python3 - "$root" "$home" <<'PY'
import os, plistlib, sys
root, home = sys.argv[1], sys.argv[2]
lib = os.path.join(home, "Library")

def files(folder, n, size=200):
    os.makedirs(folder, exist_ok=True)
    for i in range(n):
        with open(os.path.join(folder, f"f{i}"), "wb") as f:
            f.write(b"x" * size)

def big(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    fd = os.open(path, os.O_CREAT | os.O_WRONLY, 0o644)
    os.posix_fallocate(fd, 0, size)
    os.close(fd)

# 2,000 folders in Library/Caches, 50 files each (100,000 files).
for k in range(2000):
    files(os.path.join(lib, "Caches", f"com.bench.cache{k:04d}", f"d{k % 7}"), 50)
for k in range(5):
    big(os.path.join(lib, "Caches", f"com.bench.cache{k:04d}", "big"), 120 << 20)
# 300 applications: a bundle, and in Application Support a cache folder at
# level 1 to 5 (150 files) beside 150 other files (90,000 files).
os.makedirs(os.path.join(home, "Applications"), exist_ok=True)
for k in range(300):
    name = f"Bench App {k:03d}"
    contents = os.path.join(root, "Applications", name + ".app", "Contents")
    os.makedirs(contents)
    with open(os.path.join(contents, "Info.plist"), "wb") as f:
        plistlib.dump({"CFBundleIdentifier": f"com.bench.app{k:03d}", "CFBundleName": name}, f)
    app = os.path.join(lib, "Application Support", name)
    depth = 1 + k % 5
    cache = os.path.join(app, *[f"l{i}" for i in range(1, depth)], "Cache")
    files(cache, 150, 4000)
    files(os.path.join(app, "data"), 150)
# 20 Chrome profiles, five probed folders each (100,000 files).
chrome = os.path.join(lib, "Application Support", "Google", "Chrome")
for p in range(20):
    profile = os.path.join(chrome, "Default" if p == 0 else f"Profile {p}")
    for sub in ("Cache", "Code Cache", "GPUCache", "Service Worker/CacheStorage", "Local Storage"):
        files(os.path.join(profile, sub), 1000, 3000)
open(os.path.join(os.path.dirname(root), ".complete"), "w").close()
PY
fi

export HOME="$home"
echo
echo "== check =="
find "$home" | wc -l | xargs printf '  entries in the home: %s\n'
"$cli" scanner appcache system_caches --root-prefix "$root" >"$out/system.json"
python3 - "$out/system.json" <<'PY'
import json, subprocess, sys
items = json.load(open(sys.argv[1]))
bad = 0
for it in items:
    # Folders' own blocks are not part of a tree size: count files only.
    files = subprocess.run(["find", it["path"], "!", "-type", "d", "-printf", "%b\n"], capture_output=True, text=True,
                           check=True).stdout
    want = sum(int(b) for b in files.split()) * 512
    if want != it["size_bytes"]:
        bad += 1
        print(f"  MISMATCH {it['path']}: {it['size_bytes']} != {want}")
print(f"  system_caches: {len(items)} items, {len(items) - bad} sizes equal to find's blocks")
if bad:
    sys.exit(1)
PY
"$cli" scanner appcache --root-prefix "$root" >"$out/all.json"
python3 -c "import json,sys; print('  appcache:', len(json.load(open(sys.argv[1]))), 'items')" "$out/all.json"

echo
echo "== wall time, warm, $(nproc) processors =="
printf -v all_line '%q ' "$cli" scanner appcache --root-prefix "$root"
printf -v sys_line '%q ' "$cli" scanner appcache system_caches --root-prefix "$root"
hyperfine -N --warmup 2 --runs "$runs" --export-json "$out/time.json" \
  -n appcache "$all_line" \
  -n du-library "du -s $home/Library" \
  -n system_caches "$sys_line" \
  -n du-caches "du -s $home/Library/Caches" >"$out/time.txt" 2>&1 || { cat "$out/time.txt"; exit 1; }
python3 - "$out/time.json" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
for name in ("appcache", "du-library", "system_caches", "du-caches"):
    x = r[name]
    print(f"  {name:14} wall {x['mean'] * 1000:8.1f} ms ± {x['stddev'] * 1000:6.1f}")
print(f"  appcache/du-library     = {r['appcache']['mean'] / r['du-library']['mean']:.2f} (target <= 1.0)")
print(f"  system_caches/du-caches = {r['system_caches']['mean'] / r['du-caches']['mean']:.2f} (target <= 0.5)")
PY
