#!/usr/bin/env python3
"""Fails when a file includes from a layer above its own (the layers are in tools/layers.txt)."""
import os
import re
import sys

root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
layers = []  # (name, folders, uses or None, apart)
with open(os.path.join(root, "tools", "layers.txt")) as f:
    for line in f:
        words = line.split("#", 1)[0].split()
        if not words:
            continue
        rules = words.index("uses:") if "uses:" in words else len(words)
        apart = "apart" in words
        uses = [w for w in words[rules + 1:] if w != "apart"] if rules < len(words) else None
        folders = [w for w in words[1:rules] if w != "apart"]
        layers.append((words[0], folders, uses, apart))
rank = {name: i for i, (name, _, _, _) in enumerate(layers)}


def layer_of(path):
    best = None
    for name, folders, _, _ in layers:
        for folder in folders:
            if path == folder or path.startswith(folder + "/"):
                if best is None or len(folder) > best[1]:
                    best = (name, len(folder))
    return best[0] if best else None


def resolve(includer, target):
    for base in (os.path.dirname(includer), "app", ""):
        candidate = os.path.normpath(os.path.join(base, target))
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


include = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
faults = 0
for name, folders, uses, _ in layers:
    for folder in folders:
        top = os.path.join(root, folder)
        paths = [top] if os.path.isfile(top) else [os.path.join(d, f) for d, _, fs in os.walk(top) for f in fs]
        for full in sorted(paths):
            if not full.endswith((".h", ".cpp", ".inc")):
                continue
            rel = os.path.relpath(full, root)
            with open(full, errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = include.match(line)
                    target = m and resolve(rel, m.group(1))
                    other = target and layer_of(target)
                    if not other or other == name:
                        continue
                    allowed = (other in uses) if uses is not None else rank[other] < rank[name]
                    if layers[rank[other]][3] or not allowed:
                        print(f"{rel}:{number}: layer {name} includes {target} of layer {other}")
                        faults += 1
if faults:
    print(f"{faults} include(s) against the layers of tools/layers.txt")
sys.exit(1 if faults else 0)
