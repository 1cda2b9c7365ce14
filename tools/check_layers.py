#!/usr/bin/env python3
"""Checks that the back end's includes point one way.

core/ holds one folder per subsystem, in layers: base <- platform <- safety
<- engine <- deletion and finders <- apps <- scanners. A file may include
its own folder and any folder of a lower layer; deletion and finders, on one
layer, do not include each other, and the scanners read the applications
inventory, never the other way round. core/ includes nothing of pro/,
shell/ or tools/. Prints each include that points the wrong way and exits 1
when there is one.

    tools/check_layers.py [SOURCE_DIR]
"""
import os
import re
import sys

LAYERS = {"base": 0, "platform": 1, "safety": 2, "engine": 3, "deletion": 4, "finders": 4, "apps": 5, "scanners": 6}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder(rel):
    parts = rel.split("/")
    return parts[1] if parts[0] == "core" and len(parts) > 2 else None


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    wrong = []
    loose = []
    for dirpath, _, names in os.walk(os.path.join(root, "core")):
        for name in sorted(names):
            if not name.endswith((".cpp", ".hpp")):
                continue
            rel = os.path.relpath(os.path.join(dirpath, name), root)
            own = folder(rel)
            if own not in LAYERS:
                loose.append(rel)
                continue
            with open(os.path.join(root, rel), encoding="utf-8") as f:
                text = f.read()
            for target in INCLUDE.findall(text):
                top = target.split("/")[0]
                if top in ("pro", "shell", "tools", "ui"):
                    wrong.append(f"{rel} includes {target}")
                    continue
                other = folder(target)
                if other is None or other == own:
                    continue
                if other not in LAYERS or LAYERS[other] >= LAYERS[own]:
                    wrong.append(f"{rel} includes {target}")
    for rel in loose:
        print(f"{rel}: not in a subsystem's folder")
    for line in sorted(wrong):
        print(line)
    return 1 if wrong or loose else 0


if __name__ == "__main__":
    sys.exit(main())
