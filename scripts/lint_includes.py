#!/usr/bin/env python3
"""Checks that includes under src/ point only down (or across) the layers.

Usage: lint_includes.py <project root> [files...]   (default: every C++ file under src/)

Prints one line per offending include (file:line: the include, and why) and
exits 1 when there is any.
"""
import os
import re
import sys

# Layers, lowest first. A file may include its own layer and any lower one.
LAYERS = {
    "core": 0,
    "foundation": 1,
    "platform": 1,
    "rtc": 1,
    "identity": 2,
    "video": 3,
    # The channel contracts of the peer session and the services.
    "channels": 4,
    "services": 5,
    # The peer: the root package (peer, dispatch, post-quantum gate) with
    # hostauth, diagnostics, icepolicy, mediaregistry, secureswitch and
    # fastmode (whose fast-path state and requests the peer owns).
    "webrtc": 6,
    "session": 8,
    "signaling": 9,
    "hostui": 10,
    "desktop": 11,
    # Test support for the tests of every layer; see TEST_ONLY.
    "testing": 10,
}

# Package folders whose level differs from their top folder's: the media of
# a peer, above the peer it runs on.
PACKAGES = {
    "webrtc/capturesource": 7,
    "webrtc/codec": 7,
    "webrtc/monitors": 7,
    "webrtc/quality": 7,
    "webrtc/stream": 7,
}

# Test-support code: only tests, fuzz targets and other test support may
# include it (src/testing, and a package's own testing/ folder).
TEST_ONLY = re.compile(r"^testing/|/testing/")

# Files that are tests or test support themselves.
TEST_FILE = re.compile(r"(^|/|_)(test|tests|testing|testchild|fuzz|oracle)(_|/|\.|$)")

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE = re.compile(r"\.(cpp|cc|cxx|h|hpp|hxx|inc)$")


def placed(path):
    """(the table entry that places a path relative to src/, its level), or
    (None, None) for an unknown folder. The longest PACKAGES entry wins."""
    best = None
    for package in PACKAGES:
        if path == package or path.startswith(package + "/"):
            if best is None or len(package) > len(best):
                best = package
    if best is not None:
        return best, PACKAGES[best]
    top = path.split("/", 1)[0]
    if top in LAYERS:
        return top, LAYERS[top]
    return None, None


def level_of(path):
    """The level of a path relative to src/, or None for an unknown folder."""
    return placed(path)[1]


def check(root, files):
    problems = []
    src = os.path.join(root, "src")
    for file in files:
        rel = os.path.relpath(os.path.abspath(file), src).replace(os.sep, "/")
        if rel.startswith("..") or not SOURCE.search(rel):
            continue
        own_entry, own = placed(rel)
        if own is None:
            top = rel.split("/", 1)[0]
            problems.append(f"src/{rel}: folder src/{top} has no layer in scripts/lint_includes.py")
            continue
        is_test = bool(TEST_FILE.search(rel))
        with open(file, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = m.group(1)
                if "/" not in target:
                    continue  # a file beside this one
                target_entry, target_level = placed(target)
                if target_level is None:
                    continue  # not one of ours (a generated or system header)
                where = f"src/{rel}:{number}: #include \"{target}\""
                if TEST_ONLY.search(target):
                    if not is_test:
                        problems.append(f"{where}: test support outside a test")
                elif target_level > own:
                    problems.append(
                        f"{where}: {own_entry} (level {own}) may not include "
                        f"{target_entry} (level {target_level})")
    return problems


def main():
    root = sys.argv[1]
    files = sys.argv[2:]
    if not files:
        for dirpath, _, names in os.walk(os.path.join(root, "src")):
            files += [os.path.join(dirpath, n) for n in sorted(names)]
    problems = check(root, files)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
