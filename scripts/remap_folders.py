#!/usr/bin/env python3
"""Re-maps the package folders of src/ so that every package depends only
downward, and writes the new levels into the include lint.

Usage: scripts/remap_folders.py [--allow-dirty] [--no-format]

Run it on a clean checkout (it refuses uncommitted changes unless
--allow-dirty) and commit what it leaves. It reads the tree as it finds it,
so it can be run again on a newer tree: whatever has already moved is left
alone, and files added since to a moved folder move with it. Steps:

  1. moves (git mv) whole package folders (MOVE_FOLDERS) and pieces of
     packages (MOVE_STEMS: a stem with its header, source, test and fuzz
     files and fuzz seeds), and renames the benchmarks named after a renamed
     package (MOVE_FILES);
  2. rewrites every #include of a moved file (src/, tests/, bench/, tools/);
  3. gives the moved packages of NAMESPACES their new namespace, and
     qualifies every use of their names in the files that include them;
  4. CMake: renamed targets (TARGET_RENAMES), a CMakeLists.txt (and README)
     for each new package, and DEPS/TEST_DEPS where the includes changed:
     a package that now includes a package that received moved files links
     it, and one that included a package only through the files that left it
     no longer links it;
  5. mentions of moved paths and renamed targets in documentation, CMake
     files, scripts and comments;
  6. the level table of scripts/lint_includes.py (LEVELS below);
  7. clang-formats the C++ files it changed, then runs the include lint and
     the unity-name check and prints what they find.

Exits 1 when the lint finds an include that points up (an edge the moves
did not remove: someone added it since; move or change that code and run the
script again), 0 otherwise.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

# ---------------------------------------------------------------------------
# The re-map. Paths are relative to src/.

# Whole package folders: old -> new.
MOVE_FOLDERS = {
    # The pacer, the keyframe limiter and the RTCP readers use only the rtc
    # stack: they are part of it.
    "webrtc/pacing": "rtc/pacing",
}

# Pieces of packages: old stem -> new stem. Each stem moves with whichever
# of STEM_SUFFIXES exist, and fuzz seeds (testdata/fuzz/<name>) of a fuzz
# target among them.
MOVE_STEMS = {
    # The channel contracts that webrtc and services both program against.
    "webrtc/data_channel": "channels/data_channel",
    "webrtc/services": "channels/services",
    "webrtc/fake_data_channel": "channels/fake_data_channel",
    # The H.264 level table (Annex A) that the compression layer checks the
    # encoder's levels against and that video's H.264 vocabulary builds on.
    "video/h264/level": "platform/h264level/level",
    # The dispatcher's start line for a quality request: the peer's, not
    # quality control's.
    "webrtc/quality/request_log": "webrtc/quality_request_log",
}
STEM_SUFFIXES = (".h", ".inc", ".cpp", "_test.cpp", "_fuzz.cc", "_fuzz_test.cpp")

# Other files, relative to the project root: old -> new.
MOVE_FILES = {
    "bench/bench_webrtc_pacing.cpp": "bench/bench_pacing.cpp",
}

# Package (target) names: old -> new. The library is qv_<name>, its tests
# qv_<name>_tests with the CTest prefix "<name>.".
TARGET_RENAMES = {
    "webrtc_pacing": "pacing",
}

# New packages the moves create: folder -> target name, the lines their
# CMakeLists.txt needs before qv_package, other libraries their library and
# tests link, and their README.
NEW_PACKAGES = {
    "channels": {
        "target": "channels",
        "preamble": "",
        "deps": [],
        "test_deps": [],
        "readme": """# channels

The channel contracts the peer session (`src/webrtc`) and the services
(`src/services`) both program against, below both of them: a channel the
host writes control messages to and an accepted data channel
(`data_channel.h`), the seams the peer reaches its neighbours through
(`services.h`: file and command hosts, the clipboard channel, the other
control handlers, `UnavailableServices`), and a recording channel for tests
(`fake_data_channel.h`).

