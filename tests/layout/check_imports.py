#!/usr/bin/env python3
"""The program's folders import one way: driver/ above the logic, the logic above platform/os.h.

    check_imports.py [ROOT]        checks the tree at ROOT (default: this repository)
    check_imports.py --self-test   shows that a planted wrong import is caught

Rules (who may include what, by quoted project path):
  driver/      everything below it; nothing includes driver/ but driver/ itself
  forwarding/  forwarding/, control/pipe_watch.h (the pipe watch starts with the serving), invocation/,
               frame/, platform/os.h
  control/     control/, invocation/ (the parsed target), frame/, platform/os.h
  invocation/  invocation/, frame/, platform/os.h
  frame/       frame/, platform/os.h
  platform/    platform/ only (os.h is the interface; the providers never reach up into the logic)
The logic folders and driver/ include no system header but the C++ standard library's.
"""
import os
import re
import sys
import tempfile

LOGIC = ["driver", "forwarding", "control", "invocation", "frame"]
ALLOWED = {
    "driver": ["driver/", "forwarding/", "control/", "invocation/", "frame/", "platform/os.h"],
    "forwarding": ["forwarding/", "control/pipe_watch.h", "invocation/", "frame/", "platform/os.h"],
    "control": ["control/", "invocation/", "frame/", "platform/os.h"],
    "invocation": ["invocation/", "frame/", "platform/os.h"],
    "frame": ["frame/", "platform/os.h"],
    "platform": ["platform/"],
}
# The C++ standard library's headers (C++17), the C ones in their <cname> form.
STANDARD = set("""
algorithm any array atomic bitset cassert cctype cerrno cfloat charconv chrono cinttypes climits
clocale cmath codecvt complex condition_variable csetjmp csignal cstdarg cstddef cstdint cstdio
cstdlib cstring ctime cuchar cwchar cwctype deque exception execution filesystem forward_list
fstream functional future initializer_list iomanip ios iosfwd iostream istream iterator limits
list locale map memory memory_resource mutex new numeric optional ostream queue random ratio
regex scoped_allocator set shared_mutex sstream stack stdexcept streambuf string string_view
system_error thread tuple type_traits typeindex typeinfo unordered_map unordered_set utility
valarray variant vector
""".split())
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def sources(root):
    for top in LOGIC + ["platform"]:
        for folder, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if name.endswith((".cpp", ".h")):
                    path = os.path.join(folder, name)
                    yield top, os.path.relpath(path, root).replace(os.sep, "/"), path


def check(root):
    faults = []
    graph = {}
    for top, rel, path in sources(root):
        with open(path, encoding="utf-8") as f:
            text = f.read()
        graph[rel] = []
        for kind, target in INCLUDE.findall(text):
            if kind == "<":
                if top in LOGIC and target not in STANDARD:
                    faults.append(f"{rel}: system header <{target}> in the logic")
                continue
            graph[rel].append(target)
            if not any(target == a or (a.endswith("/") and target.startswith(a))
                       for a in ALLOWED[top]):
                faults.append(f"{rel}: includes \"{target}\" ({top}/ may not)")
    # No file-level cycle either (a header pair that includes each other).
    state = {}

    def visit(node, trail):
        state[node] = 1
        for nxt in graph.get(node, []):
            if state.get(nxt) == 1:
                faults.append("include cycle: " + " -> ".join(trail[trail.index(nxt):] + [nxt]))
            elif nxt in graph and not state.get(nxt):
                visit(nxt, trail + [nxt])
        state[node] = 2

    for node in sorted(graph):
        if not state.get(node):
            visit(node, [node])
    return faults, len(graph)


def self_test():
    """A clean two-folder tree passes; each planted wrong import is reported."""
    cases = {
        "frame reaches up": ("frame/log.cpp", '#include "control/advert.h"\n', "control/advert.h"),
        "driver included": ("forwarding/relay.cpp", '#include "driver/run.h"\n', "driver/run.h"),
        "forwarding takes control": ("forwarding/relay.cpp", '#include "control/advert.h"\n',
                                     "control/advert.h"),
        "os header in logic": ("control/advert.cpp", "#include <windows.h>\n", "<windows.h>"),
        "provider reaches up": ("platform/posix/x.cpp", '#include "frame/log.h"\n', "frame/log.h"),
        "cycle": ("frame/a.h", '#include "frame/b.h"\n', "include cycle"),
    }
    failures = 0
    for name, (file, line, expect) in cases.items():
        with tempfile.TemporaryDirectory() as root:
            base = {
                "frame/a.h": "#pragma once\n#include <cstdint>\n",
                "frame/b.h": '#include "frame/a.h"\n',
                "frame/log.cpp": '#include "frame/a.h"\n#include "platform/os.h"\n',
                "control/advert.cpp": '#include "frame/b.h"\n',
                "forwarding/relay.cpp": '#include "control/pipe_watch.h"\n',
                "driver/run.cpp": '#include "forwarding/relay.h"\n',
                "platform/os.h": "#include <cstddef>\n",
                "platform/posix/x.cpp": '#include "platform/os.h"\n#include <unistd.h>\n',
            }
            for rel, text in base.items():
                os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
                with open(os.path.join(root, rel), "w") as f:
                    f.write(text)
            clean, _ = check(root)
            if clean:
                print(f"self-test {name}: the clean tree was refused: {clean}")
                failures += 1
                continue
            with open(os.path.join(root, file), "a") as f:
                f.write(line)
            faults, _ = check(root)
            if not any(expect in fault for fault in faults):
                print(f"self-test {name}: not caught ({faults})")
                failures += 1
    print(f"self-test: {len(cases) - failures}/{len(cases)} planted imports caught")
    return failures == 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return 0 if self_test() else 1
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
    faults, count = check(os.path.abspath(root))
    for fault in faults:
        print(fault)
    print(f"{count} sources, {len(faults)} import faults")
    return 1 if faults or count == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
