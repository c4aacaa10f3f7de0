#!/usr/bin/env python3
"""Tests of scripts/check-layers.py over small fixture trees.

For every library with capability folders, a tree is written with one file in
each folder that includes only what its layer may see; that tree must pass.
Then a single upward include (lowest folder including the highest), a
sideways include (between siblings of one level, where the library has
such a level) and a folder missing from the list are planted one at a time:
each must fail and name the file and line of the fault.
"""
import importlib.util
import io
import os
import tempfile
import unittest
from contextlib import redirect_stdout, redirect_stderr

HERE = os.path.dirname(os.path.abspath(__file__))
SPEC = importlib.util.spec_from_file_location("check_layers", os.path.join(HERE, "..", "check-layers.py"))
check_layers = importlib.util.module_from_spec(SPEC)
SPEC.loader.exec_module(check_layers)


def folders(layers):
    out = []
    for entry in layers:
        out.extend(entry if isinstance(entry, tuple) else (entry,))
    return out


def write(top, rel, text):
    path = os.path.join(top, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def header(lib, folder, name="Low.hpp"):
    """The include path of a header in one folder of a layered library."""
    return f"{lib}/{name}" if folder == "." else f"{lib}/{folder}/{name}"


def source(lib, folder, name):
    """A file's path from the top in one folder of a layered library."""
    return os.path.normpath(f"{check_layers.source_root(lib)}/{folder}/{name}")


def clean_tree(top):
    """One header per folder of every library, each including the header of
    the folder just below its level (a legal downward include)."""
    for lib, layers in check_layers.FLAT_LAYERS.items():
        previous = None
        for folder in layers:
            text = "#pragma once\n" + (f"#include <{previous}/Low.hpp>\n" if previous else "")
            write(top, f"{lib}/{folder}/Low.hpp", text)
            previous = folder
    for lib, layers in check_layers.LAYERS.items():
        previous = None
        for entry in layers:
            group = entry if isinstance(entry, tuple) else (entry,)
            for folder in group:
                text = "#pragma once\n"
                if previous:
                    text += f"#include <{header(lib, previous)}>\n"
                write(top, source(lib, folder, "Low.hpp"), text)
            previous = group[0]


def run(top):
    out = io.StringIO()
    with redirect_stdout(out), redirect_stderr(io.StringIO()):
        rc = check_layers.main(["--top", top])
    return rc, out.getvalue()


class CheckLayersTest(unittest.TestCase):
    def test_clean_fixture_and_real_tree_pass(self):
        with tempfile.TemporaryDirectory() as top:
            clean_tree(top)
            self.assertEqual(run(top), (0, ""))
        rc, out = run(os.path.join(HERE, "..", ".."))
        self.assertEqual(rc, 0, out)

    def test_flat_library_upward_include_and_unknown_folder_fail(self):
        for lib, layers in check_layers.FLAT_LAYERS.items():
            with self.subTest(lib=lib), tempfile.TemporaryDirectory() as top:
                clean_tree(top)
                low, high = layers[0], layers[-1]
                write(top, f"{lib}/tests/{low}/AnyTest.cpp", f"#include <{high}/Low.hpp>\n")
                self.assertEqual(run(top), (0, ""))
                rel = f"{lib}/{low}/Planted.cpp"
                write(top, rel, f"#include <{low}/Low.hpp>\n#include <{high}/Low.hpp>\n")
                write(top, f"{lib}/stray/Stray.hpp", "#pragma once\n")
                rc, out = run(top)
                self.assertEqual(rc, 1)
                self.assertEqual(sorted(out.strip().splitlines()),
                                 sorted([f"{rel}:2: '{lib}/{low}' includes '{lib}/{high}', which is above it",
                                         f"{lib}/stray/Stray.hpp: folder 'stray' is not a known capability "
                                         f"folder of {lib}"]))

    def test_upward_include_fails_with_file_and_line(self):
        for lib, layers in check_layers.LAYERS.items():
            if len(folders(layers)) < 2:
                continue  # one folder: nothing lies above another
            with self.subTest(lib=lib), tempfile.TemporaryDirectory() as top:
                clean_tree(top)
                low, high = folders(layers)[0], folders(layers)[-1]
                # A library's top folder is listed as ".".
                rel = source(lib, low, "Planted.cpp")
                write(top, rel, f"#include <{header(lib, low)}>\n\n#include <{header(lib, high)}>\n")
                rc, out = run(top)
                self.assertEqual(rc, 1)
                self.assertEqual(out.strip().splitlines(),
                                 [f"{rel}:3: '{lib}/{low}' includes '{lib}/{high}', which is above it"])

    def test_sideways_include_between_siblings_fails(self):
        planted = 0
        for lib, layers in check_layers.LAYERS.items():
            for entry in layers:
                if not isinstance(entry, tuple):
                    continue
                with self.subTest(lib=lib, level=entry), tempfile.TemporaryDirectory() as top:
                    clean_tree(top)
                    a, b = entry[0], entry[1]
                    rel = source(lib, a, "Planted.hpp")
                    write(top, rel, f'#pragma once\n#include "{header(lib, b)}"\n')
                    rc, out = run(top)
                    self.assertEqual(rc, 1)
                    self.assertEqual(out.strip().splitlines(),
                                     [f"{rel}:2: '{lib}/{a}' includes its sibling '{lib}/{b}'"])
                    planted += 1
        if planted == 0:
            # No library has a level of siblings: a sideways include is then
            # always upward from one side, which the test above covers.
            self.skipTest("no sibling folders in LAYERS")

    def test_top_folder_of_a_rooted_library_is_checked(self):
        # A library outside <Lib>/src/<Lib>/ whose top folder ranks highest: a
        # header at the top included from a folder below it is upward.
        lib = next(iter(check_layers.SOURCE_ROOTS))
        saved = dict(check_layers.LAYERS)
        check_layers.LAYERS.clear()
        check_layers.LAYERS[lib] = ["low", ("side", "other"), "."]
        try:
            with tempfile.TemporaryDirectory() as top:
                write(top, source(lib, ".", "Top.hpp"), f"#pragma once\n#include <{lib}/low/Low.hpp>\n")
                write(top, source(lib, "low", "Low.hpp"), "#pragma once\n")
                write(top, source(lib, "side", "Side.hpp"), f"#pragma once\n#include <{lib}/low/Low.hpp>\n")
                write(top, source(lib, "other", "Other.hpp"), "#pragma once\n")
                self.assertEqual(run(top), (0, ""))
                planted = [source(lib, "low", "Up.cpp"), source(lib, "side", "Up.cpp")]
                for rel in planted:
                    write(top, rel, f'#include "{lib}/Top.hpp"\n')
                write(top, source(lib, "side", "Sideways.cpp"), f"#include <{lib}/other/Other.hpp>\n")
                rc, out = run(top)
                self.assertEqual(rc, 1)
                self.assertEqual(sorted(out.strip().splitlines()), sorted([
                    f"{planted[0]}:1: '{lib}/low' includes '{lib}/.', which is above it",
                    f"{planted[1]}:1: '{lib}/side' includes '{lib}/.', which is above it",
                    f"{source(lib, 'side', 'Sideways.cpp')}:1: '{lib}/side' includes its sibling '{lib}/other'"]))
        finally:
            check_layers.LAYERS.clear()
            check_layers.LAYERS.update(saved)

    def test_gl_headers_only_from_the_gl_folders(self):
        with tempfile.TemporaryDirectory() as top:
            clean_tree(top)
            include = "#include <Glimra/gl/Low.hpp>\n"
            for allowed in ("Glimra/tests/gl/DriverTest.cpp", "Glimra/bench/gl/FlushBench.cpp",
                            "Glimra/src/Glimra/gl/Other.cpp"):
                write(top, allowed, include)
            self.assertEqual(run(top), (0, ""))
            planted = ["Glimra/tests/render/RenderTest.cpp", "Glimra/bench/ImageBench.cpp",
                       "tessary/tessary-server/server-core/Uses.cpp", "Glimra/tests/glx/Near.cpp"]
            for rel in planted:
                write(top, rel, "// uses the driver\n" + include)
            # An include of a folder whose name only starts alike is no fault.
            write(top, "Fabrel/src/Fabrel/items/Like.cpp", "#include <Glimra/glyph/Cache.hpp>\n")
            rc, out = run(top)
            self.assertEqual(rc, 1)
            allowed = "Glimra/src/Glimra/gl/, Glimra/tests/gl/, Glimra/bench/gl/"
            self.assertEqual(sorted(out.strip().splitlines()),
                             sorted(f"{rel}:2: includes 'Glimra/gl', which only {allowed} may include"
                                    for rel in planted))

    def test_unknown_folders_fail(self):
        lib, layers = next(iter(check_layers.LAYERS.items()))
        with tempfile.TemporaryDirectory() as top:
            clean_tree(top)
            low = folders(layers)[0]
            write(top, f"{lib}/src/{lib}/stray/Thing.hpp", "#pragma once\n")
            write(top, f"{lib}/src/{lib}/{low}/Uses.cpp", f"#include <{lib}/nowhere/Thing.hpp>\n")
            rc, out = run(top)
            self.assertEqual(rc, 1)
            self.assertIn(f"{lib}/src/{lib}/stray/Thing.hpp: folder 'stray' is not a known capability folder of {lib}", out)
            self.assertIn(f"{lib}/src/{lib}/{low}/Uses.cpp:1: includes unknown folder '{lib}/nowhere'", out)


if __name__ == "__main__":
    unittest.main()