Namespace `qv::webrtc`: these are the peer session's vocabulary, and every
user names them so (see docs/decisions.md, "Folders re-mapped").
""",
    },
    "platform/h264level": {
        "target": "h264level",
        "preamble": """# x264's level table is an independent copy of H.264 Table A-1; the tests
# check ours against it.
find_package(PkgConfig REQUIRED)
pkg_check_modules(X264 REQUIRED IMPORTED_TARGET x264)
""",
        "deps": [],
        "test_deps": ["PkgConfig::X264"],
        "readme": """# h264level

The H.264 levels and profiles of Annex A (`level.h`): level limits,
bitrate factors, sub-profiles. Pure functions over core alone. The
compression layer (`platform/compression`) refuses a profile-level whose
limits the frame size or rate breaks; video's H.264 vocabulary
(`video/h264`: capabilities, SPS, stream checks) and the encoders build on
the same table, so that they never disagree on what a level allows.
""",
    },
}

# Packages that moved whole get the namespace of their new folder: the
# folder (after the move), the old namespace, the new one. Only the moved
# files' own namespace changes; nested namespaces keep their names under
# the new one.
NAMESPACES = [
    ("rtc/pacing", "qv::webrtc", "qv::rtc::pacing"),
    ("platform/h264level", "qv::video", "qv::platform"),
]

# The lint's table (scripts/lint_includes.py, between its BEGIN and END
# LEVELS markers).
LEVELS = '''# Layers, lowest first. A file may include its own layer and any lower one.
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
}'''

# ---------------------------------------------------------------------------

CPP = re.compile(r"\.(cpp|cc|cxx|h|hpp|hxx|inc)$")
TEXT = re.compile(r"(\.(cpp|cc|cxx|h|hpp|hxx|inc|txt|cmake|md|py|sh|mjs|js|json|yml|yaml)|"
                  r"(^|/)(run|test|lint|bench|deps|fuzz|tsan|lib\.sh))$")
INCLUDE = re.compile(r'^(\s*#\s*include\s+")([^"]+)(")', re.M)
TEST_FILE = re.compile(r"(^|/|_)(test|tests|testing|testchild|fuzz|oracle)(_|/|\.|$)")
SELF = "scripts/remap_folders.py"
LINT = "scripts/lint_includes.py"


def log(msg):
    print(f"remap: {msg}")


class Tree:
    """The project's tracked files, read once and written back when changed."""

    def __init__(self, root):
        self.root = root
        self.changed = set()

    def git(self, *args, check=True):
        return subprocess.run(["git", "-C", self.root, *args], check=check,
                              capture_output=True, text=True).stdout

    def files(self):
        out = self.git("ls-files", "-z")
        return sorted(f for f in out.split("\0") if f and os.path.isfile(os.path.join(self.root, f)))

    def read(self, rel):
        with open(os.path.join(self.root, rel), encoding="utf-8", errors="surrogateescape") as f:
            return f.read()

    def write(self, rel, text):
        if self.read(rel) == text:
            return
        with open(os.path.join(self.root, rel), "w", encoding="utf-8", errors="surrogateescape") as f:
            f.write(text)
        self.changed.add(rel)

    def create(self, rel, text):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        self.git("add", rel)
        self.changed.add(rel)

    def exists(self, rel):
        return os.path.exists(os.path.join(self.root, rel))

    def mv(self, old, new):
        os.makedirs(os.path.dirname(os.path.join(self.root, new)), exist_ok=True)
        self.git("mv", old, new)
        log(f"moved {old} -> {new}")


# ---------------------------------------------------------------------------
# Packages and includes.

def packages(tree):
    """{package folder relative to src/: target name} of every qv_package."""
    found = {}
    for f in tree.files():
        if f.startswith("src/") and f.endswith("/CMakeLists.txt"):
            m = re.search(r"\bqv_package\(\s*([A-Za-z0-9_]+)", tree.read(f))
            if m:
                found[f[len("src/"):-len("/CMakeLists.txt")]] = m.group(1)
    return found


