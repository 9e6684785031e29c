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


def run(changes):
    """Runs the check on BASE with `changes` applied (None removes a file):
    (exit status, output)."""
    files = dict(BASE)
    files.update(changes)
    with tempfile.TemporaryDirectory() as root:
        for rel, text in files.items():
            if text is None:
                continue
            path = os.path.join(root, "vek", "src", rel)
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
        ]
        for name, changes, status, text in cases:
            with self.subTest(name):
                code, out = run(changes)
                self.assertEqual(code, status, out)
                self.assertIn(text, out)


if __name__ == "__main__":
    unittest.main()
