#!/usr/bin/env python3
"""Checks that vek's modules keep their declared layering.

Every folder vek/src/<module> declares its modules below it in its
CMakeLists.txt: `vek_module(<module> SOURCES ... DEPENDS a b ...)`. This
script reads those lists and the `#include "x/..."` (or `<x/...>`) lines of every
source and header of the module (its tests excepted: a test program links the whole
library) and fails when

  - a file includes a header of another module its module does not list in
    DEPENDS (a module it reaches only through another one counts as not
    listed: every module names what it uses itself);
  - an include climbs out of its folder ("../") or names a folder that is no
    module;
  - a DEPENDS list names something that is no module, or the lists form a
    circle;
  - a file of vek/src (a module's, or one beside the modules such as
    main.cpp) includes <iostream>: GCC puts a static std::ios_base::Init
    object into every file that includes it, so the program's start would
    construct the standard streams (std::cin, std::cout, std::cerr and the
    C++ locale) for that file. The program writes through the C streams
    (util/stdio_stream.hpp).

The server's libraries are held to the order server/CMakeLists.txt names
them in: a file of server/<lib> includes "server/<other>/..." only for a
library named before its own (tests excepted). An include is judged by the
file it names, "." and ".." resolved: "../generate/x.h" from server/kv is
server/generate/x.h. One of another library spelled relative to the file is
a fault of its own, since such a path passes the compiler's check of the
libraries each library links.

    scripts/check_layers.py [SOURCE_ROOT]        (default: this repository)
    scripts/check_layers.py --order [SOURCE_ROOT] prints the modules, lowest first

Exit status 0 when the layering holds, 1 with one line per fault otherwise.
"""
import os
import re
import sys

# Both include forms: an angle-bracketed "<engine/x.hpp>" reaches a module as
# surely as a quoted one. The leading white space of a match may take in
# blank lines before it, so a fault's line is that of the included name.
INCLUDE = re.compile(r'^\s*#\s*include\s*["<]([^">\n]*)[">]', re.M)
SERVER_LIST = re.compile(r'\bforeach\s*\(\s*module\s+([^)]*)\)', re.S)
CALL = re.compile(r'\bvek_module\s*\(([^)]*)\)', re.S)
KEYWORDS = {"SOURCES", "TESTS", "LIBS", "DEPENDS"}
SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".cc", ".inc")
# The header whose inclusion sets up the standard streams at the start.
STANDARD_STREAMS = "iostream"
# Bounds on what is read: a tree larger than this is not this project's.
MAX_FILE_BYTES = 4 << 20
MAX_FILES = 20000


def parse_modules(src):
    """{module: {"tests": set of file names, "depends": list}} from the
    vek_module calls of each module folder's CMakeLists.txt."""
    modules = {}
    faults = []
    for name in sorted(os.listdir(src)):
        lists = os.path.join(src, name, "CMakeLists.txt")
        if not os.path.isfile(lists):
            continue
        with open(lists, encoding="utf-8", errors="replace") as f:
            text = re.sub(r"#[^\n]*", "", f.read())
        calls = CALL.findall(text)
        if not calls:
            continue
        if len(calls) > 1:
            faults.append(f"{name}/CMakeLists.txt: more than one vek_module call")
        words = calls[0].split()
        if not words or words[0] != name:
            faults.append(f"{name}/CMakeLists.txt: the module is named "
                          f"'{words[0] if words else ''}', not after its folder")
        lists_of = {k: [] for k in KEYWORDS}
        current = None
        for w in words[1:]:
            if w in KEYWORDS:
                current = w
            elif current:
                lists_of[current].append(w)
        modules[name] = {"tests": {os.path.normpath(t) for t in lists_of["TESTS"]},
                         "depends": lists_of["DEPENDS"]}
    return modules, faults


def is_test_file(module, rel):
    """A file of the module's tests: listed under TESTS, or kept beside them
    (`*_test.cpp`, a `testing/` folder)."""
    base = os.path.basename(rel)
    return (rel in module["tests"] or base.endswith("_test.cpp") or base.startswith("test_")
            or rel.split(os.sep)[0] == "testing")


