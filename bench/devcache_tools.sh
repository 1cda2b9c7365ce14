#!/usr/bin/env bash
# Benchmark of the developer-cache sub-scans "xcode", "homebrew", "launchd"
# and "installer" against du(1) over the folders they look at, warm (in the
# page cache).
#
#   bench/devcache_tools.sh [--runs N] [--keep]
#
# Builds quorsel-cli in Release (build-bench/) and generates, reproducibly,
# under ${TMPDIR:-/tmp}/quorsel-bench-devcache-tools a home and a root prefix
# holding:
#   - 2,000 launch-agent and launch-daemon property lists (half of them binary,
#     a quarter naming a program that is gone) in the home's LaunchAgents and
#     the root's LaunchAgents and LaunchDaemons;
#   - 300 casks of three versions each under the two Caskroom folders (a few
#     of them large enough to be offered);
#   - 40 DerivedData folders (files in a few levels) and the simulator caches;
#   - 3,000 files in Downloads and on the Desktop (60 of them installers of at
#     least 50 MiB, as sparse files) and 40 applications.
# The tools the scan runs (xcrun, du, docker, orbctl) are the fakes of
# tests/fakes/bin, which answer at once; whether a simulator runs is read from
# this machine's process table. Then:
#   1. checks that the orphans, the cask groups, the build folders and the
#      installers that quorsel prints are the ones the generator made;
#   2. checks that the scan starts no child process per property list (the
#      programs it starts, counted with strace -f);
#   3. times `scanner devcache --only xcode,homebrew,launchd,installer` and
#      `du -s` over the same folders with hyperfine, and prints quorsel's wall
#      time over du's against the bound 1.2.
# The tree is deleted at the end unless --keep is given. Installs hyperfine
# and strace with apt-get when they are missing.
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
bench_need hyperfine strace
bench_build_cli

base="${TMPDIR:-/tmp}/quorsel-bench-devcache-tools"
home="$base/home"
root="$base/root"
fakes=$(realpath tests/fakes/bin)
bench_scratch "$base"

if [[ ! -f "$base/.complete" ]]; then
  echo "generating $base..."
  rm -rf "$base"
  python3 - "$home" "$root" "$base/expected.json" <<'PY'
import json, os, plistlib, random, sys
home, root, expected_file = sys.argv[1:4]
rng = random.Random(20260401)
MiB = 1 << 20
def mk(*parts):
    p = os.path.join(*parts)
    os.makedirs(p, exist_ok=True)
    return p