def package_of(path, pkgs):
    """The package folder a path relative to src/ belongs to (the deepest
    package folder above it), or None."""
    parts = path.split("/")
    for i in range(len(parts) - 1, 0, -1):
        folder = "/".join(parts[:i])
        if folder in pkgs:
            return folder
    return None


def src_files(tree):
    return [f for f in tree.files() if f.startswith("src/") and CPP.search(f)]


def include_uses(tree, pkgs):
    """{package: {"lib": {file included}, "test": {...}}}: the files of other
    packages (paths relative to src/) that each package's library files and
    test files include."""
    uses = {p: {"lib": set(), "test": set()} for p in pkgs}
    for f in src_files(tree):
        rel = f[len("src/"):]
        own = package_of(rel, pkgs)
        if own is None:
            continue
        kind = "test" if TEST_FILE.search(rel) else "lib"
        for m in INCLUDE.finditer(tree.read(f)):
            target = m.group(2)
            if "/" in target and package_of(target, pkgs) not in (None, own):
                uses[own][kind].add(target)
    return uses


# ---------------------------------------------------------------------------
# Step 1: moves.

def plan_moves(tree):
    """{old path: new path} relative to the project root, for every file that
    moves; folders expand to their tracked files."""
    files = tree.files()
    moves = {}
    for old, new in MOVE_FOLDERS.items():
        prefix = f"src/{old}/"
        for f in files:
            if f.startswith(prefix):
                moves[f] = f"src/{new}/" + f[len(prefix):]
    for old, new in MOVE_STEMS.items():
        for suffix in STEM_SUFFIXES:
            if f"src/{old}{suffix}" in files:
                moves[f"src/{old}{suffix}"] = f"src/{new}{suffix}"
        if f"src/{old}_fuzz.cc" in files:
            old_dir, old_name = os.path.split(f"src/{old}")
            new_dir, new_name = os.path.split(f"src/{new}")
            seeds = f"{old_dir}/testdata/fuzz/{old_name}/"
            for f in files:
                if f.startswith(seeds):
                    moves[f] = f"{new_dir}/testdata/fuzz/{new_name}/" + f[len(seeds):]
    for old, new in MOVE_FILES.items():
        if old in files:
            moves[old] = new
    for old, new in moves.items():
        if tree.exists(new):
            sys.exit(f"remap: {new} exists already; {old} cannot move there")
    return moves


def do_moves(tree, moves):
    folders = {f"src/{o}": f"src/{n}" for o, n in MOVE_FOLDERS.items()}
    for old, new in folders.items():
        # A folder moves whole (untracked files and all) when its target is
        # free; files added since an earlier run move one by one below.
        if tree.exists(old) and not tree.exists(new):
            tree.mv(old, new)
    for old, new in moves.items():
        if tree.exists(old):
            tree.mv(old, new)
    for old in folders:
        path = os.path.join(tree.root, old)
        if os.path.isdir(path) and not any(files for _, _, files in os.walk(path)):
            shutil.rmtree(path)


def new_path(path):
    """Where a path relative to src/ is after the re-map (itself when it does
    not move). Works from the table, not from this run's moves, so that an
    include written against the old layout is mended on any later run."""
    for old, new in MOVE_FOLDERS.items():
        if path.startswith(old + "/"):
            return new + path[len(old):]
    for old, new in MOVE_STEMS.items():
        for suffix in STEM_SUFFIXES:
            if path == old + suffix:
                return new + suffix
    return path


def moved_in():
    """{new path relative to src/: the package folder (old layout) it came
    from} for the pieces of MOVE_STEMS."""
    return {new + suffix: old.rsplit("/", 1)[0]
            for old, new in MOVE_STEMS.items() for suffix in STEM_SUFFIXES}


# ---------------------------------------------------------------------------
# Step 2: includes.

