#!/usr/bin/env python3
"""Fails when a library's source includes a folder that is not below its own.

A library whose code sits in capability folders is layered: each folder may
include only its own headers and those of the folders listed before it in
the library's list in LAYERS. An entry may be a tuple of sibling folders on
one level: siblings see every folder before them but not each other. An
include that points up or sideways is reported with its file and line, and
the script exits with status 1. Tests mirror the folders but may use any of
them, so only the sources under <Lib>/src/<Lib>/ (or the library's folder in
SOURCE_ROOTS) are checked.

  check-layers.py [--top DIR]    check the tree at DIR (default: this
                                 script's repository)
"""
import argparse
import os
import re
import sys

# Per library, lowest first. A folder sees itself and every folder before it.
LAYERS = {
    "Tandel": [
        "base",
        "messages",
        "sql",
        "elements",
        "assets",
        "video",
        "documents",
        "storage",
        "backup",
        "accounts",
        "foldertree",
        "sync",
        "sync/actions",
        "docstream",
        "server",
        ("client/archive", "client/replica"),
        "client/connection",
        "client/assets",
    ],
    "Fabrel": [
        "items",
        ("canvas", "serverindex", "documents"),
        ("migrations", "operators"),
    ],
    "Folders": [
        "tree",
        "serverindex",
    ],
    "Callory": [
        "base",
        "core",
        ("canvas", "foldertree", "clients", "admin"),
        "requests",
    ],
    "Glimra": [
        "memory",
        "image",
        "render",
        "spline",
        "mipmap",
        "display",
        "text",
        "gl",
        "gl/spline",
    ],
    "Screel": [
        "framework",
        "audio",
        "capture",
        "ffmpeg",
        "ndi",
    ],
    # The toolkit root sits at the top; touch tracking is a library of its own
    # (GestraTouch) that the top never includes.
    "Gestra": [
        ".",
        "touch",
    ],
    "Torvik": [
        ("base", "time", "text"),
        "sync",
        "fs",
        "log",
        ("thread", "memory", "platform"),
        ("logfile", "executors"),
        "io",
        "formats",
        ("net", "media"),
        ("crash", "secrets"),
    ],
    # The two front doors of network-frontend, each in folders of its own.
    "restapi_frontend": [
        "base",
        ("parsing", "saml"),
        "handlers",
        ("server", "routes"),
        ".",
    ],
    "reverse_proxy": [
        "core",
        ("admission", "native"),
        "tls",
        "backends",
        ("gateway", "websocket"),
        "http",
        "http2",
        ".",
    ],
}

# Libraries whose folders sit elsewhere than <Lib>/src/<Lib>/ (the include
# prefix -> its folder from the top). Their top folder is listed as "." and
# an include of a header at the top (<reverse_proxy/Header.hpp>, no folder)
# is checked like any other.
SOURCE_ROOTS = {
    "reverse_proxy": "network-frontend/reverse_proxy",
    "restapi_frontend": "network-frontend/restapi_frontend",
}

# Libraries whose capability folders sit directly in the library's folder and
# are included by their own names (<interop/ClientIntf.hpp>), lowest first.
# Their tests/ and bench/ folders may use any of them.
FLAT_LAYERS = {
    "network-frontend": [
        "interop",
        "tlsutils",
        "restapi_frontend",
        "reverse_proxy",
    ],
}
FLAT_UNCHECKED = {"tests", "bench"}

# Folders that are libraries of their own inside another library's tree: an
# include of them is allowed only from the folders listed (paths from the
# top, with a trailing slash). The GL driver (GlimraGL) is linked only by
# programs that draw, so nothing else may include its headers.
RESTRICTED_INCLUDES = {
    "Glimra/gl": ["Glimra/src/Glimra/gl/", "Glimra/tests/gl/", "Glimra/bench/gl/"],
    # Touch input and output (GestraTouch) is linked only by the programs
    # that take touch: its tools, benchmarks, tests and fuzz targets.
    "Gestra/touch": ["Gestra/src/Gestra/touch/", "Gestra/tests/touch/", "Gestra/bench/", "Gestra/tools/", "fuzz/"],
}
SOURCE_SUFFIXES = (".hpp", ".cpp", ".h", ".cxx", ".cc")


def ranks(layers):
    """Folder -> (level, sibling group) for one library's list."""
    rank = {}
    for level, entry in enumerate(layers):
        group = entry if isinstance(entry, tuple) else (entry,)
        for folder in group:
            rank[folder] = (level, group)
    return rank


