#!/usr/bin/env bash
# Benchmark of the developer-cache scanner's folder searches against find(1),
# warm (in the page cache).
#
#   bench/devcache_search.sh [--projects N] [--runs N] [--keep]
#
# Builds quorsel-cli in Release (build-bench/) and generates, reproducibly,
# under ${TMPDIR:-/tmp}:
#   - a project tree of about 200,000 folders (default 320 projects, each with
#     a .git folder, a node_modules tree, a venv, sources holding __pycache__
#     folders at several depths, and build folders, some of them inside the
#     package-manager trees);
#   - a home of about 50,000 folders with .DS_Store files in its documents,
#     in hidden folders, in the library's caches, in media and package
#     folders, and deeper than the walk goes.
# Then, for each search:
#   1. checks that quorsel and find give the same set of paths;
#   2. times both with hyperfine, and prints quorsel's wall time over find's
#      against its bound:
#        search-dirs ROOT build 4 0, __pycache__ 5 0, node_modules 5 1: 1.2x
#          find ROOT -mindepth 1 -maxdepth D \( <refused names> \) -prune \
#               -o -type d -name NAME -print -prune
#        scanner devcache --only ds_store: 1.5x
#          find HOME -mindepth 1 -maxdepth 5 -type d \( <kept-out names> \) -prune \
#               -o -type f -name .DS_Store -print
# The trees are deleted at the end unless --keep is given. Installs hyperfine
# with apt-get when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

projects=320
runs=10
keep=0
while (($#)); do
  case "$1" in
    --projects) projects=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "usage: $0 [--projects N] [--runs N] [--keep]" >&2; exit 2 ;;
  esac
done

source bench/lib.sh
bench_need hyperfine
bench_build_cli

base="${TMPDIR:-/tmp}/quorsel-bench-devcache"
tree="$base/tree-$projects"
home="$base/home"
bench_scratch "$base"

if [[ ! -f "$tree/.complete" ]]; then
  echo "generating $tree ($projects projects)..."
  rm -rf "$tree"
  python3 - "$tree" "$projects" <<'PY'
import os, random, sys
root, projects = sys.argv[1], int(sys.argv[2])
rng = random.Random(20260301)
def mk(*parts):
    os.makedirs(os.path.join(*parts), exist_ok=True)
for p in range(projects):
    proj = os.path.join(root, f"proj{p}")
    mk(proj)
    # Version control: never searched.
    for sub in ("refs/heads", "refs/tags", "hooks", "info", "logs/refs/heads"):
        mk(proj, ".git", sub)
    for k in range(256):
        mk(proj, ".git", "objects", f"{k:02x}")
    mk(proj, ".git", "objects", "pack", "build")
    # Dependencies: managed, a build folder and nested node_modules inside.
    for k in range(40):
        pkg = os.path.join(proj, "node_modules", f"pkg{k}")
        for sub in ("lib", "dist", "build", "node_modules/inner"):
            mk(pkg, sub)
    # A virtual environment with bytecode folders inside.
    sp = os.path.join(proj, "venv", "lib", "python3.11", "site-packages")
    for k in range(30):
        mk(sp, f"mod{k}", "__pycache__")
    # Sources: bytecode at depths 4 and 5, build folders at depths 2 to 4.
    for k in range(8):
        pkg = os.path.join(proj, "src", f"pkg{k}")
        mk(pkg, "__pycache__")
        for j in range(3):
            mk(pkg, f"sub{j}", "__pycache__")
            mk(pkg, f"sub{j}", "deep", "__pycache__")  # depth 6: beyond every search here
        if k % 2 == 0:
            mk(pkg, "build", "classes")
    for sub in ("classes/main", "tmp", "libs"):
        mk(proj, "build", sub)
    for sub in ("api", "guide", "img"):
        mk(proj, "docs", sub)
    if p % 7 == 0:
        mk(proj, "web", "node_modules", "react", "cjs")
        mk(proj, "tools", ".venv", "lib")
        mk(proj, "app.app", "Contents", "build")
    os.symlink(os.path.join(proj, "build"), os.path.join(proj, "docs", "build"))
open(os.path.join(root, ".complete"), "w").close()
PY
  echo "  $(find "$tree" -type d | wc -l) folders"
fi

if [[ ! -f "$home/.complete" ]]; then
  echo "generating $home..."
  rm -rf "$home"
  python3 - "$home" <<'PY'
import os, random, sys
home = sys.argv[1]
rng = random.Random(20260302)
finder = b"\0" * 6148
def store(folder):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, ".DS_Store"), "wb") as f:
        f.write(finder)
folders = []
for top in ("Documents", "Desktop", "Downloads", "projects"):
    paths = [os.path.join(home, top)]
    while len(paths) < 12000:
        parent = paths[rng.randrange(len(paths))]
        if parent.count(os.sep) - home.count(os.sep) >= 4:
            continue
        paths.append(os.path.join(parent, f"d{len(paths)}"))
    folders += paths
for p in folders:
    os.makedirs(p, exist_ok=True)
    if rng.random() < 0.08:
        store(p)
# Where the walk never goes.
kept_out = [".Trash/a", ".config/x", ".git/y", "Library/Caches/c", "Library/Application Support/A",
            "Library/Containers/C/Data", "Library/Mail/V", "Pictures/p", "Movies/m", "Music/u",
            "Documents/code/node_modules/pkg", "Documents/code/target/debug", "projects/.hidden/x",
            "projects/app/.gradle/c", "projects/a/b/c/d/e/f"]