def rewrite_includes(tree):
    for f in tree.files():
        if not CPP.search(f) or not f.startswith(("src/", "tests/", "bench/", "tools/")):
            continue
        text = tree.read(f)
        new = INCLUDE.sub(lambda m: m.group(1) + new_path(m.group(2)) + m.group(3), text)
        tree.write(f, new)


# ---------------------------------------------------------------------------
# Step 3: namespaces.

DECL_TYPE = re.compile(r"^(?:template\s*<.*>\s*)?(?:class|struct|union|enum(?:\s+class|\s+struct)?)"
                       r"\s+(?:\[\[[^\]]*\]\]\s*)?([A-Za-z_]\w*)\b(?!\s*::)")
DECL_ALIAS = re.compile(r"^using\s+([A-Za-z_]\w*)\s*=")
DECL_CONST = re.compile(r"^(?:inline\s+)?(?:constexpr|const|extern)\b[^=;({]*?\b([A-Za-z_]\w*)\s*(?:=|\{|\[|;)")
DECL_FUNC = re.compile(r"^(?!return\b|using\b|namespace\b|template\b|typedef\b|friend\b|static_assert\b)"
                       r"[A-Za-z_][\w:<>,\s\*&]*?[\s\*&>]([A-Za-z_]\w*)\s*\(")
KEYWORDS = {"if", "for", "while", "switch", "return", "sizeof", "operator", "decltype",
            "alignof", "noexcept", "static_assert", "requires"}


def top_level_names(text, namespace):
    """Names declared at the top of `namespace` (its own blocks, not nested
    ones) in a file: classes, aliases, constants, functions."""
    names = set()
    stack = []  # the namespaces the line is in, innermost last
    for line in text.splitlines():
        m = re.match(r"^namespace\s+([\w:]*)\s*\{", line)
        if m:
            stack.append(m.group(1))
            continue
        if re.match(r"^\}\s*//\s*namespace", line) and stack:
            stack.pop()
            continue
        if not stack or stack[-1] != namespace:
            continue
        for pattern in (DECL_TYPE, DECL_ALIAS, DECL_CONST, DECL_FUNC):
            m = pattern.match(line)
            if m and m.group(1) not in KEYWORDS:
                names.add(m.group(1))
                break
    return names


def declared_elsewhere(tree, name_set, skip_prefix):
    """The names of name_set that some other file declares at namespace scope
    too (a line at column 0, in any namespace): qualifying those by text
    could pick the wrong entity."""
    found = set()
    for f in tree.files():
        if not CPP.search(f) or f.startswith(skip_prefix) or \
                not f.startswith(("src/", "tests/", "bench/", "tools/")):
            continue
        for line in tree.read(f).splitlines():
            if not line[:1].isalpha() and line[:1] != "_":
                continue
            for pattern in (DECL_TYPE, DECL_ALIAS, DECL_CONST, DECL_FUNC):
                m = pattern.match(line)
                if m:
                    if m.group(1) in name_set:
                        found.add(m.group(1))
                    break
    return found


def code_spans(text):
    """(start, end) of the code in a C++ text: no comments, string or
    character literals, or preprocessor lines."""
    spans = []
    i, n = 0, len(text)
    start = 0
    at_line_start = True
    while i < n:
        c = text[i]
        if at_line_start:
            j = i
            while j < n and text[j] in " \t":
                j += 1
            if j < n and text[j] == "#":
                spans.append((start, i))
                while True:  # the directive and its continuations
                    e = text.find("\n", j)
                    if e == -1:
                        e = n
                        break
                    if text[e - 1] != "\\":
                        break
                    j = e + 1
                i = start = e
                continue
            at_line_start = False
        if c == "\n":
            at_line_start = True
            i += 1
        elif text.startswith("//", i):
            spans.append((start, i))
            e = text.find("\n", i)
            i = start = n if e == -1 else e
        elif text.startswith("/*", i):
            spans.append((start, i))
            e = text.find("*/", i + 2)
            i = start = n if e == -1 else e + 2
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            spans.append((start, i))
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            end = text.find(")" + (m.group(1) if m else "") + '"', i)
            i = start = n if end == -1 else end + len(m.group(1) if m else "") + 2
        elif c == '"' or (c == "'" and not (i > 0 and text[i - 1].isalnum())):
            spans.append((start, i))
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            i = start = j + 1
        else:
            i += 1
    spans.append((start, n))
    return [(a, b) for a, b in spans if b > a]


