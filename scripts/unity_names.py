#!/usr/bin/env python3
"""Lists file-local names that two files of one unity translation unit share.

Usage: unity_names.py <project root> [package folders...]   (default: every
package folder under src/, one with a CMakeLists.txt)

The libraries and the test binaries compile their files together in unity
units (cmake/qv.cmake), so a name a file keeps to itself (in an anonymous
namespace, or `static` at namespace scope) is seen by the files after it in
the same unit. Two such classes or constants of one name stop the build, but
two functions of one name with different parameters become overloads, and a
call in one file may then quietly pick the other file's function. Macros a
file defines and does not #undef reach the later files too.

Checks each package's library files together and its test files together
(the two groups never share a unit). Prints one line per shared name and
exits 1 when there is any.
"""
import os
import re
import sys

IDENT = re.compile(r"[A-Za-z_]\w*")
KEYWORDS = {
    "alignas", "auto", "bool", "char", "class", "const", "consteval", "constexpr",
    "constinit", "decltype", "double", "enum", "explicit", "extern", "float",
    "friend", "inline", "int", "long", "noexcept", "operator", "return",
    "short", "signed", "static", "struct", "template", "thread_local",
    "typename", "union", "unsigned", "using", "void", "volatile", "requires",
}


def strip_code(text):
    """Blanks comments, string and character literals (keeping newlines)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            open_paren = text.find("(", i + 2)
            delim = text[i + 2:open_paren]
            end = text.find(")" + delim + '"', open_paren)
            j = n if end < 0 else end + len(delim) + 2
            out.append('""' + "\n" * text.count("\n", i, j))
            i = j
        elif c in "\"'":
            # A digit separator (1'000) is not a character literal.
            if c == "'" and i > 0 and text[i - 1].isalnum():
                out.append(c)
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def drop_preprocessor(code):
    """Removes preprocessor lines (with continuations); returns (code, macros)."""
    lines = code.split("\n")
    kept, defined, undefined = [], [], set()
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.lstrip().startswith("#"):
            full = line
            while full.endswith("\\") and i + 1 < len(lines):
                i += 1
                full = full[:-1] + lines[i]
                kept.append("")
            m = re.match(r"\s*#\s*(define|undef)\s+(\w+)", full)
            if m and m.group(1) == "define":
                defined.append(m.group(2))
            elif m:
                undefined.add(m.group(2))
            kept.append("")
        else:
            kept.append(line)
        i += 1
    return "\n".join(kept), [m for m in defined if m not in undefined]


def skip_angles(s):
    """Removes template argument lists (<...>) so commas and parens inside
    them do not count; good enough for declarations."""
    out, depth = [], 0
    for ch in s:
        if ch == "<":
            depth += 1
        elif ch == ">" and depth:
            depth -= 1
        elif depth == 0:
            out.append(ch)
    return "".join(out)


def declared_name(decl):
    """The name a namespace-scope declaration introduces, or None."""
    decl = " ".join(decl.split())
    if not decl:
        return None
    decl = re.sub(r"^(template\s*<.*?>\s*)+", "", decl) if decl.startswith("template") else decl
    m = re.match(r"^(?:enum\s+(?:class|struct)\s+|enum\s+|class\s+|struct\s+|union\s+)(?:alignas\([^)]*\)\s*|\[\[[^\]]*\]\]\s*)*(\w+)", decl)
    if m:
        return m.group(1)
    m = re.match(r"^using\s+(\w+)\s*=", decl)
    if m:
        # An alias may be declared again to the same type, and two aliases
        # to different types stop the build: neither can pass unnoticed.
        return None
    if decl.startswith(("using ", "namespace ", "static_assert", "friend ", "typedef ")):
        m = re.match(r"^typedef\s.*?(\w+)\s*$", decl)
        return m.group(1) if m else None
    m = re.search(r"\boperator\s*(\(\)|[^\s(]+)\s*\(", decl)
    if m:
        return "operator" + m.group(1)
    flat = skip_angles(decl)
    # The name stands before the first of '(' (function or constructor
    # arguments), '=' (initialiser), '[' (array) or the end (brace initialiser
    # or a plain declaration).
    cut = len(flat)
    for mark in ("(", "=", "["):
        k = flat.find(mark)
        if 0 <= k < cut:
            cut = k
    names = [w for w in IDENT.findall(flat[:cut]) if w not in KEYWORDS]
    if not names or re.fullmatch(r"[A-Z][A-Z0-9_]*", names[-1]):
        # Nothing named, or a macro's use (TEST(...) {...}).
        return None
    if flat[:cut].rstrip().endswith("::" + names[-1]):
        return None  # a member defined out of its class
    return names[-1]


def local_names(path):
    """Yields (namespace, name, kind) for each file-local declaration of a
    file, and returns its macros that stay defined."""
    with open(path, encoding="utf-8", errors="replace") as f:
        stripped = strip_code(f.read())
    code, macros = drop_preprocessor(stripped)
    # A scope stack: ("ns", name) for a named namespace, ("anon",) for an
    # anonymous one, ("extern",) for extern "C" blocks, ("other",) for any
    # other brace (class, function, initialiser).
    stack = []
    found = []
    stmt_start = 0
    i = 0
    n = len(code)

    def at_namespace_scope():
        return all(s[0] in ("ns", "anon", "extern") for s in stack)

    def record(text, is_body):
        if not at_namespace_scope():
            return
        in_anon = any(s[0] == "anon" for s in stack)
        text = text.strip()
        is_static = re.match(r"^(?:template\s*<.*?>\s*)?(?:inline\s+|constexpr\s+)*static\b", " ".join(text.split())) is not None
        name = declared_name(text)
        if not name:
            return
        ns = "::".join(s[1] for s in stack if s[0] == "ns")
        if in_anon or is_static:
            found.append((ns, name, "local"))
        elif is_body and "(" in text:
            # A function the package defines for other files (declared in a
            # header): a file-local one of the same name in another file would
            # overload it within the unit.
            found.append((ns, name, "public"))

    while i < n:
        c = code[i]
        if c == "{":
            head = code[stmt_start:i]
            flat = " ".join(head.split())
            m = re.search(r"(?:^|[;}\s])namespace\s*([\w:]*)\s*$", " " + flat)
            if at_namespace_scope() and m:
                stack.append(("ns", m.group(1)) if m.group(1) else ("anon",))
            elif at_namespace_scope() and re.search(r'extern\s*""\s*$', flat):
                stack.append(("extern",))
            else:
                if at_namespace_scope():
                    record(head, True)
                stack.append(("other",))
                # Skip to the matching brace: nothing inside is at namespace scope.
                depth = 1
                j = i + 1
                while j < n and depth:
                    if code[j] == "{":
                        depth += 1
                    elif code[j] == "}":
                        depth -= 1
                    j += 1
                stack.pop()
                i = j
                # A class or an initialiser ends with ';'; a function body does not.
                rest = code[i:]
                m2 = re.match(r"\s*[\w\s,*&]*;", rest)
                if m2 and not re.match(r"\s*(namespace|using|static|const|inline|template|class|struct)\b", rest):
                    i += m2.end()
                stmt_start = i
                continue
            stmt_start = i + 1
        elif c == "}":
            if stack:
                stack.pop()
            stmt_start = i + 1
        elif c == ";":
            record(code[stmt_start:i], False)
            stmt_start = i + 1
        i += 1
    return found, macros, set(IDENT.findall(stripped))


def package_groups(folder):
    """The package's library files and its test files (cmake/qv.cmake)."""
    files = sorted(f for f in os.listdir(folder) if f.endswith(".cpp"))
    tests = [os.path.join(folder, f) for f in files if f.endswith("_test.cpp")]
    lib = [os.path.join(folder, f) for f in files if not f.endswith("_test.cpp") and f != "main.cpp"]
    return [("library", lib), ("tests", tests)]