def source_root(lib):
    """The folder of a layered library's sources, from the top."""
    return SOURCE_ROOTS.get(lib, f"{lib}/src/{lib}")


def check_file(path, rel, lib, own, rank, faults):
    # Where a library's top folder is checked too, an include without a
    # folder names the top (".").
    folders = r'(?:(.+)/)?' if lib in SOURCE_ROOTS else r'(.+)/'
    include = re.compile(r'^\s*#\s*include\s*[<"]' + re.escape(lib) + r'/' + folders + r'[^/]+\.(?:hpp|h)[>"]')
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            match = include.match(line)
            if not match:
                continue
            target = match.group(1) or "."
            if target not in rank:
                faults.append(f"{rel}:{number}: includes unknown folder '{lib}/{target}'")
                continue
            if target == own:
                continue
            own_level, own_group = rank[own]
            level, _ = rank[target]
            if level > own_level:
                faults.append(f"{rel}:{number}: '{lib}/{own}' includes '{lib}/{target}', which is above it")
            elif level == own_level and target in own_group:
                faults.append(f"{rel}:{number}: '{lib}/{own}' includes its sibling '{lib}/{target}'")


def check_library(top, lib, layers, faults):
    rank = ranks(layers)
    src = os.path.join(top, source_root(lib))
    if not os.path.isdir(src):
        faults.append(f"{lib}: no folder {os.path.relpath(src, top)}")
        return
    for folder, _, files in os.walk(src):
        own = os.path.relpath(folder, src).replace(os.sep, "/")
        for name in sorted(files):
            if not name.endswith((".hpp", ".cpp", ".h")):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, top)
            if own not in rank:
                faults.append(f"{rel}: folder '{own}' is not a known capability folder of {lib}")
                continue
            check_file(path, rel, lib, own, rank, faults)


def check_flat_library(top, lib, layers, faults):
    rank = ranks(layers)
    root = os.path.join(top, lib)
    if not os.path.isdir(root):
        faults.append(f"{lib}: no folder {lib}")
        return
    include = re.compile(r'^\s*#\s*include\s*[<"]([^/<>"]+)/[^<>"]+\.(?:hpp|h)[>"]')
    for entry in sorted(os.listdir(root)):
        folder = os.path.join(root, entry)
        if not os.path.isdir(folder) or entry in FLAT_UNCHECKED:
            continue
        for sub, _, files in os.walk(folder):
            for name in sorted(files):
                if not name.endswith((".hpp", ".cpp", ".h")):
                    continue
                path = os.path.join(sub, name)
                rel = os.path.relpath(path, top)
                if entry not in rank:
                    faults.append(f"{rel}: folder '{entry}' is not a known capability folder of {lib}")
                    continue
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        match = include.match(line)
                        if not match or match.group(1) not in rank or match.group(1) == entry:
                            continue
                        if rank[match.group(1)][0] > rank[entry][0]:
                            faults.append(f"{rel}:{number}: '{lib}/{entry}' includes '{lib}/{match.group(1)}', "
                                          "which is above it")


def is_build_folder(path, name):
    return name.startswith(".") or os.path.exists(os.path.join(path, "CMakeCache.txt"))


def check_restricted(top, faults):
    patterns = {prefix: re.compile(r'^\s*#\s*include\s*[<"]' + re.escape(prefix) + r'/') for prefix in RESTRICTED_INCLUDES}
    for folder, dirs, files in os.walk(top):
        dirs[:] = sorted(d for d in dirs if not is_build_folder(os.path.join(folder, d), d))
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, top).replace(os.sep, "/")
            for prefix, pattern in patterns.items():
                if any(rel.startswith(allowed) for allowed in RESTRICTED_INCLUDES[prefix]):
                    continue
                # Inside the library's own sources the layering reports it.
                lib = prefix.split("/")[0]
                if rel.startswith(f"{lib}/src/{lib}/"):
                    continue
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        if pattern.match(line):
                            faults.append(f"{rel}:{number}: includes '{prefix}', which only "
                                          f"{', '.join(RESTRICTED_INCLUDES[prefix])} may include")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--top", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    args = parser.parse_args(argv)
    faults = []
    for lib, layers in LAYERS.items():
        check_library(args.top, lib, layers, faults)
    for lib, layers in FLAT_LAYERS.items():
        check_flat_library(args.top, lib, layers, faults)
    check_restricted(args.top, faults)
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) break the libraries' layering", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
