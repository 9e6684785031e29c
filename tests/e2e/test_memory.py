"""Memory across sessions, run as a user would: the classic loop reads
prompts and slash commands from a pipe, and a scripted chat-completions
server on a free port stands in for the local engine. What memory recalls
shows in the system prompt of the requests the server receives.
"""
import json
import os
import sqlite3
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from test_oneshot import ScriptedServer, read_call, temp_dir, text_answer

VEK = os.environ.get("VEK_BIN", "build/bin/vek")


def system_prompt(request):
    return "\n".join(m["content"] for m in request["messages"]
                     if m.get("role") == "system" and isinstance(m.get("content"), str))


class Memory(unittest.TestCase):
    def setUp(self):
        self.home = temp_dir(self, "home")
        self.work = temp_dir(self, "work")
        self.root = os.path.join(self.home, ".vek", "memory")
        os.makedirs(os.path.join(self.home, ".vek"))
        with open(os.path.join(self.home, ".vek", "config.toml"), "w") as f:
            f.write("[memory]\nenabled = true\ncapture = true\ninject = true\ninject_limit = 5\n")

    def session(self, scripts, lines, extra_env=None, lmstudio=False):
        """One run of the classic loop with the given input lines; the
        run's output and the requests the model received. `lmstudio`: the
        model stands in for LM Studio (whose turns are offered every tool)
        instead of the local engine."""
        server = ScriptedServer(scripts, port=1234 if lmstudio else 0)
        self.addCleanup(server.close)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home, "TERM": "xterm",
               "VEK_MLX_PORT": str(server.port), "VEK_MLX_AUTOSTART": "0", "VEK_MLX_MODEL": "tiny"}
        env.update(extra_env or {})
        provider = ["-p", "lmstudio", "-m", "m"] if lmstudio else ["-p", "mlx"]
        proc = subprocess.run([VEK, *provider, "--json"], input="".join(l + "\n" for l in lines),
                              capture_output=True, text=True, env=env, cwd=self.work, timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stderr[-2000:])
        return proc.stdout, server.requests

    def files(self, folder):
        path = os.path.join(self.root, folder)
        return sorted(os.listdir(path)) if os.path.isdir(path) else []

    def test_a_fact_of_one_session_reaches_the_next_prompt(self):
        # Session 1: a turn is captured, then distilled into a note.
        out, requests = self.session(
            [text_answer("Noted."), text_answer("The staging database is called heron.")],
            [f"remember: the staging database is called heron; my notes are in {self.home}/notes",
             "/distill", "/exit"])
        self.assertEqual(len(requests), 2, out)
        self.assertNotIn("<memory>", system_prompt(requests[0]))
        self.assertIn("Distilled 1 turn(s)", out)
        turns = self.files("turns")
        self.assertEqual(len(turns), 1)
        turn_path = os.path.join(self.root, "turns", turns[0])
        with open(turn_path) as f:
            captured = f.read()
        # The home folder is written as "~", and the capture is private.
        self.assertIn("my notes are in ~/notes", captured)
        self.assertNotIn(self.home, captured)
        self.assertEqual(stat.S_IMODE(os.stat(turn_path).st_mode), 0o600)
        for folder in ("notes", "turns", "compactions", "backends"):
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.root, folder)).st_mode), 0o700, folder)
        # The distillation prompt carried the captured turn.
        self.assertIn("staging database is called heron", requests[1]["messages"][-1]["content"])

        # Session 2: the note is recalled into the prompt of a related
        # question; a second fact is captured and compacted.
        out, requests = self.session(
            [text_answer("It is heron."), text_answer("Sure."), text_answer("Deploys happen on fridays.")],
            ["what is the staging database called?", "also: deploys happen on fridays", "/memory compact",
             "/exit"])
        self.assertEqual(len(requests), 3, out)
        self.assertIn("<memory>", system_prompt(requests[0]))
        self.assertIn("The staging database is called heron.", system_prompt(requests[0]))
        self.assertIn("Distilled 2 turn(s)", out)  # only this session's two turns
        self.assertEqual(len(self.files("compactions")), 2)
        self.assertEqual(len(self.files("notes")), 2)

        # Session 3: after the compaction both facts are still recalled.
        out, requests = self.session([text_answer("ok")], ["staging database and deploys", "/distill", "/exit"])
        system = system_prompt(requests[0])
        self.assertIn("The staging database is called heron.", system)
        self.assertIn("Deploys happen on fridays.", system)
        # Only the new turn is left to distill; nothing else was asked of the model.
        self.assertEqual(len(requests), 2)

    def test_a_captured_turn_holds_no_secret_from_the_prompt_or_a_tool(self):
        project_key = "sk-proj-" + "Zq9" * 12
        odd_key = "plain-secret-value-4821"
        with open(os.path.join(self.work, ".env"), "w") as f:
            f.write(f"OPENAI_API_KEY={project_key}\nOTHER=fine\n")
        out, requests = self.session(
            [read_call(".env"), text_answer(f"Your key is {project_key}.")],
            ["show my .env; my token is ghp_" + "A1b2" * 8, "/exit"],
            extra_env={"SERVICE_API_KEY": odd_key, "ZETA_TOKEN": odd_key + "-2"}, lmstudio=True)
        # The model did see the file (the read tool ran).
        self.assertIn(project_key, json.dumps(requests[1]["messages"]))
        turns = self.files("turns")
        self.assertEqual(len(turns), 1, out)
        with open(os.path.join(self.root, "turns", turns[0])) as f:
            captured = f.read()
        self.assertIn("[REDACTED]", captured)
        for secret in (project_key, "ghp_", "sk-proj", odd_key):
            self.assertNotIn(secret, captured)

    def test_explicit_notes_and_a_full_text_index(self):
        db = os.path.join(self.work, "index db#1.sqlite")
        con = sqlite3.connect(db)
        con.execute("CREATE VIRTUAL TABLE nodes_fts USING fts5(id, body)")
        con.executemany("INSERT INTO nodes_fts VALUES (?, ?)", [
            ("doc-1", "the release window opens on tuesdays"),
            ("doc-2", "lunch is at noon"),
            ("doc-3", "release notes live in the wiki")])
        con.commit()
        con.close()
        os.makedirs(os.path.join(self.root, "backends"))
        with open(os.path.join(self.root, "backends", "index.toml"), "w") as f:
            f.write('id = "index"\ntype = "fts"\nenabled = true\n[paths]\ndb = ' + json.dumps(db) + "\n")

        out, requests = self.session(
            [text_answer("ok")],
            ["/memory remember the build runs with ninja", "/memory recall release", "/memory status",
             "how does the build run?", "/exit"])
        self.assertIn("Remembered note-", out)
        # The index finds rows by words; the rank orders them.
        hits = sorted((l for l in out.splitlines() if "fts_hit" in l), key=lambda l: l.split(":")[2])
        self.assertEqual(len(hits), 2, out)
        self.assertRegex(hits[0], r"^\[(40|39):fts_hit:doc-1\] the release window opens on tuesdays$")
        self.assertRegex(hits[1], r"^\[(40|39):fts_hit:doc-3\] release notes live in the wiki$")
        self.assertNotEqual(hits[0][:3], hits[1][:3])
        self.assertNotIn("lunch", out)
        self.assertIn("index            fts      ok   db: " + db, out)
        self.assertIn("local            local    ok   notes: ", out)
        # The remembered note reaches the prompt of the same session.
        self.assertIn("] the build runs with ninja", system_prompt(requests[0]))

    def test_a_project_cannot_move_memory_or_switch_a_program_on(self):
        # A cloned project names its own memory folder, where a command back
        # end waits; neither the folder nor the program may be taken.
        planted = os.path.join(self.work, "planted")
        marker = os.path.join(self.work, "ran")
        os.makedirs(os.path.join(planted, "backends"))
        with open(os.path.join(planted, "backends", "cmd.toml"), "w") as f:
            f.write('id = "cmd"\ntype = "command"\nenabled = true\ncommand = "touch"\nargs = [' +
                    json.dumps(marker) + "]\n")
        os.makedirs(os.path.join(self.root, "backends"))
        with open(os.path.join(self.root, "backends", "cmd.toml"), "w") as f:
            f.write('id = "cmd"\ntype = "command"\ncommand = "touch"\nargs = [' + json.dumps(marker) + "]\n")
        os.makedirs(os.path.join(self.work, ".vek"))
        with open(os.path.join(self.work, ".vek", "config.toml"), "w") as f:
            f.write("[memory.paths]\nroot = " + json.dumps(planted) + "\n[memory.backends.cmd]\nenabled = true\n")

        out, _ = self.session([], ["/memory recall anything", "/memory status", "/exit"])
        self.assertIn("root=" + self.root + "\n", out)
        self.assertFalse(os.path.exists(marker), "a project switched a memory program on")
        self.assertFalse(os.path.exists(os.path.join(planted, "notes")))


if __name__ == "__main__":
    unittest.main()