def standard_streams_fault(where):
    return (f"{where}: includes <iostream>, so the program's start would construct the standard "
            f"streams (std::cin, std::cout, std::cerr) for this file; write through the C streams "
            f"stdout and stderr (util/stdio_stream.hpp)")


def module_files(src, name):
    root = os.path.join(src, name)
    for folder, dirs, files in os.walk(root, followlinks=False):
        dirs.sort()
        for f in sorted(files):
            if f.endswith(SOURCE_SUFFIXES):
                path = os.path.join(folder, f)
                yield os.path.relpath(path, root), path


def find_circle(modules):
    """One circle among the DEPENDS lists as a list of names, or None."""
    state = {}
    stack = []

    def visit(m):
        state[m] = "open"
        stack.append(m)
        for d in modules[m]["depends"]:
            if d not in modules:
                continue
            if state.get(d) == "open":
                return stack[stack.index(d):] + [d]
            if d not in state:
                found = visit(d)
                if found:
                    return found
        stack.pop()
        state[m] = "done"
        return None

    for m in sorted(modules):
        if m not in state:
            found = visit(m)
            if found:
                return found
    return None


def layer_order(modules):
    """The modules lowest first: each after everything it depends on."""
    order, placed = [], set()
    remaining = sorted(modules)
    while remaining:
        ready = [m for m in remaining
                 if all(d in placed or d not in modules for d in modules[m]["depends"])]
        if not ready:
            break
        order.extend(ready)
        placed.update(ready)
        remaining = [m for m in remaining if m not in placed]
    return order


def check(src):
    modules, faults = parse_modules(src)
    folders = {n for n in os.listdir(src) if os.path.isdir(os.path.join(src, n))}
    for name, m in sorted(modules.items()):
        for d in m["depends"]:
            if d not in modules:
                faults.append(f"{name}/CMakeLists.txt: DEPENDS names '{d}', which is no module")
            elif d == name:
                faults.append(f"{name}/CMakeLists.txt: DEPENDS names the module itself")
    circle = find_circle(modules)
    if circle:
        faults.append("the DEPENDS lists form a circle: " + " -> ".join(circle))

    seen = 0
    for name, m in sorted(modules.items()):
        allowed = set(m["depends"]) | {name}
        for rel, path in module_files(src, name):
            seen += 1
            if seen > MAX_FILES:
                faults.append(f"more than {MAX_FILES} files under {src}: stopped")
                return faults
            if is_test_file(m, rel):
                continue
            text = read_source(path, f"{name}/{rel}", faults)
            if text is None:
                continue
            for match in INCLUDE.finditer(text):
                line = text.count("\n", 0, match.start(1)) + 1
                target = match.group(1)
                where = f"{name}/{rel}:{line}"
                if target == STANDARD_STREAMS:
                    faults.append(standard_streams_fault(where))
                    continue
                parts = target.split("/")
                if ".." in parts:
                    faults.append(f"{where}: include climbs out of its folder")
                    continue
                if len(parts) < 2:
                    continue  # a header beside the file, in its own module
                top = parts[0]
                if top not in folders:
                    continue  # not one of ours (a system or library header)
                if top not in modules:
                    faults.append(f"{where}: includes {target}, and '{top}' is no module")
                elif top not in allowed:
                    faults.append(f"{where}: includes {target}, but '{name}' does not "
                                  f"declare DEPENDS {top}")
    # The files beside the modules (the program's main.cpp) belong to no
    # module and may include any; they are held to the streams rule only.
    for f in sorted(os.listdir(src)):
        path = os.path.join(src, f)
        if (not f.endswith(SOURCE_SUFFIXES) or not os.path.isfile(path)
                or f.endswith("_test.cpp") or f.startswith("test_")):
            continue
        text = read_source(path, f, faults)
        if text is None:
            continue
        for match in INCLUDE.finditer(text):
            if match.group(1) == STANDARD_STREAMS:
                line = text.count("\n", 0, match.start(1)) + 1
                faults.append(standard_streams_fault(f"{f}:{line}"))
    return faults