def short_name(namespace):
    return namespace[len("qv::"):] if namespace.startswith("qv::") else namespace


def qualify_uses(text, names, old_ns, new_ns, in_new_ns, short):
    """The text with every use of `names` in code qualified for new_ns."""
    old_short, new_short = short_name(old_ns), short_name(new_ns)
    if in_new_ns:
        prefix = ""
    elif short:
        prefix = new_short + "::"
    else:
        prefix = new_ns + "::"
    alternatives = "|".join(sorted(map(re.escape, names), key=len, reverse=True))
    qualified = re.compile(r"(?<![\w:])((?:::)?qv::" + re.escape(old_short) + r"::|" +
                           re.escape(old_short) + r"::)(" + alternatives + r")\b")
    bare = re.compile(r"(?<![\w:.~#])(?<!->)(" + alternatives + r")\b(?!\s*::\s*~)")
    using_decl = re.compile(r"\busing\s+(?:::)?(?:qv::)?(?:" + re.escape(old_short) + "|" +
                            re.escape(new_short) + r")::(" + alternatives + r")\s*;")
    declared = set(using_decl.findall(text))
    forward = re.compile(r"^\s*(?:class|struct|enum\s+class)\s+(" + alternatives + r")\s*;", re.M)
    forward_lines = {m.start() for m in forward.finditer(text)}
    if forward_lines:
        log(f"warning: a forward declaration of a moved name stays as it is: "
            f"{', '.join(sorted(set(forward.findall(text))))}")

    def in_forward(pos):
        line_start = text.rfind("\n", 0, pos) + 1
        return line_start in forward_lines

    out = []
    last = 0
    for a, b in code_spans(text):
        out.append(text[last:a])
        segment = text[a:b]

        def fix_qualified(m):
            if in_forward(a + m.start()):
                return m.group(0)
            return ("" if in_new_ns else (new_ns + "::" if m.group(1).lstrip(":").startswith("qv::")
                                          else prefix)) + m.group(2)

        segment = qualified.sub(fix_qualified, segment)
        if prefix:
            pieces = []
            pos = 0
            for m in bare.finditer(segment):
                name = m.group(1)
                before = segment[:m.start()].rstrip()
                if name in declared or in_forward(a + m.start()) or before.endswith("::"):
                    continue
                pieces.append(segment[pos:m.start()])
                pieces.append(prefix + name)
                pos = m.end()
            pieces.append(segment[pos:])
            segment = "".join(pieces)
        out.append(segment)
        last = b
    out.append(text[last:])
    return "".join(out)


def includers(tree, headers):
    """Files (project-relative) that include one of `headers` (src-relative),
    directly or through other headers."""
    graph = {}
    for f in tree.files():
        if not CPP.search(f) or not f.startswith(("src/", "tests/", "bench/", "tools/")):
            continue
        deps = set()
        for m in INCLUDE.finditer(tree.read(f)):
            target = m.group(2)
            if "/" in target and tree.exists("src/" + target):
                deps.add("src/" + target)
            elif tree.exists(os.path.join(os.path.dirname(f), target)):
                deps.add(os.path.normpath(os.path.join(os.path.dirname(f), target)))
        graph[f] = deps
    reached = {"src/" + h for h in headers}
    grew = True
    while grew:
        grew = False
        for f, deps in graph.items():
            if f not in reached and deps & reached:
                reached.add(f)
                grew = True
    return reached - {"src/" + h for h in headers}


