"""The layering check on small source trees made for each case."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check_layers.py")

# A tree of three modules, low to high: util <- tool <- engine.
BASE = {
    "util/CMakeLists.txt": "vek_module(util SOURCES files.cpp TESTS files_test.cpp)\n",
    "util/files.hpp": "#pragma once\n#include <string>\n",
    "util/files.cpp": '#include "util/files.hpp"\n',
    "tool/CMakeLists.txt": "vek_module(tool\n  SOURCES registry.cpp\n  DEPENDS util)  # the registry\n",
    "tool/registry.hpp": '#pragma once\n#include "util/files.hpp"\n',
    "tool/registry.cpp": '#include "tool/registry.hpp"\n#include "seam.hpp"\n',
    "engine/CMakeLists.txt": "vek_module(engine SOURCES turn.cpp TESTS turn_test.cpp DEPENDS tool util)\n",
    "engine/turn.cpp": '#include "tool/registry.hpp"\n#include "util/files.hpp"\n#include <vector>\n',
    "engine/turn_test.cpp": '#include "engine/turn.hpp"\n',
    "testing/support.hpp": "#pragma once\n",
}

# The server's libraries, named low to high in server/CMakeLists.txt.
SERVER = {
    "CMakeLists.txt": "# the libraries\nforeach(module json kv arch)\n  add_subdirectory(${module})\nendforeach()\n",
    "json/json.h": "#pragma once\n",
    "kv/pages.h": '#pragma once\n#include "server/json/json.h"\n',
    "arch/model.cpp": '#include "server/kv/pages.h"\n#include <server/json/json.h>\n',
    "arch/model_test.cpp": '#include "server/arch/model.h"\n',
}


def run(changes, server_changes=None):
    """Runs the check on BASE and SERVER with `changes` (to vek/src) and
    `server_changes` applied (None removes a file): (exit status, output)."""
    files = {os.path.join("vek", "src", k): v for k, v in BASE.items()}
    files.update({os.path.join("vek", "src", k): v for k, v in changes.items()})
    files.update({os.path.join("server", k): v for k, v in SERVER.items()})
    files.update({os.path.join("server", k): v for k, v in (server_changes or {}).items()})
    with tempfile.TemporaryDirectory() as root:
        for rel, text in files.items():
            if text is None:
                continue
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        done = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout + done.stderr


class CheckLayers(unittest.TestCase):
    def test_cases(self):
        # (name, changes, expected status, text the output must hold)
        cases = [
            ("declared includes pass", {}, 0, "layering holds"),
            ("a test file may include anything",
             {"util/files_test.cpp": '#include "engine/turn.hpp"\n#include "testing/support.hpp"\n'},
             0, "layering holds"),
            ("upward include in a source",
             {"util/files.cpp": '#include "util/files.hpp"\n#include "tool/registry.hpp"\n'},
             1, "util/files.cpp:2: includes tool/registry.hpp, but 'util' does not declare DEPENDS tool"),
            ("upward include in a header",
             {"tool/registry.hpp": '#pragma once\n#include "engine/turn.hpp"\n'},
             1, "tool/registry.hpp:2: includes engine/turn.hpp, but 'tool' does not declare DEPENDS engine"),
            ("a module reached only through another is not declared",
             {"engine/CMakeLists.txt": "vek_module(engine SOURCES turn.cpp DEPENDS tool)\n"},
             1, "engine/turn.cpp:2: includes util/files.hpp, but 'engine' does not declare DEPENDS util"),
            ("a circle among the declared lists",
             {"util/CMakeLists.txt": "vek_module(util SOURCES files.cpp DEPENDS engine)\n"},
             1, "the DEPENDS lists form a circle"),
            ("an unknown module in DEPENDS",
             {"tool/CMakeLists.txt": "vek_module(tool SOURCES registry.cpp DEPENDS util nowhere)\n"},
             1, "DEPENDS names 'nowhere', which is no module"),
            ("an include that climbs out of its folder",
             {"engine/turn.cpp": '#include "../tool/registry.hpp"\n'},
             1, "engine/turn.cpp:1: include climbs out of its folder"),
            ("a folder that is no module",
             {"engine/turn.cpp": '#include "testing/support.hpp"\n'},
             1, "includes testing/support.hpp, and 'testing' is no module"),
            ("an include commented out in CMake does not declare",
             {"tool/CMakeLists.txt": "vek_module(tool SOURCES registry.cpp)  # DEPENDS util\n"},
             1, "'tool' does not declare DEPENDS util"),
            ("an angle-bracketed include counts like a quoted one",
             {"util/files.cpp": '#include "util/files.hpp"\n#include <engine/turn.hpp>\n'},
             1, "util/files.cpp:2: includes engine/turn.hpp, but 'util' does not declare DEPENDS engine"),
            ("a source that includes <iostream>",
             {"util/files.cpp": '#include "util/files.hpp"\n#include <iostream>\n'},
             1, "util/files.cpp:2: includes <iostream>, so the program's start would construct the standard streams"),
            ("an include after blank lines is named by its own line",
             {"util/files.cpp": '#include "util/files.hpp"\n\n\n#include "tool/registry.hpp"\n'},
             1, "util/files.cpp:4: includes tool/registry.hpp, but 'util' does not declare DEPENDS tool"),
            ("<iostream> after a blank line, too",
             {"util/files.cpp": '#include "util/files.hpp"\n\n#include <iostream>\n'},
             1, "util/files.cpp:3: includes <iostream>"),
            ("a header that includes it, quoted",
             {"tool/registry.hpp": '#pragma once\n#include "util/files.hpp"\n#  include "iostream"\n'},
             1, "tool/registry.hpp:3: includes <iostream>"),
            ("the program's file beside the modules",
             {"main.cpp": '#include <cstdio>\n#include <iostream>\n'},
             1, "main.cpp:2: includes <iostream>"),
            ("tests and their support may include <iostream>",
             {"engine/turn_test.cpp": "#include <iostream>\n", "util/files_test.cpp": "#include <iostream>\n",
              "testing/support.hpp": "#include <iostream>\n", "tool/test_fakes.hpp": "#include <iostream>\n",
              "tool/testing/probe.cpp": "#include <iostream>\n", "main_test.cpp": "#include <iostream>\n"},
             0, "layering holds"),
            ("the other stream headers set up no streams",
             {"util/files.hpp": "#pragma once\n#include <iosfwd>\n#include <istream>\n#include <ostream>\n"
                                "#include <sstream>\n#include <streambuf>\n"},
             0, "layering holds"),
        ]
        for name, changes, status, text in cases:
            with self.subTest(name):
                code, out = run(changes)
                self.assertEqual(code, status, out)
                self.assertIn(text, out)

    def test_server_order(self):
        # (name, server changes, expected status, text the output must hold)
        cases = [
            ("lower libraries only", {}, 0, "layering holds"),
            ("a library includes one named after it",
             {"kv/pages.h": '#pragma once\n#include "server/arch/model.h"\n'},
             1, "server/kv/pages.h:2: includes server/arch/model.h, but 'arch' is named after 'kv'"),
            ("angle-bracketed, too",
             {"json/json.h": "#pragma once\n#include <server/kv/pages.h>\n"},
             1, "server/json/json.h:2: includes server/kv/pages.h, but 'kv' is named after 'json'"),
            ("an include after a blank line is named by its own line",
             {"json/json.h": "#pragma once\n\n#include <server/kv/pages.h>\n"},
             1, "server/json/json.h:3: includes server/kv/pages.h, but 'kv' is named after 'json'"),
            ("a test may include any library",
             {"kv/pages_test.cpp": '#include "server/arch/model.h"\n'}, 0, "layering holds"),
        ]
        for name, changes, status, text in cases:
            with self.subTest(name):
                code, out = run({}, changes)
                self.assertEqual(code, status, out)
                self.assertIn(text, out)

    def test_server_includes_are_judged_by_the_file_they_name(self):
        """Every spelling of one file is the same include: relative to the
        including file, with "." and "..", or from the root."""
        higher = "arch/model.h"
        spellings = []
        for prefix in ("", "./", "../kv/", "./../kv/./"):
            spellings.append(prefix + "../" + higher)
        for middle in ("server/", "server//", "server/./", "server/kv/../", "server/json/../kv/../"):
            spellings.append(middle + higher)
        spellings.append("../../server/" + higher)
        for quote in ('"%s"', "<%s>"):
            for spelling in spellings:
                include = quote % spelling
                if quote.startswith("<") and not spelling.startswith("server/"):
                    continue  # angle brackets are never looked up beside the file
                with self.subTest(include):
                    code, out = run({}, {"arch/model.h": "#pragma once\n",
                                         "kv/pages.h": "#pragma once\n#include %s\n" % include})
                    self.assertEqual(code, 1, out)
                    self.assertIn("server/kv/pages.h:2: includes %s, but 'arch' is named after 'kv'" % spelling, out)
        cases = [
            ("a lower library spelled relative to the file", {"arch/model.cpp": '#include "../json/json.h"\n'}, 1,
             "server/arch/model.cpp:1: includes ../json/json.h, a path out of 'arch' relative to the file; "
             "spell it server/json/json.h"),
            ("a file of its own library beside it", {"kv/pages.cpp": '#include "pages.h"\n#include "./pages.h"\n'},
             0, "layering holds"),
            ("a lower library from the root with dots", {"arch/model.cpp": '#include "server/kv/../json/json.h"\n'},
             0, "layering holds"),
            ("a relative name that is no file is left to the compiler",
             {"kv/pages.cpp": '#include "../arch/missing.h"\n'}, 0, "layering holds"),
        ]
        for name, changes, status, text in cases:
            with self.subTest(name):
                code, out = run({}, changes)
                self.assertEqual(code, status, out)
                self.assertIn(text, out)


if __name__ == "__main__":
    unittest.main()
