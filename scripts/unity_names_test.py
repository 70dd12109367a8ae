#!/usr/bin/env python3
"""Tests of unity_names.py: which pairs of files it reports.

Usage: python3 scripts/unity_names_test.py   (scripts/lint runs it)
"""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import unity_names  # noqa: E402

# (case, first file, second file, the name reported or None)
CASES = [
    ("anonymous functions of one name, other parameters",
     "namespace qv {\nnamespace {\nint Lower(int c) { return c; }\n}  // namespace\n}\n",
     "namespace qv {\nnamespace {\nstd::string Lower(std::string_view s) { return {}; }\n}\n}\n",
     "Lower"),
    ("namespace-scope static functions",
     "static void Put(int fd) {}\n",
     "static bool Put(int fd, const char* s) { return true; }\n",
     "Put"),
    ("an anonymous constant and a static one",
     "namespace {\nconstexpr std::size_t kLimit = 64;\n}\n",
     "static const int kLimit{3};\n",
     "kLimit"),
    ("an anonymous class and an anonymous struct",
     "namespace {\nclass Counter {\n public:\n  int n = 0;\n};\n}\n",
     "namespace {\nstruct Counter;\nstruct Counter {};\n}\n",
     "Counter"),
    ("an anonymous function beside the package's own",
     "namespace qv::ice {\nnamespace {\nbool IsIp(const std::string& s) { return s.empty(); }\n}\n}\n",
     "namespace qv::ice {\nbool IsIp(const std::string& host) { return true; }\n}\n",
     "IsIp"),
    ("a function template",
     "namespace {\ntemplate <class T>\nT Clamp(T v) { return v; }\n}\n",
     "namespace {\ntemplate <class T, class U>\nT Clamp(T v, U hi) { return v; }\n}\n",
     "Clamp"),
    ("anonymous names inside unrelated namespaces",
     "namespace qv::a {\nnamespace {\nint Helper() { return 1; }\n}\n}\n",
     "namespace qv::b {\nnamespace {\nint Helper() { return 2; }\n}\n}\n",
     None),
    ("members of two classes",
     "namespace {\nstruct A {\n  void Start() {}\n};\n}\n",
     "namespace {\nstruct B {\n  void Start() {}\n};\n}\n",
     None),
    ("a member defined out of its class",
     "namespace qv {\nvoid Agent::Start() {}\n}\n",
     "namespace qv {\nnamespace {\nvoid Start(int) {}\n}\n}\n",
     None),
    ("locals inside function bodies",
     "namespace {\nvoid F() {\n  static int count = 0;\n}\n}\n",
     "namespace {\nvoid G() {\n  static int count = 1;\n}\n}\n",
     None),
    ("the same alias twice",
     "namespace {\nusing Bytes = std::vector<std::uint8_t>;\n}\n",
     "namespace {\nusing Bytes = std::vector<std::uint8_t>;\n}\n",
     None),
    ("test macros",
     "namespace {\nTEST(Suite, One) { EXPECT_TRUE(true); }\n}\n",
     "namespace {\nTEST(Suite, Two) { EXPECT_TRUE(true); }\n}\n",
     None),
    ("names in comments and strings",
     "// namespace { int Lower(int); }\nconst char* k = \"static int Lower(int)\";\n",
     "namespace {\n/* static */ int Other() { return 0; }\n}\n",
     None),
    ("a macro another file uses",
     "#define CHECKED(x) (x)\nint A() { return CHECKED(1); }\n",
     "int B() { return CHECKED(2); }\n",
     "CHECKED"),
    ("a macro the file takes back",
     "#define CHECKED(x) (x)\nint A() { return CHECKED(1); }\n#undef CHECKED\n",
     "int B() { return CHECKED(2); }\n",
     None),
    ("a macro both files define",
     "#define NO_ENTRY\n#include \"a.h\"\n",
     "#define NO_ENTRY\n#include \"b.h\"\n",
     None),
    ("an initialised array after a class",
     "namespace {\nstruct Row {\n  int a;\n};\nconst Row kRows[] = {{1}, {2}};\n}\n",
     "namespace {\nconstexpr int kRows = 2;\n}\n",
     "kRows"),
]


class UnityNamesTest(unittest.TestCase):
    def test_cases(self):
        for name, first, second, want in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                paths = []
                for i, text in enumerate((first, second)):
                    path = os.path.join(folder, f"f{i}.cpp")
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(text)
                    paths.append(path)
                problems = unity_names.check_group(paths)
                if want is None:
                    self.assertEqual(problems, [])
                else:
                    self.assertEqual(len(problems), 1, problems)
                    self.assertRegex(problems[0], rf"(^|macro ){want}\b")

    def test_groups_split_library_and_tests(self):
        with tempfile.TemporaryDirectory() as folder:
            for f in ("a.cpp", "b.cpp", "main.cpp", "a_test.cpp", "b_test.cpp", "c_fuzz.cc"):
                open(os.path.join(folder, f), "w").close()
            groups = {g: sorted(os.path.basename(p) for p in files)
                      for g, files in unity_names.package_groups(folder)}
            self.assertEqual(groups, {"library": ["a.cpp", "b.cpp"], "tests": ["a_test.cpp", "b_test.cpp"]})


if __name__ == "__main__":
    unittest.main()