def check_group(files):
    problems = []
    seen = {}
    words = {}
    for path in files:
        names, macros, words[path] = local_names(path)
        for ns, name, kind in set(names):
            seen.setdefault(name, []).append((path, ns, kind))
        for macro in macros:
            seen.setdefault("#" + macro, []).append((path, "", "macro"))
    for name, where in sorted(seen.items()):
        if name.startswith("#"):
            # A macro matters where another file of the unit uses its name.
            macro = name[1:]
            definers = {p for p, _, _ in where}
            users = [p for p in files if p not in definers and macro in words[p]]
            if users:
                problems.append(f"macro {macro} defined in {', '.join(sorted(definers))} and not #undef'd, used in "
                                + ", ".join(users))
            continue
        local_files = sorted({p for p, _, kind in where if kind == "local"})
        files_with = sorted({p for p, _, _ in where})
        if not local_files or len(files_with) < 2:
            continue
        # Names in unrelated namespaces (neither encloses the other) do not
        # meet; one of them must be file-local.
        def encloses(a, b):
            return a == b or not a or b.startswith(a + "::")

        related = any(p != q and "local" in (k, l) and (encloses(a, b) or encloses(b, a))
                      for p, a, k in where for q, b, l in where)
        if related:
            public = sorted({p for p, _, kind in where if kind == "public"})
            text = f"{name}: file-local in " + ", ".join(local_files)
            if public:
                text += "; defined for the package in " + ", ".join(public)
            problems.append(text)
    return problems


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    folders = sys.argv[2:]
    if not folders:
        for dirpath, _, filenames in os.walk(os.path.join(root, "src")):
            if "CMakeLists.txt" in filenames:
                folders.append(dirpath)
    status = 0
    for folder in sorted(folders):
        for group, files in package_groups(folder):
            if len(files) < 2:
                continue
            for problem in check_group(files):
                print(f"{os.path.relpath(folder, root)} ({group}): {problem}")
                status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