def rename_namespaces(tree):
    for folder, old_ns, new_ns in NAMESPACES:
        prefix = f"src/{folder}/"
        own = [f for f in tree.files() if f.startswith(prefix)]
        if not own:
            continue
        # The moved files: their own namespace blocks and mentions.
        names = set()
        for f in own:
            text = tree.read(f)
            if CPP.search(f) and not TEST_FILE.search(f):
                names |= top_level_names(text, old_ns) | top_level_names(text, new_ns)
            text = re.sub(r"\b" + re.escape(old_ns) + r"\b(?!::\w)", new_ns, text)
            text = re.sub(r"\b" + re.escape(old_ns) + r"::", new_ns + "::", text)
            tree.write(f, text)
        names.discard("")
        if not names:
            continue
        ambiguous = declared_elsewhere(tree, names, prefix)
        if ambiguous:
            log(f"{folder}: names declared elsewhere too, left unqualified: {', '.join(sorted(ambiguous))}")
        names -= ambiguous
        headers = [f[len("src/"):] for f in own if re.search(r"\.(h|hpp|inc)$", f)]
        for f in sorted(includers(tree, headers)):
            if f.startswith(prefix):
                continue
            text = tree.read(f)
            in_new_ns = bool(re.search(r"^namespace\s+" + re.escape(new_ns) + r"\s*\{", text, re.M))
            short = bool(re.search(r"^namespace\s+qv\b", text, re.M))
            tree.write(f, qualify_uses(text, names, old_ns, new_ns, in_new_ns, short))
        log(f"{folder}: namespace {old_ns} -> {new_ns} ({len(names)} names qualified where used)")


# ---------------------------------------------------------------------------
# Step 4: CMake.

CALL = re.compile(r"\bqv_package\(")


def package_call(text):
    """(start, end) of the qv_package(...) call's arguments, or None."""
    m = CALL.search(text)
    if not m:
        return None
    depth, i = 1, m.end()
    while depth:
        if text[i] == "(":
            depth += 1
        elif text[i] == ")":
            depth -= 1
        i += 1
    return m.end(), i - 1


def call_sections(args):
    """{"name": str, "DEPS": [..], "TEST_DEPS": [..]} of qv_package's arguments."""
    tokens = args.split()
    out = {"name": tokens[0], "DEPS": [], "TEST_DEPS": []}
    section = None
    for t in tokens[1:]:
        if t in ("DEPS", "TEST_DEPS"):
            section = t
        elif section:
            out[section].append(t)
    return out


def edit_call(args, remove=(), add_deps=(), add_test_deps=()):
    """qv_package's arguments with targets removed and added; line breaks and
    the other targets stay as they were."""
    for target in remove:
        args = re.sub(r"[ \t]*(?<![\w:$-])" + re.escape(target) + r"(?![\w:-])", "", args)
    args = re.sub(r"\n[ \t]*(?=\n)", "", args)  # a line the removals emptied
    args = re.sub(r"[ \t]*\bTEST_DEPS\b(?=\s*$)", "", args)  # an emptied section
    args = re.sub(r"[ \t]*\bDEPS\b(?=\s*(?:TEST_DEPS\b|$))", "", args)

    def insert(args, at, text):
        """text inserted after the last target before `at`."""
        body = args[:at].rstrip()
        return body + text + args[len(body):]

    if add_deps:
        text = " " + " ".join(add_deps)
        m = re.search(r"\bDEPS\b", args)
        if m:
            nxt = re.search(r"\bTEST_DEPS\b", args)
            args = insert(args, nxt.start() if nxt else len(args), text)
        else:
            name = re.match(r"\s*\S+", args)
            args = args[:name.end()] + " DEPS" + text + args[name.end():]
    if add_test_deps:
        text = " " + " ".join(add_test_deps)
        if not re.search(r"\bTEST_DEPS\b", args):
            text = " TEST_DEPS" + text
        args = insert(args, len(args), text)
    return args


