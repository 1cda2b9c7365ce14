#!/usr/bin/env bash
# Benchmark of the installed-application commands on a generated root and
# home, warm (in the page cache):
#
#   bench/apps.sh [--apps N] [--runs N] [--keep]
#
# Builds quorsel-cli in Release (build-bench/), generates under
# ${TMPDIR:-/tmp} a root with N application bundles (default 300; a third
# with binary Info.plist files, each with an .icns icon and about 200 files)
# and a home holding each application's associated folders (Application
# Support, Caches, Containers and a preferences file; about 100 files each),
# then times with hyperfine, side by side:
#   1. `invoke apps_inventory` (every bundle inspected, icons converted);
#   2. `invoke apps_sizes` over all N bundles with the size cache removed
#      before each run, the same with the cache in place, and `du -s` over
#      the same folders;
#   3. `scanner apps` beside the same `du -s`.
# The byte totals of apps_sizes and du are printed as a check. The tree is
# deleted at the end unless --keep is given. Installs hyperfine with apt-get
# when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

apps=300
runs=10
keep=0
while (($#)); do
  case "$1" in
    --apps) apps=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "usage: $0 [--apps N] [--runs N] [--keep]" >&2; exit 2 ;;
  esac
done

source bench/lib.sh
bench_need hyperfine
bench_build_cli

base="${TMPDIR:-/tmp}/quorsel-bench-apps"
tree="$base/tree-$apps"
root="$tree/root"
home="$tree/home"
bench_scratch "$base"

if [[ ! -f "$tree/.complete" ]]; then
  echo "generating $tree ($apps applications)..."
  rm -rf "$tree"
  python3 - "$root" "$home" "$apps" <<'PY'
import os, plistlib, random, struct, sys, zlib
root, home, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
rng = random.Random(20260118)

def png(side, rgb):
    row = b"\x00" + bytes(rgb) * side
    raw = zlib.compress(row * side, 9)
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    ihdr = struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", raw) + chunk(b"IEND", b"")

def icns(rgb):
    body = b""
    for side, kind in ((32, b"icp5"), (128, b"ic07"), (256, b"ic08"), (512, b"ic09")):
        p = png(side, rgb)
        body += kind + struct.pack(">I", len(p) + 8) + p
    return b"icns" + struct.pack(">I", len(body) + 8) + body

def files(folder, n, sizes):
    for i in range(n):
        sub = os.path.join(folder, f"d{i % 10}")
        os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, f"f{i}"), "wb") as f:
            f.write(b"x" * rng.choice(sizes))

lib = os.path.join(home, "Library")
os.makedirs(os.path.join(home, "Applications"), exist_ok=True)
for k in range(count):
    name, ident = f"Bench App {k:03d}", f"com.bench.app{k:03d}"
    bundle = os.path.join(root, "Applications", name + ".app")
    contents = os.path.join(bundle, "Contents")
    os.makedirs(os.path.join(contents, "Resources"))
    info = {"CFBundleIdentifier": ident, "CFBundleName": name, "CFBundleShortVersionString": f"1.{k}",
            "CFBundleIconFile": "AppIcon"}
    with open(os.path.join(contents, "Info.plist"), "wb") as f:
        plistlib.dump(info, f, fmt=plistlib.FMT_BINARY if k % 3 == 0 else plistlib.FMT_XML)
    with open(os.path.join(contents, "Resources", "AppIcon.icns"), "wb") as f:
        f.write(icns((k % 256, (k * 7) % 256, 200)))
    files(os.path.join(contents, "MacOS"), 200, [100, 2000, 9000, 40000])
    files(os.path.join(lib, "Application Support", name), 50, [100, 3000, 12000])
    files(os.path.join(lib, "Caches", ident), 30, [500, 8000])
    files(os.path.join(lib, "Containers", ident), 20, [200, 4000])
    os.makedirs(os.path.join(lib, "Preferences"), exist_ok=True)
    with open(os.path.join(lib, "Preferences", ident + ".plist"), "wb") as f:
        plistlib.dump({"k": k}, f)
open(os.path.join(os.path.dirname(root), ".complete"), "w").close()
PY
fi

export HOME="$home"
cli_root=("$cli" invoke --root-prefix "$root")
python3 - "$root" >"$out/paths.json" <<'PY'
import json, os, sys
apps = os.path.join(sys.argv[1], "Applications")
print(json.dumps({"paths": sorted(os.path.join(apps, n) for n in os.listdir(apps))}))
PY
paths_json=$(cat "$out/paths.json")
du_cmd="du -s $root/Applications $home/Library"

echo
echo "== check =="
"${cli_root[@]}" apps_inventory >"$out/inventory.json" 2>/dev/null
"${cli_root[@]}" apps_sizes "$paths_json" >"$out/sizes.json" 2>/dev/null
du -s -B1 "$root/Applications" "$home/Library" >"$out/du.txt"
python3 - "$out" "$apps" <<'PY'
import json, sys
out, count = sys.argv[1], int(sys.argv[2])
inv = json.load(open(f"{out}/inventory.json"))
sizes = json.load(open(f"{out}/sizes.json"))
du = sum(int(line.split()[0]) for line in open(f"{out}/du.txt"))
ours = sum(s["app_size"] + s["data_size"] + s["cache_size"] for s in sizes)
print(f"  inventory: {len(inv)} applications, {sum('icon' in a for a in inv)} with icons")
print(f"  apps_sizes: {len(sizes)} applications, {ours} bytes; du: {du} bytes ({ours / du:.3f})")
if len(inv) != count or len(sizes) != count:
    sys.exit("  MISMATCH: not every application was listed and measured")
PY

echo
echo "== wall time, warm, $(nproc) processors =="
printf -v inventory_line '%q ' "${cli_root[@]}" apps_inventory
printf -v sizes_line '%q ' "${cli_root[@]}" apps_sizes "$paths_json"
printf -v scanner_line '%q ' "$cli" scanner apps --root-prefix "$root"
hyperfine -N --warmup 2 --runs "$runs" --export-json "$out/time.json" \
  --prepare true --prepare "rm -f $home/.quorsel/cache/dir_sizes.json" --prepare true --prepare true --prepare true \
  -n inventory "$inventory_line" \
  -n sizes-no-cache "$sizes_line" \
  -n sizes-cached "$sizes_line" \
  -n scanner "$scanner_line" \
  -n du "$du_cmd" >"$out/time.txt" 2>&1 || { cat "$out/time.txt"; exit 1; }
python3 - "$out/time.json" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
cpu = lambda x: x["user"] + x["system"]
for name in ("inventory", "sizes-no-cache", "sizes-cached", "scanner", "du"):
    x = r[name]
    print(f"  {name:16} wall {x['mean'] * 1000:8.1f} ms ± {x['stddev'] * 1000:6.1f}   cpu {cpu(x) * 1000:8.1f} ms")
print(f"  wall sizes-no-cache/du = {r['sizes-no-cache']['mean'] / r['du']['mean']:.2f}")
print(f"  wall scanner/du        = {r['scanner']['mean'] / r['du']['mean']:.2f}")
PY
