#!/usr/bin/python3
"""Notebook and language-server tools run by the model in a one-shot turn.

A scripted server on a free port stands in for the local inference server
(provider "mlx"): the first answer asks for the tool calls, the second ends
the turn. The home folder's tools.toml counts no provider as local, so every
tool is offered whole and no call is held back for a widening re-roll. The
edited notebook must still be valid for the reference nbformat library.
"""
import json
import os
import shutil
import subprocess
import unittest
import warnings

import nbformat

# The scripted stand-in for the local inference server and its event-stream chunks.
from test_oneshot import temp_dir
from test_tool_offer import LocalServer, chunk, text_answer

VEK = os.environ.get("VEK_BIN", "build/bin/vek")
SOURCE = os.environ.get("VEK_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
FIXTURES = os.path.join(SOURCE, "tests", "fixtures", "notebooks")


def calls_answer(calls):
    deltas = [{"index": i, "id": "call_%d" % i, "type": "function",
               "function": {"name": name, "arguments": json.dumps(args)}} for i, (name, args) in enumerate(calls)]
    return [chunk({"tool_calls": deltas}), chunk(finish="tool_calls"), "data: [DONE]\n\n"]


class NotebookTools(unittest.TestCase):
    def setUp(self):
        self.home = temp_dir(self, "home")
        self.work = temp_dir(self, "work")
        os.makedirs(os.path.join(self.home, ".vek"))
        with open(os.path.join(self.home, ".vek", "tools.toml"), "w") as f:
            f.write("[tools]\nlocal_providers = []\n")

    def run_turn(self, calls):
        server = LocalServer([calls_answer(calls), text_answer("Done.")])
        try:
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home,
                   "VEK_MLX_PORT": str(server.port), "VEK_MLX_AUTOSTART": "0", "VEK_MLX_MODEL": "tiny"}
            proc = subprocess.run([VEK, "-p", "mlx", "--json", "--prompt", "edit the notebook"],
                                  capture_output=True, text=True, env=env, cwd=self.work, timeout=60)
        finally:
            server.close()
        self.assertEqual(proc.returncode, 0, proc.stderr)
        events = [json.loads(line) for line in proc.stdout.splitlines() if line.strip()]
        results = [e for e in events if e.get("type") == "tool_result"]
        self.assertEqual(len(results), len(calls), proc.stdout)
        self.assertEqual(len(server.requests), 2)
        return results

    def assert_valid(self, path):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            nbformat.validate(nbformat.read(path, as_version=4))

    def test_edits_keep_notebooks_valid(self):
        for fixture in ("v4_4.ipynb", "v4_5.ipynb"):
            with self.subTest(fixture=fixture):
                path = os.path.join(self.work, fixture)
                shutil.copy(os.path.join(FIXTURES, fixture), path)
                results = self.run_turn([
                    ("notebook_edit", {"notebook_path": fixture, "edit_mode": "insert", "cell_type": "code",
                                       "new_source": "total = 3"}),
                    ("notebook", {"notebook_path": fixture, "cell_id": "cell-2", "cell_type": "markdown",
                                  "new_source": "Now *markdown*."}),
                    ("ipynb_edit", {"notebook_path": fixture, "edit_mode": "delete", "cell_id": "cell-3",
                                    "new_source": ""}),
                ])
                for r in results:
                    self.assertFalse(r["is_error"], r)
                    self.assertTrue(r["tool_output"].startswith("NotebookEdit(%s@" % fixture), r)
                self.assert_valid(path)
                with open(path, encoding="utf-8") as f:
                    cells = json.load(f)["cells"]
                self.assertEqual(cells[0]["source"], "total = 3")
                self.assertEqual(len(cells), 5 if fixture == "v4_4.ipynb" else 4)

    def test_refusals_and_missing_language_server(self):
        results = self.run_turn([
            ("notebook_edit", {"notebook_path": "data.json", "cell_id": "cell-0", "new_source": "x"}),
            ("lsp_symbols", {"file_path": "src/app.py"}),
        ])
        self.assertTrue(results[0]["is_error"])
        self.assertIn("file must be a Jupyter notebook (.ipynb). Use edit for other files.", results[0]["tool_output"])
        self.assertTrue(results[1]["is_error"])
        self.assertEqual(results[1]["tool_output"],
                         "no LSP server for " + os.path.join(os.path.realpath(self.work), "src", "app.py"))


if __name__ == "__main__":
    unittest.main()
