#!/usr/bin/env python3
"""Fails when a Tandel source includes a folder that is not below its own.

Tandel's capabilities are layered: each folder may include only its own
headers and those of the folders listed before it in LAYERS. An include
that points up or sideways is reported with its file and line, and the
script exits with status 1.
"""
import os
import re
import sys

# Lowest first. A folder sees itself and every folder before it.
LAYERS = [
    "base",
    "messages",
    "sql",
    "elements",
    "assets",
    "documents",
    "storage",
    "backup",
    "accounts",
    "foldertree",
    "sync",
    "sync/actions",
    "docstream",
    "server",
    "client",
]

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]Tandel/(.+)/[^/]+\.hpp[>"]')


def main():
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    src = os.path.join(top, "Tandel", "src", "Tandel")
    rank = {name: i for i, name in enumerate(LAYERS)}
    faults = []
    for folder, _, files in os.walk(src):
        own = os.path.relpath(folder, src).replace(os.sep, "/")
        for name in sorted(files):
            if not name.endswith((".hpp", ".cpp")):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, top)
            if own not in rank:
                faults.append(f"{rel}: folder '{own}' is not a known capability folder")
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    target = match.group(1)
                    if target not in rank:
                        faults.append(f"{rel}:{number}: includes unknown folder '{target}'")
                    elif rank[target] > rank[own]:
                        faults.append(f"{rel}:{number}: '{own}' includes '{target}', which is above it")
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) break Tandel's layering", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