for rel in kept_out:
    for k in range(200):
        store(os.path.join(home, rel, f"k{k}"))
open(os.path.join(home, ".complete"), "w").close()
PY
  echo "  $(find "$home" -type d | wc -l) folders, $(find "$home" -name .DS_Store | wc -l) .DS_Store files"
fi

export LC_ALL=C
export HOME="$home"

# What the project search refuses: version control and package-manager trees.
refused=(-name .git -o -name .hg -o -name .svn -o -name node_modules -o -name site-packages -o -name dist-packages
  -o -name venv -o -name .venv -o -name '.venv[0-9]' -o -name '.venv[0-9][0-9]' -o -name virtualenvs
  -o -name .virtualenvs -o -name .terraform -o -path '*.app/Contents' -o -path '*/go/pkg/mod')
# In mode 1 the sought name is admitted before the package-manager test.
refused_but() {
  local name=$1 out=() k
  for ((k = 0; k < ${#refused[@]}; k++)); do
    if [[ ${refused[k]} == -name && ${refused[k + 1]} == "$name" ]]; then
      unset 'out[${#out[@]}-1]'  # the -o before it
      k=$((k + 1))
      continue
    fi
    out+=("${refused[k]}")
  done
  printf '%s\n' "${out[@]}"
}

failed=0
compare_sets() {  # name quorsel-file find-file
  python3 - "$@" <<'PY'
import json, sys
name, ours_file, theirs_file = sys.argv[1:4]
data = json.load(open(ours_file))
if data and isinstance(data[0], dict):  # scanner items: the group's members
    ours = {p for item in data for p in item["batch_paths"]}
else:
    ours = set(data)
theirs = {line.rstrip("\n") for line in open(theirs_file) if line.strip()}
print(f"  {name}: quorsel {len(ours)}, find {len(theirs)}", end="")
if ours != theirs:
    print(f"\n  MISMATCH: {sorted(ours - theirs)[:3]} only in quorsel, {sorted(theirs - ours)[:3]} only in find")
    sys.exit(1)
print(", same set")
PY
}

time_pair() {  # label bound quorsel-command find-command
  local label=$1 bound=$2
  hyperfine -N --warmup 3 --runs "$runs" --export-json "$out/time.json" -n quorsel "$3" -n find "$4" >/dev/null 2>&1
  python3 - "$out/time.json" "$label" "$bound" <<'PY' || failed=1
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
label, bound = sys.argv[2], float(sys.argv[3])
q, f = r["quorsel"], r["find"]
ratio = q["mean"] / f["mean"]
cpu = lambda x: (x["user"] + x["system"]) * 1000
print(f"  {label:34} quorsel {q['mean'] * 1000:7.1f} ms ± {q['stddev'] * 1000:5.1f} (cpu {cpu(q):7.1f})"
      f"   find {f['mean'] * 1000:7.1f} ms ± {f['stddev'] * 1000:5.1f} (cpu {cpu(f):7.1f})"
      f"   ratio {ratio:.2f} (bound {bound:.1f}) {'ok' if ratio <= bound else 'OVER'}")
sys.exit(0 if ratio <= bound else 1)
PY
}

echo
echo "== project search, $(nproc) processors =="
for row in "build 4 0" "__pycache__ 5 0" "node_modules 5 1"; do
  read -r name depth mode <<<"$row"
  if [[ $mode == 1 ]]; then mapfile -t prune < <(refused_but "$name"); else prune=("${refused[@]}"); fi
  find_cmd=(find "$tree" -mindepth 1 -maxdepth "$depth" \( "${prune[@]}" \) -prune -o -type d -name "$name" -print -prune)
  "$cli" search-dirs "$tree" "$name" "$depth" "$mode" >"$out/ours.json"
  "${find_cmd[@]}" >"$out/theirs.txt"
  compare_sets "$name depth $depth mode $mode" "$out/ours.json" "$out/theirs.txt" || failed=1
  printf -v find_line '%q ' "${find_cmd[@]}"
  time_pair "search-dirs $name $depth $mode" 1.2 "$cli search-dirs $tree $name $depth $mode" "$find_line"
done

echo
echo "== .DS_Store walk of the home =="
ds_find=(find "$home" -mindepth 1 -maxdepth 5 -type d \( -name '.*' -o -name node_modules -o -name target
  -o -name Movies -o -name Pictures -o -name Music -o -path '*/Library/Caches' -o -path '*/Library/Developer'
  -o -path '*/Library/Application Support' -o -path '*/Library/Containers' -o -path '*/Library/Group Containers'
  -o -path '*/Library/Mail' -o -path '*/Library/Messages' -o -path '*/Library/Metadata'
  -o -path '*/Library/Mobile Documents' -o -path '*/Library/Photos' -o -path '*/Library/Suggestions'
  -o -path '*/Library/VoiceTrigger' \) -prune -o -type f -name .DS_Store -print)
"$cli" scanner devcache --only ds_store >"$out/ours.json" 2>/dev/null
"${ds_find[@]}" >"$out/theirs.txt"
compare_sets ".DS_Store files" "$out/ours.json" "$out/theirs.txt" || failed=1
printf -v find_line '%q ' "${ds_find[@]}"
time_pair "scanner devcache --only ds_store" 1.5 "$cli scanner devcache --only ds_store" "$find_line"

exit $failed
