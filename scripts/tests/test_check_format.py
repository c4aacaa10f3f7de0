#!/usr/bin/env python3
"""Tests of scripts/check-format.py over a small fixture tree with the
project's .clang-format: a file in the project's style passes; a planted
misformatted line fails and is named by file and line."""
import importlib.util
import io
import os
import shutil
import tempfile
import unittest
from contextlib import redirect_stdout, redirect_stderr

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.normpath(os.path.join(HERE, "..", ".."))
SPEC = importlib.util.spec_from_file_location("check_format", os.path.join(HERE, "..", "check-format.py"))
check_format = importlib.util.module_from_spec(SPEC)
SPEC.loader.exec_module(check_format)

FORMATTED = """\
#include <Lib/thing/Thing.hpp>

namespace Lib
{
  int Thing::count(const QList<int>& values) const
  {
    int n = 0;
    for (int value : values)
    {
      if (value > 0)
        ++n;
    }
    return n;
  }
}
"""


def run(top, files):
    out = io.StringIO()
    with redirect_stdout(out), redirect_stderr(io.StringIO()):
        rc = check_format.main(["--top", top] + files)
    return rc, out.getvalue()


class CheckFormatTest(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.top)
        shutil.copy(os.path.join(TOP, ".clang-format"), self.top)
        os.makedirs(os.path.join(self.top, "Lib"))
        self.rel = "Lib/Thing.cpp"

    def write(self, text):
        with open(os.path.join(self.top, self.rel), "w") as f:
            f.write(text)

    def test_file_in_the_project_style_passes(self):
        self.write(FORMATTED)
        self.assertEqual(run(self.top, [self.rel]), (0, ""))

    def test_planted_misformatted_lines_fail_with_file_and_line(self):
        cases = [
            ("statement brace on the same line", "    for (int value : values)\n    {\n", "    for (int value : values) {\n", 8),
            ("two statements on one line", "    int n = 0;\n", "    int n = 0; int m = 1;\n", 7),
            ("include order", "#include <Lib/thing/Thing.hpp>\n", "#include <Lib/thing/Thing.hpp>\n#include <Lib/base/A.hpp>\n", 1),
        ]
        for name, old, new, line in cases:
            with self.subTest(name):
                self.assertIn(old, FORMATTED)
                self.write(FORMATTED.replace(old, new, 1))
                rc, out = run(self.top, [self.rel])
                self.assertEqual(rc, 1)
                self.assertIn(f"{self.rel}:{line}: not formatted", out)


if __name__ == "__main__":
    unittest.main()