def update_cmake(tree):
    # New packages get their CMakeLists.txt and README.
    for folder, spec in NEW_PACKAGES.items():
        lists = f"src/{folder}/CMakeLists.txt"
        if not tree.exists(f"src/{folder}") or tree.exists(lists):
            continue
        tree.create(lists, f"{spec['preamble']}qv_package({spec['target']})\n")
        if not tree.exists(f"src/{folder}/README.md"):
            tree.create(f"src/{folder}/README.md", spec["readme"])
        log(f"new package src/{folder} (qv_{spec['target']})")
    pkgs = packages(tree)
    target_of = {p: "qv_" + TARGET_RENAMES.get(t, t) for p, t in pkgs.items()}
    uses = include_uses(tree, pkgs)
    came_from = moved_in()  # new path -> the package folder it left
    for p in sorted(pkgs):
        lists = f"src/{p}/CMakeLists.txt"
        text = tree.read(lists)
        span = package_call(text)
        if not span:
            continue
        args = text[span[0]:span[1]]
        sections = call_sections(args)
        listed = {"qv_" + TARGET_RENAMES.get(t[3:], t[3:]) if t.startswith("qv_") else t
                  for t in sections["DEPS"] + sections["TEST_DEPS"]}
        lib = {package_of(x, pkgs) for x in uses[p]["lib"]}
        test = {package_of(x, pkgs) for x in uses[p]["test"]} - lib
        remove, add_deps, add_test_deps = [], [], []
        if p in NEW_PACKAGES:
            # Its own dependencies, from what its files include.
            spec = NEW_PACKAGES[p]
            add_deps = sorted({target_of[q] for q in lib} | {"qv_core"}) + spec["deps"]
            add_test_deps = sorted({target_of[q] for q in test}) + spec["test_deps"]
            add_deps = [t for t in add_deps if t not in listed]
            add_test_deps = [t for t in add_test_deps if t not in listed and t not in add_deps]
        else:
            used = uses[p]["lib"] | uses[p]["test"]
            # A package that received moved files and that this one now
            # includes them from.
            for dst in sorted({package_of(x, pkgs) for x in used if x in came_from}):
                if dst == p or target_of[dst] in listed:
                    continue
                if any(x in came_from and package_of(x, pkgs) == dst for x in uses[p]["lib"]):
                    add_deps.append(target_of[dst])
                else:
                    add_test_deps.append(target_of[dst])
            # A package that files left, which this one included only
            # through them (or which they left for this one).
            received = {x for x in came_from
                        if package_of(x, pkgs) == p and tree.exists("src/" + x)}
            for src_pkg in sorted({came_from[x] for x in (used & set(came_from)) | received}):
                t = target_of.get(src_pkg)
                if t and t in listed and src_pkg != p and \
                        not any(package_of(x, pkgs) == src_pkg for x in used):
                    remove.append(t)
        if remove or add_deps or add_test_deps:
            new_args = edit_call(args, remove, add_deps, add_test_deps)
            tree.write(lists, text[:span[0]] + new_args + text[span[1]:])
            log(f"{lists}: " + ", ".join(
                [f"-{t}" for t in remove] + [f"+{t}" for t in add_deps] +
                [f"+{t} (tests)" for t in add_test_deps]))


# ---------------------------------------------------------------------------
# Step 5: mentions.

def mention_rules():
    rules = []
    for old, new in TARGET_RENAMES.items():
        rules.append((re.compile(r"\bqv_" + re.escape(old) + r"(?![A-Za-z0-9])"), "qv_" + new))
        rules.append((re.compile(r"(?<![\w])" + re.escape(old) + r"(?![A-Za-z0-9])"), new))
    for old, new in MOVE_FILES.items():
        old_name = os.path.splitext(os.path.basename(old))[0]
        new_name = os.path.splitext(os.path.basename(new))[0]
        rules.append((re.compile(r"(?<![\w])" + re.escape(old_name) + r"(?![A-Za-z0-9_])"), new_name))
    for old, new in MOVE_FOLDERS.items():
        rules.append((re.compile(r"(?<![\w.-])" + re.escape(old) + r"(?![\w-])"), new))
    for old, new in MOVE_STEMS.items():
        rules.append((re.compile(r"(?<![\w.-])" + re.escape(old) + r"(?=\.|_test\b|_fuzz\b)"), new))
    return rules


