#!/usr/bin/env python3
"""Fails when a C++ file of the project is not formatted as .clang-format says.

Every tracked .cpp, .hpp, .h, .c and .cc file is checked with the
clang-format that matches the installed clang (clang-format-19); each file
that differs is reported with the first lines that would change (file and
line), and the script exits with status 1. To mend a file: clang-format-19 -i <file>.

  check-format.py [--top DIR] [FILE...]   check the tracked files of DIR (default:
                                          this script's repository), or only FILEs
"""
import argparse
import concurrent.futures
import os
import subprocess
import sys

CLANG_FORMAT = os.environ.get("ZORV_CLANG_FORMAT", "clang-format-19")
SUFFIXES = (".cpp", ".hpp", ".h", ".c", ".cc")


def tracked(top):
    out = subprocess.run(["git", "ls-files", "-z"], cwd=top, check=True, capture_output=True).stdout
    return [p for p in out.decode().split("\0") if p.endswith(SUFFIXES)]


def check_batch(top, batch, style):
    """The faults of one batch: clang-format's dry run names each place that
    would change as 'path:line:col: error: code should be clang-formatted'."""
    run = subprocess.run([CLANG_FORMAT, "--dry-run", f"--style=file:{style}"] + batch,
                         cwd=top, capture_output=True, text=True, errors="replace")
    if run.returncode != 0 and "code should be clang-formatted" not in run.stderr:
        raise SystemExit(f"{CLANG_FORMAT} failed: {run.stderr.strip()}")
    faults, seen = [], {}
    for line in run.stderr.splitlines():
        parts = line.split(":", 4)
        if len(parts) < 5 or "code should be clang-formatted" not in parts[4]:
            continue
        rel = os.path.relpath(os.path.join(top, parts[0]), top)
        # The first few places of a file are enough to find it.
        seen[rel] = seen.get(rel, 0) + 1
        if seen[rel] <= 3:
            faults.append(f"{rel}:{parts[1]}: not formatted as .clang-format says")
    return faults


def check(top, files, style):
    batches = [files[i:i + 40] for i in range(0, len(files), 40)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        results = list(pool.map(lambda b: check_batch(top, b, style), batches))
    return [fault for faults in results for fault in faults]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--top", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument("files", nargs="*")
    args = parser.parse_args(argv)
    style = os.path.join(args.top, ".clang-format")
    files = args.files or tracked(args.top)
    faults = check(args.top, files, style)
    for fault in faults:
        print(fault)
    if faults:
        files = {fault.split(":")[0] for fault in faults}
        print(f"{len(files)} file(s) not formatted; mend with {CLANG_FORMAT} -i <file>", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