def allocate(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        if size:
            os.posix_fallocate(f.fileno(), 0, size)
def sparse(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.truncate(size)
expected = {"orphans": [], "casks": [], "derived": [], "installers": []}

# Launch agents and daemons: 1,000 of the user's, 500 + 500 of the system's.
live = ["/bin/sh", "/usr/bin/env", "/bin/ls"]
folders = [(mk(home, "Library/LaunchAgents"), 1000), (mk(root, "Library/LaunchAgents"), 500),
           (mk(root, "Library/LaunchDaemons"), 500)]
n = 0
for folder, count in folders:
    for k in range(count):
        n += 1
        label = f"com.bench.agent{n}"
        gone = n % 4 == 0
        program = f"/Applications/Gone{n}.app/Contents/MacOS/gone" if gone else rng.choice(live)
        job = {"Label": label, "RunAtLoad": True, "KeepAlive": {"SuccessfulExit": False},
               "EnvironmentVariables": {"PATH": "/usr/bin:/bin", "LANG": "en_US.UTF-8"},
               "StandardOutPath": f"/tmp/{label}.log"}
        if n % 3 == 0:
            job["Program"] = program
        else:
            job["ProgramArguments"] = ["nice", program, "--daemon", f"--id={n}"]
        path = os.path.join(folder, label + ".plist")
        with open(path, "wb") as f:
            plistlib.dump(job, f, fmt=plistlib.FMT_BINARY if n % 2 else plistlib.FMT_XML)
        if gone:
            expected["orphans"].append(path)

# Casks: 150 under each Caskroom, three versions each; every 15th holds
# 6 MiB per version, so its two old versions (12 MiB) are offered.
for caskroom, prefix in (("opt/homebrew/Caskroom", "arm"), ("usr/local/Caskroom", "intel")):
    for c in range(150):
        name = f"{prefix}-cask{c}"  # groups are named by cask: one name per root
        big = c % 15 == 0
        for v in ("1.2.0", "1.10.0", "2.0.1"):
            ver = os.path.join(root, caskroom, name, v)
            for j in range(6):
                allocate(os.path.join(ver, f"App.app/Contents/Resources/r{j}"), (1 * MiB if big else 4096))
        mk(root, caskroom, name, ".metadata", "2.0.1")
        if big:
            expected["casks"].append(f"{name} (2个旧版本)")

# Build folders: 40 projects, every other one above 1 MiB.
for p in range(40):
    proj = os.path.join(home, "Library/Developer/Xcode/DerivedData", f"Proj{p}-{rng.getrandbits(40):010x}")
    for sub in ("Build/Intermediates.noindex", "Build/Products/Debug", "Index.noindex/DataStore", "Logs/Build"):
        for j in range(12):
            allocate(os.path.join(proj, sub, f"f{j}.o"), 64 * 1024 if p % 2 == 0 else 4096)
    if p % 2 == 0:
        expected["derived"].append(proj)
allocate(os.path.join(root, "Library/Developer/CoreSimulator/Caches/dyld/cache"), 4096)

# Downloads and Desktop: 3,000 files, 60 of them installers.
apps = [f"App{a}" for a in range(40)]
for a in apps:
    mk(root, "Applications", a + ".app", "Contents")
for i in range(3000):
    top = "Downloads" if i < 2400 else "Desktop"
    sub = ["", "sub1", "sub2/inner", "sub3/a/b"][i % 4]  # the last is too deep to look at
    if i % 50 == 0:
        name = rng.choice(apps) + f"-{i}" + rng.choice(["-darwin-arm64.dmg", ".pkg", "-mac-download.zip", "-setup.zip", ".iso"])
        sub = "sub1" if i % 100 == 0 else ""  # at most two levels down
        path = os.path.join(home, top, sub, name)
        sparse(path, 50 * MiB + i)
        expected["installers"].append(path)
    else:
        name = f"file{i}" + rng.choice([".pdf", ".txt", ".zip", ".jpg", ".dmg.part"])
        sparse(os.path.join(home, top, sub, name), rng.randrange(1, 200_000))
with open(expected_file, "w") as f:
    json.dump(expected, f)
PY
  touch "$base/.complete"
  echo "  $(find "$base" | wc -l) entries"
fi

# The real du, found before the fakes (a fake du among them) go first on PATH.
du_bin=$(command -v du)
export LC_ALL=C
export HOME="$home"
export PATH="$fakes:/usr/bin:/bin"
export FAKE_DOCKER_INFO_STATUS=1 FAKE_ORBCTL_STATUS_STATUS=1
scan=("$cli" scanner devcache --only xcode,homebrew,launchd,installer --root-prefix "$root"
  --tool "/usr/bin/xcrun=$fakes/xcrun" --tool "/usr/bin/du=$fakes/du")
measured=("$home/Library/Developer/Xcode" "$root/Library/Developer/CoreSimulator" "$root/opt/homebrew/Caskroom"
  "$root/usr/local/Caskroom" "$home/Library/LaunchAgents" "$root/Library/LaunchAgents"
  "$root/Library/LaunchDaemons" "$home/Downloads" "$home/Desktop" "$root/Applications")

failed=0
echo
echo "== what the scan finds =="
"${scan[@]}" >"$out/items.json" 2>/dev/null
python3 - "$out/items.json" "$base/expected.json" <<'PY' || failed=1
import json, sys
items = json.load(open(sys.argv[1]))
expected = json.load(open(sys.argv[2]))
got = {
    "orphans": {i["path"] for i in items if i["category"].startswith("孤儿服务-")},
    "casks": {i["path"] for i in items if i["category"] == "Homebrew旧版"},
    "derived": {i["path"] for i in items if i["category"].startswith("Xcode编译-")},
    "installers": {i["path"] for i in items if i["category"] == "安装包"},
}
bad = 0
for key, want in expected.items():
    ok = got[key] == set(want)
    bad += not ok
    print(f"  {key:10} quorsel {len(got[key]):5}, generated {len(want):5}  {'same set' if ok else 'MISMATCH'}")
sys.exit(1 if bad else 0)
PY

echo
echo "== child processes of one scan =="
strace -f -qq -e trace=execve -e signal=none -o "$out/strace.txt" "${scan[@]}" >/dev/null 2>&1
python3 - "$out/strace.txt" <<'PY' || failed=1
import re, sys
programs = [m.group(1) for line in open(sys.argv[1])
            if (m := re.search(r'execve\("([^"]+)"', line)) and "= -1 " not in line]
programs = programs[1:]  # quorsel-cli itself
print(f"  {len(programs)} programs started for 2000 property lists: "
      + ", ".join(sorted({p.rsplit('/', 1)[-1] for p in programs})))
sys.exit(0 if len(programs) < 100 else 1)
PY

echo
echo "== wall time, $(nproc) processors =="
printf -v scan_line '%q ' "${scan[@]}"
printf -v du_line '%q ' "$du_bin" -s "${measured[@]}"
hyperfine -N --warmup 3 --runs "$runs" --export-json "$out/time.json" -n quorsel "$scan_line" -n du "$du_line" \
  >/dev/null 2>&1
python3 - "$out/time.json" <<'PY' || failed=1
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
q, d = r["quorsel"], r["du"]
ratio, bound = q["mean"] / d["mean"], 1.2
cpu = lambda x: (x["user"] + x["system"]) * 1000
print(f"  scanner devcache (4 sub-scans)   quorsel {q['mean'] * 1000:7.1f} ms ± {q['stddev'] * 1000:5.1f} "
      f"(cpu {cpu(q):7.1f})   du -s {d['mean'] * 1000:7.1f} ms ± {d['stddev'] * 1000:5.1f} (cpu {cpu(d):7.1f})"
      f"   ratio {ratio:.2f} (bound {bound:.1f}) {'ok' if ratio <= bound else 'OVER'}")
sys.exit(0 if ratio <= bound else 1)
PY

exit $failed