def rewrite_mentions(tree):
    rules = mention_rules()
    for f in tree.files():
        if f in (SELF, LINT) or "/testdata/" in f or not TEXT.search(f):
            continue
        text = tree.read(f)
        if "\0" in text:
            continue
        new = text
        for pattern, replacement in rules:
            if CPP.search(f):
                # In C++ only comments and string-free code: never an
                # #include (step 2 did those) and never a name in code.
                new = rewrite_comments(new, pattern, replacement)
            else:
                new = pattern.sub(replacement, new)
        tree.write(f, new)


def rewrite_comments(text, pattern, replacement):
    out, pos = [], 0
    for a, b in code_spans(text):
        gap = text[pos:a]
        out.append(pattern.sub(replacement, gap) if not gap.lstrip().startswith("#") else gap)
        out.append(text[a:b])
        pos = b
    tail = text[pos:]
    out.append(pattern.sub(replacement, tail) if not tail.lstrip().startswith("#") else tail)
    return "".join(out)


# ---------------------------------------------------------------------------
# Step 6: the lint table.

def write_levels(tree):
    text = tree.read(LINT)
    m = re.search(r"(# BEGIN LEVELS\n)(.*?)(\n# END LEVELS)", text, re.S)
    if not m:
        sys.exit(f"remap: {LINT} has no BEGIN LEVELS / END LEVELS block")
    old_tops = set(re.findall(r'^\s+"([a-z0-9_]+)":', m.group(2).split("PACKAGES")[0], re.M))
    new_tops = set(re.findall(r'^\s+"([a-z0-9_]+)":', LEVELS.split("PACKAGES")[0], re.M))
    for top in sorted(old_tops - new_tops):
        log(f"warning: the lint's table had a layer for src/{top}, which the new table lacks")
    tree.write(LINT, text[:m.start(2)] + LEVELS + text[m.end(2):])


# ---------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--allow-dirty", action="store_true",
                        help="run on a checkout with uncommitted changes")
    parser.add_argument("--no-format", action="store_true", help="skip clang-format")
    opts = parser.parse_args()
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    tree = Tree(root)
    if not opts.allow_dirty and tree.git("status", "--porcelain", "--untracked-files=no").strip():
        sys.exit("remap: the checkout has uncommitted changes (commit them, or --allow-dirty)")

    moves = plan_moves(tree)
    do_moves(tree, moves)
    rewrite_includes(tree)
    rename_namespaces(tree)
    update_cmake(tree)
    rewrite_mentions(tree)
    write_levels(tree)

    changed_cpp = sorted(f for f in tree.changed | set(moves.values())
                         if CPP.search(f) and tree.exists(f))
    if not opts.no_format and changed_cpp:
        if shutil.which("clang-format"):
            subprocess.run(["clang-format", "-i", *changed_cpp], cwd=root, check=True)
        else:
            log("warning: clang-format not found; the changed files are not formatted")
    staged = sorted(f for f in tree.changed if tree.exists(f))
    for i in range(0, len(staged), 200):
        tree.git("add", "--", *staged[i:i + 200])
    log(f"{len(moves)} files moved, {len(tree.changed)} files rewritten")

    status = 0
    lint = subprocess.run([sys.executable, os.path.join(root, LINT), root],
                          capture_output=True, text=True)
    if lint.returncode:
        print(lint.stdout, end="")
        log("the include lint still finds upward includes (above): "
            "change or move that code and run the script again")
        status = 1
    unity = subprocess.run([sys.executable, os.path.join(root, "scripts/unity_names.py"), root],
                           capture_output=True, text=True)
    if unity.returncode:
        print(unity.stdout, end="")
        log("files that now share a package share a file-local name (above): rename one")
        status = 1
    if status == 0:
        log("includes follow the new levels; build and test before committing")
    return status


if __name__ == "__main__":
    sys.exit(main())
