#!/usr/bin/env python3
"""Tests of lint_includes.py: which includes it refuses.

Usage: python3 scripts/lint_includes_test.py   (scripts/lint runs it)
"""
import os
import sys
import tempfile
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lint_includes  # noqa: E402

# A small table: a split folder ("peer") whose root package sits below one of
# its subfolders and above another.
LAYERS = {"base": 0, "mid": 1, "peer": 2, "app": 4, "testing": 4}
PACKAGES = {"peer/media": 3, "peer/media/low": 1}

# (case, the including file under src/, its include, refused)
CASES = [
    ("down a layer", "mid/a/x.cpp", "base/y.h", False),
    ("across a layer", "mid/a/x.cpp", "mid/b/y.h", False),
    ("up a layer", "base/x.cpp", "mid/a/y.h", True),
    ("a split root into its higher subfolder", "peer/x.cpp", "peer/media/y.h", True),
    ("a higher subfolder into its root", "peer/media/x.cpp", "peer/y.h", False),
    ("a subfolder without an entry takes its root's level", "peer/other/x.cpp", "peer/y.h", False),
    ("... and may not reach the higher subfolder", "peer/other/x.cpp", "peer/media/y.h", True),
    ("the longest entry wins: a nested package below its parent", "mid/a/x.cpp",
     "peer/media/low/y.h", False),
    ("... and may not include its parent", "peer/media/low/x.cpp", "peer/media/y.h", True),
    ("into a lower layer from the top", "app/x.cpp", "peer/media/y.h", False),
    ("a file beside this one", "base/x.cpp", "y.h", False),
    ("a header that is not ours", "base/x.cpp", "gtest/gtest.h", False),
    ("test support from a library file", "app/x.cpp", "testing/wait.h", True),
    ("test support from a test", "base/x_test.cpp", "testing/wait.h", False),
    ("a package's testing folder from a test", "mid/a/x_test.cpp", "mid/b/testing/rig.h", False),
]


def run_check(table_layers, table_packages, rel, include):
    with tempfile.TemporaryDirectory() as root, \
            mock.patch.object(lint_includes, "LAYERS", table_layers), \
            mock.patch.object(lint_includes, "PACKAGES", table_packages):
        path = os.path.join(root, "src", rel)
        os.makedirs(os.path.dirname(path))
        with open(path, "w", encoding="utf-8") as f:
            f.write(f'#include <vector>\n\n#include "{include}"\n')
        return lint_includes.check(root, [path])


class LintIncludesTest(unittest.TestCase):
    def test_cases(self):
        for name, rel, include, refused in CASES:
            with self.subTest(name):
                problems = run_check(LAYERS, PACKAGES, rel, include)
                if refused:
                    self.assertEqual(len(problems), 1, problems)
                    self.assertIn(f'src/{rel}:3: #include "{include}"', problems[0])
                else:
                    self.assertEqual(problems, [])

    def test_message_names_both_entries(self):
        problems = run_check(LAYERS, PACKAGES, "peer/x.cpp", "peer/media/y.h")
        self.assertRegex(problems[0], r"peer \(level 2\) may not include peer/media \(level 3\)")

    def test_unknown_folder(self):
        problems = run_check(LAYERS, PACKAGES, "nowhere/x.cpp", "base/y.h")
        self.assertEqual(len(problems), 1, problems)
        self.assertIn("src/nowhere has no layer", problems[0])

    def test_project_table_refuses_every_upward_pair(self):
        # Every entry of the project's own table, including into it from an
        # entry one level lower, is refused; so no override is shadowed.
        entries = dict(lint_includes.LAYERS)
        entries.update(lint_includes.PACKAGES)
        for low, low_level in entries.items():
            for high, high_level in entries.items():
                if high_level <= low_level or high == "testing" or low == "testing":
                    continue
                with self.subTest(f"{low} -> {high}"):
                    problems = run_check(lint_includes.LAYERS, lint_includes.PACKAGES,
                                         f"{low}/zz_lint_probe/x.cpp", f"{high}/y.h")
                    # A probe inside `low` may fall under a deeper entry of
                    # its own; only a probe that stays at low_level counts.
                    if lint_includes.level_of(f"{low}/zz_lint_probe/x.cpp") == low_level:
                        self.assertEqual(len(problems), 1, problems)


if __name__ == "__main__":
    unittest.main()
