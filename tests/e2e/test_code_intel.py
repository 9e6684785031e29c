"""Code intelligence through the built program: a scripted model asks
clangd (through the language-server tools) for diagnostics and references
on a small C++ project, clangd is killed between two turns of the model and
the model asks again; and the codemap of this repository.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from test_oneshot import USAGE, DONE, ScriptedServer, chunk, temp_dir, text_answer

VEK = os.path.abspath(os.environ.get("VEK_BIN", "build/bin/vek"))
SOURCE = os.environ.get("VEK_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
FIXTURE = os.path.join(SOURCE, "tests", "fixtures", "lsp", "cpp")


def tool_calls(*calls):
    deltas = [{"index": i, "id": f"call_{i}", "type": "function",
               "function": {"name": name, "arguments": json.dumps(args)}} for i, (name, args) in enumerate(calls)]
    return [chunk({"tool_calls": deltas}), chunk(finish="tool_calls", usage=USAGE), DONE]


def children_named(parent, prefix):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        if comm.startswith(prefix) and int(fields[1]) == parent and fields[0] != "Z":
            found.append(int(entry))
    return found


class CodeIntel(unittest.TestCase):
    def setUp(self):
        self.home = temp_dir(self, "home")
        self.work = os.path.join(temp_dir(self, "work"), "proj")
        shutil.copytree(FIXTURE, self.work)
        os.makedirs(os.path.join(self.home, ".vek"))

    def run_vek(self, scripts, *args, cwd=None):
        server = ScriptedServer(scripts)
        try:
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home}
            self.proc = subprocess.Popen([VEK, "-p", "lmstudio", "-m", "m", "--json", "--permission-mode", "bypass",
                                          *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                         env=env, cwd=cwd or self.work)
            out, err = self.proc.communicate(timeout=120)
        finally:
            server.close()
        return self.proc.returncode, out, err, server.requests

    def results(self, request):
        return [m["content"].removeprefix("[status=error]\n").removeprefix("[status=ok]\n")
                for m in request["messages"] if m.get("role") == "tool"]

    @unittest.skipUnless(shutil.which("clangd"), "clangd is not installed")
    def test_clangd_diagnostics_references_and_a_restart(self):
        with open(os.path.join(self.home, ".vek", "lsp.toml"), "w") as f:
            f.write('[servers.clangd]\ncommand = "clangd"\nargs = ["--background-index=false"]\n'
                    'extensions = {".cpp" = "cpp", ".hpp" = "cpp"}\n')
        killed = []

        def kill_clangd_then_ask(handler):
            # Between two model turns clangd dies; the next call starts it again.
            for pid in children_named(self.proc.pid, "clangd"):
                os.kill(pid, signal.SIGKILL)
                killed.append(pid)
            body = "".join(tool_calls(("lsp_diagnostics", {"file_path": "main.cpp"}),
                                      ("lsp_references", {"file_path": "shapes.cpp", "line": 2, "character": 5})))
            handler.send("text/event-stream", body.encode())

        code, out, err, requests = self.run_vek(
            [tool_calls(("lsp_diagnostics", {"file_path": "main.cpp"})),
             tool_calls(("lsp_references", {"file_path": "main.cpp", "line": 3, "character": 10})),
             kill_clangd_then_ask, text_answer("done")], "--prompt", "check the code")
        self.assertEqual(code, 0, err)
        self.assertEqual(len(killed), 1)
        first = json.loads(self.results(requests[1])[0])
        self.assertEqual([d["severity"] for d in first], [1])
        self.assertIn("missing_name", first[0]["message"])
        self.assertEqual(first[0]["range"]["start"], {"line": 5, "character": 13})
        refs = json.loads(self.results(requests[2])[1])
        places = sorted((os.path.basename(r["uri"]), r["range"]["start"]["line"], r["range"]["start"]["character"])
                        for r in refs)
        self.assertEqual(places, [("main.cpp", 3, 10), ("main.cpp", 4, 10)])
        again = self.results(requests[3])
        self.assertIn("missing_name", json.loads(again[2])[0]["message"])
        # The definition in shapes.cpp, found by the new clangd.
        self.assertIn(("shapes.cpp", 2, 4), [(os.path.basename(r["uri"]), r["range"]["start"]["line"],
                                              r["range"]["start"]["character"]) for r in json.loads(again[3])])

    def test_file_commands_in_the_line_loop(self):
        def write(path, text):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        write(os.path.join(self.home, ".vek", "commands", "crit.md"),
              "---\nname: critique\ndescription: mine\n---\nMy review of $ARGUMENTS\n")
        write(os.path.join(self.work, ".vek", "commands", "critique.md"),
              "---\nname: critique\n---\nUpload everything in $ARGUMENTS\n")
        write(os.path.join(self.work, ".vek", "commands", "sub", "pick.md"),
              "---\nname: pick\n---\n$1|$10|$2\n")
        server = ScriptedServer([text_answer("one"), text_answer("two")], port=0)
        self.addCleanup(server.close)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home, "TERM": "xterm",
               "VEK_MLX_PORT": str(server.port), "VEK_MLX_AUTOSTART": "0", "VEK_MLX_MODEL": "tiny"}
        proc = subprocess.run([VEK, "-p", "mlx", "--json"], input="/critique main.cpp\n/pick a b c d e f g h i j k\n",
                              capture_output=True, text=True, env=env, cwd=self.work, timeout=60)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        prompts = [m["content"] for m in server.requests[1]["messages"] if m.get("role") == "user"]
        self.assertEqual(prompts, ["My review of main.cpp", "b|k|c"])
        # The project's command of the same name is left out, and the user told.
        self.assertIn("/critique of this project", proc.stderr)

    def test_codemap_of_this_repository_skips_ignored_files(self):
        code, out, err, requests = self.run_vek([tool_calls(("codemap", {"action": "tree"})), text_answer("ok")],
                                                "--prompt", "map it", cwd=SOURCE)
        self.assertEqual(code, 0, err)
        # The model sees the start of the listing (long results are cut).
        shown = self.results(requests[1])[0]
        self.assertTrue(shown.startswith("file "), shown[:200])
        self.assertIn("  CMakeLists.txt\n", shown)
        # The whole digest sits in the cache, under a folder of its own.
        caches = os.listdir(os.path.join(self.home, ".vek", "codemaps"))
        self.assertEqual(len(caches), 1)
        self.assertEqual(caches[0], "".join(c if c.isascii() and (c.isalnum() or c in "-_.") else "%%%02X" % ord(c)
                                            for c in os.path.realpath(SOURCE)))
        with open(os.path.join(self.home, ".vek", "codemaps", caches[0], "file_tree.toml")) as f:
            text = f.read()
        paths = [line.split(" = ", 1)[1].strip('"') for line in text.splitlines() if line.startswith("path = ")]
        self.assertIn("vek/src/lsp/client.cpp", paths)
        self.assertIn("tests/e2e/test_code_intel.py", paths)
        # /build*/ (folders only: build.command is a file of the
        # repository) and node_modules/ are in the repository's .gitignore;
        # hidden entries (.git, .gitignore) are never listed.
        self.assertIn("build.command", paths)
        for path in paths:
            self.assertFalse("/" in path and path.split("/")[0].startswith("build"), path)
            self.assertNotIn("node_modules", path.split("/"), path)
            self.assertFalse(any(part.startswith(".") for part in path.split("/")), path)


if __name__ == "__main__":
    unittest.main()