def read_source(path, label, faults):
    """The text of a source file, or None (with the fault noted) for a link or
    a file past MAX_FILE_BYTES, which are never read."""
    if os.path.islink(path) or os.path.getsize(path) > MAX_FILE_BYTES:
        faults.append(f"{label}: a link or an oversized file, not read")
        return None
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def check_server(root):
    """Faults of the server's libraries against the order of their list."""
    server = os.path.join(root, "server")
    lists = os.path.join(server, "CMakeLists.txt")
    if not os.path.isfile(lists):
        return []
    with open(lists, encoding="utf-8", errors="replace") as f:
        found = SERVER_LIST.search(re.sub(r"#[^\n]*", "", f.read()))
    if not found:
        return ["server/CMakeLists.txt: no foreach(module ...) list of the libraries"]
    order = found.group(1).split()
    rank = {m: i for i, m in enumerate(order)}
    faults = []
    seen = 0
    for name in order:
        folder = os.path.join(server, name)
        if not os.path.isdir(folder):
            continue
        for dirpath, dirnames, filenames in os.walk(folder):
            dirnames.sort()
            for fn in sorted(filenames):
                if not fn.endswith(SOURCE_SUFFIXES) or fn.endswith("_test.cpp"):
                    continue
                seen += 1
                if seen > MAX_FILES:
                    return faults + [f"more than {MAX_FILES} files under {server}: stopped"]
                path = os.path.join(dirpath, fn)
                rel = os.path.relpath(path, server)
                text = read_source(path, f"server/{rel}", faults)
                if text is None:
                    continue
                for match in INCLUDE.finditer(text):
                    included = match.group(1)
                    line = text.count("\n", 0, match.start(1)) + 1
                    quoted = text[match.start(1) - 1] == '"'
                    target, relative = resolve_server_include(root, dirpath, included, quoted)
                    parts = target.split("/") if target else []
                    if len(parts) < 3 or parts[0] != "server" or parts[1] not in rank:
                        continue
                    if relative and parts[1] != name:
                        # A path relative to the file passes the compiler's
                        # gate of the libraries a library links.
                        faults.append(f"server/{rel}:{line}: includes {included}, a path out of '{name}' "
                                      f"relative to the file; spell it {target}")
                    if rank[parts[1]] > rank[name]:
                        faults.append(f"server/{rel}:{line}: includes {included}, but '{parts[1]}' "
                                      f"is named after '{name}' in server/CMakeLists.txt")
    return faults


def resolve_server_include(root, dirpath, included, quoted):
    """The file an include of a server source names, as a path from the
    repository's root with "." and ".." resolved, and whether it was found
    relative to the including file (where the compiler looks first for a
    quoted name) rather than from the root. (None, False) for a system
    header or one outside the repository."""
    norm = os.path.normpath(included).replace(os.sep, "/")
    beside = os.path.normpath(os.path.join(dirpath, included))
    if quoted and not included.startswith("server/") and os.path.exists(beside):
        rel = os.path.relpath(beside, root).replace(os.sep, "/")
        if not rel.startswith("../"):
            return rel, True
    if norm.startswith("server/"):
        return norm, False
    return None, False


def main(argv):
    args = [a for a in argv[1:] if a != "--order"]
    root = args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    src = os.path.join(root, "vek", "src")
    if not os.path.isdir(src):
        print(f"no folder {src}", file=sys.stderr)
        return 2
    if "--order" in argv:
        modules, _ = parse_modules(src)
        for m in layer_order(modules):
            print(m, " ".join(modules[m]["depends"]))
        return 0
    faults = check(src) + check_server(root)
    for f in faults:
        print(f)
    if faults:
        print(f"{len(faults)} layering fault(s)")
        return 1
    print("layering holds")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
