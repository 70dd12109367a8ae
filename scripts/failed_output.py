#!/usr/bin/env python3
"""Prints what each failed unit test said when it failed, from ctest's log.

CI keeps only the end of its output; this puts the assertion that failed
there, before the failed tests are run again and the log is overwritten.
Usage: failed_output.py <build dir>
"""
import re
import sys
from pathlib import Path

MARKERS = re.compile(r"Failure|FAILED|ERROR|AddressSanitizer|runtime error|Expected|Which is|Value of|turnserver")
LINES_PER_TEST = 60


def blocks(log_text):
    """Yields (test name, its output lines) for every test in the log."""
    name, lines = None, []
    for line in log_text.splitlines():
        header = re.match(r"^\d+/\d+ Test: (.+)$", line)
        if header:
            if name:
                yield name, lines
            name, lines = header.group(1), []
        elif name:
            lines.append(line)
    if name:
        yield name, lines


def main():
    temp = Path(sys.argv[1]) / "Testing" / "Temporary"
    failed = {line.split(":", 1)[1].strip() for line in (temp / "LastTestsFailed.log").read_text().splitlines() if ":" in line}
    for name, lines in blocks((temp / "LastTest.log").read_text(errors="replace")):
        if name not in failed:
            continue
        keep = set()
        for i, line in enumerate(lines):
            if MARKERS.search(line):
                keep.update(range(max(0, i - 2), min(len(lines), i + 6)))
        shown = [lines[i] for i in sorted(keep)][:LINES_PER_TEST]
        print(f"-- {name}")
        for line in shown or lines[-LINES_PER_TEST:]:
            print(f"  {line}")


if __name__ == "__main__":
    main()
