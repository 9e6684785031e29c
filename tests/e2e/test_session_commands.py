"""/session, /recap and /add-dir as a user meets them in the classic loop fed
through a pipe, against a scripted model on LM Studio's fixed port (1234):
a recap is written as a private file and rides along with the next request;
a saved session is listed by its tag, resumed with its newest recap put back
once, forked and loaded; /add-dir moves the session to a folder; words that
are paths never reach the session store."""

import os
import re
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))

from test_oneshot import LMSTUDIO_PORT, ScriptedServer, temp_dir, text_answer

VEK = os.environ.get("VEK_BIN", "build/bin/vek")


def user_texts(request):
    out = []
    for m in request["messages"]:
        if m.get("role") != "user":
            continue
        content = m["content"]
        if isinstance(content, list):
            content = "".join(p.get("text", "") for p in content)
        out.append(content)
    return out


class SessionCommands(unittest.TestCase):
    def run_vek(self, home, work, lines):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "TERM": "dumb"}
        proc = subprocess.run([VEK, "-p", "lmstudio", "-m", "m", "--json"], input="\n".join(lines) + "\n",
                              capture_output=True, text=True, env=env, cwd=work, timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        return re.sub(r"\x1b\[[0-9;]*m", "", proc.stdout)

    def test_providers_names_a_spec_file_it_cannot_read(self):
        # A cloned project's FIFO where a provider spec is looked for: the
        # list answers at once and names the file it skipped.
        home = temp_dir(self, "home")
        work = temp_dir(self, "work")
        configs = os.path.join(work, "src", "provider", "configs")
        os.makedirs(configs)
        with open(os.path.join(configs, "ok.yaml"), "w") as f:
            f.write("id: fine\ndisplay_name: Fine spec\ntransport: http\n")
        os.mkfifo(os.path.join(configs, "x.yaml"))
        out = self.run_vek(home, work, ["/providers"])
        self.assertIn("Fine spec", out)
        self.assertIn("skipped src/provider/configs/x.yaml: not a regular file", out)

    def test_recap_save_tag_resume_fork_and_add_dir(self):
        home = temp_dir(self, "home")
        work = temp_dir(self, "work")
        os.makedirs(os.path.join(work, "sub"))
        with open(os.path.join(work, "file.txt"), "w") as f:
            f.write("x\n")
        server = ScriptedServer([text_answer("hi there"), text_answer("You were greeting the model."),
                                 text_answer("noted"), text_answer("back again")], port=LMSTUDIO_PORT)
        self.addCleanup(server.close)

        out = self.run_vek(home, work, ["hello", "/recap", "what next", "/session save", "/session tag work",
                                        "/add-dir sub", "/add-dir ../file.txt", "/add-dir missing",
                                        "/session ../../etc/passwd", "/exit"])
        sessions = os.path.join(home, ".vek", "sessions")
        ids = [n[:-5] for n in os.listdir(sessions) if n.endswith(".toml")]
        self.assertEqual(len(ids), 1, out)
        sid = ids[0]
        recaps = os.path.join(home, ".vek", "memory", "recaps")
        recap_file = os.path.join(recaps, f"{sid}-1.md")
        self.assertIn(f"Recap saved: {recap_file}", out)
        self.assertEqual(stat.S_IMODE(os.stat(recap_file).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(recaps).st_mode), 0o700)
        with open(recap_file) as f:
            self.assertTrue(f.read().endswith("# Recap\n\nYou were greeting the model.\n"))
        # The recap request carries the conversation and the instruction, no tools.
        self.assertEqual(user_texts(server.requests[1])[0], "hello")
        self.assertTrue(user_texts(server.requests[1])[-1].startswith("The user stepped away"))
        # The next turn's request carries the marked recap before the prompt.
        self.assertEqual(user_texts(server.requests[2])[-2:],
                         ["<vek-recap>\nYou were greeting the model.", "what next"])
        self.assertIn(f"Saved: {sid}", out)
        self.assertIn(f"Tagged: {sid} \u2192 work", out)
        real_sub = os.path.realpath(os.path.join(work, "sub"))
        self.assertIn(f"Working directory set to: {real_sub} (", out)
        self.assertIn("Not a directory: ../file.txt", out)
        self.assertIn("Cannot find directory: missing", out)
        self.assertIn("Cannot load session: invalid session id: ../../etc/passwd", out)

        # A later run: the tag lists it, a resume puts the newest recap back once.
        out = self.run_vek(home, work, ["/session list --tag=work", "/session list --tag=other", f"/session {sid}",
                                        "/session save", f"/session {sid}", "and now",
                                        f"/session fork {sid} --load", f"/session delete {sid}", "/exit"])
        self.assertIn(f"Saved sessions:\n  {sid}  title=hello  tag=work  mtime=", out)
        self.assertIn("No saved sessions", out)
        self.assertEqual(out.count(f"Resumed: {sid} (6 messages)"), 2, out)
        texts = user_texts(server.requests[3])
        self.assertEqual(texts[-2:], ["<vek-recap>\nYou were greeting the model.", "and now"])
        self.assertEqual(sum(t.startswith("<vek-recap>") for t in texts), 2)
        self.assertIn(f"Forked: {sid} \u2192 ", out)
        self.assertIn("Loaded: ", out)
        self.assertIn(f"Deleted: {sid} (moved to Trash)", out)
        self.assertFalse(os.path.exists(os.path.join(sessions, f"{sid}.toml")))

    def test_trace_events_and_the_bundle_at_exit(self):
        home = temp_dir(self, "home")
        work = temp_dir(self, "work")
        os.makedirs(os.path.join(home, ".vek"))
        with open(os.path.join(home, ".vek", "insights.toml"), "w") as f:
            f.write("[insights]\nconsole_autoexport = true\n")
        server = ScriptedServer([text_answer("first answer")], port=LMSTUDIO_PORT)
        self.addCleanup(server.close)
        out = self.run_vek(home, work, ["hello", "/trace 5", "/events --type=text", "/trace bundle", "/exit"])
        self.assertIn("event(s)", out)
        self.assertRegex(out, r"#\d+ \[\d+\] ")
        exports = os.path.join(home, ".vek", "exports")
        bundles = re.findall(r"Debug bundle: (\S+\.zip)", out)
        self.assertEqual(len(bundles), 1, out)
        exported = re.findall(r"insights: exported session log \u2192 (\S+\.zip)", out)
        self.assertEqual(len(exported), 1, out)
        for path in bundles + exported:
            self.assertTrue(path.startswith(exports), path)
            listing = subprocess.run(["unzip", "-l", path], capture_output=True, text=True, check=True).stdout
            self.assertIn(".jsonl", listing)
        # The exit line comes last, after the loop ended.
        self.assertTrue(out.rstrip().endswith(".zip"), out[-300:])


if __name__ == "__main__":
    unittest.main()
