#!/usr/bin/env python3
"""What checkpoints add to mutating tool calls in a large project: one
`vek --prompt` turn whose model makes five `bash` calls (`touch` of a new
file each), in a project of 20,000 files, with checkpoints on and off.

With checkpoints on, every call is preceded by a snapshot of the tree. The
reference is the same turn with checkpoints off, measured in the same
rounds: the two cases alternate, in an order that rotates from round to
round, so a slow phase of a shared host falls on both; every figure is the
median over the rounds. The target: the turn with checkpoints costs at most
twice the turn without.

Every run is a new session, as every start of vek is. A new session's
shadow repository starts from the last one of the same project, so the
first session of a project is the one that reads every file (`git add -A`
of the whole tree); its time is printed on its own line, beside a plain
`git add -A` of the same tree into an empty repository.

The model is the scripted chat-completions server of the end-to-end tests
on LM Studio's port 127.0.0.1:1234. Runs are started with posix_spawn and
reaped with wait4, standard streams on /dev/null, the environment holding
only PATH and HOME (a temporary home per case).

    bench/checkpoint_bench.py [path/to/vek] [--files N] [--rounds N] [--json]
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import test_oneshot as scripted  # noqa: E402  (the scripted server of the e2e tests)
from oneshot_bench import cpu_model, load_average  # noqa: E402

CALLS = 5
TARGET_RATIO = 2.0


def bash_call(command, index):
    call = {"index": 0, "id": f"call_{index}", "type": "function",
            "function": {"name": "bash", "arguments": json.dumps({"command": command})}}
    return [scripted.chunk({"tool_calls": [call]}), scripted.chunk(finish="tool_calls", usage=scripted.USAGE),
            scripted.DONE]


def make_project(work, files):
    per_folder = 100
    for n in range(files):
        folder = os.path.join(work, f"src{n // per_folder:04d}")
        if n % per_folder == 0:
            os.makedirs(folder)
        with open(os.path.join(folder, f"file{n % per_folder:03d}.txt"), "w") as f:
            f.write(f"line of file {n}\n")


def make_home(root, name, checkpoints):
    home = os.path.join(root, name)
    os.makedirs(os.path.join(home, ".vek"))
    with open(os.path.join(home, ".vek", "config.toml"), "w") as f:
        f.write(f"[checkpoint]\nenabled = {'true' if checkpoints else 'false'}\n")
    return home


class Runner:
    def __init__(self, vek, work, server):
        self.vek = vek
        self.work = work
        self.server = server
        self.turns = 0

    def run(self, home):
        """Seconds from spawning one turn to reaping it."""
        self.turns += 1
        scripts = [bash_call(f"touch touched-{self.turns}-{k}.txt", k) for k in range(CALLS)]
        self.server.scripts = scripts + [scripted.text_answer("done")]
        self.server.requests.clear()
        argv = [self.vek, "-p", "lmstudio", "-m", "m", "--permission-mode", "bypass", "--prompt", "touch files"]
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home}
        devnull = os.open(os.devnull, os.O_RDWR)
        old_cwd = os.getcwd()
        os.chdir(self.work)
        try:
            start = time.perf_counter()
            pid = os.posix_spawn(argv[0], argv, env, file_actions=[
                (os.POSIX_SPAWN_DUP2, devnull, 0), (os.POSIX_SPAWN_DUP2, devnull, 1),
                (os.POSIX_SPAWN_DUP2, devnull, 2)])
            _, status, _ = os.wait4(pid, 0)
            elapsed = time.perf_counter() - start
        finally:
            os.chdir(old_cwd)
            os.close(devnull)
        if os.waitstatus_to_exitcode(status) != 0:
            raise SystemExit(f"the turn failed with status {os.waitstatus_to_exitcode(status)}")
        if self.server.scripts or len(self.server.requests) != CALLS + 1:
            raise SystemExit("the turn did not use its scripted answers")
        for k in range(CALLS):
            if not os.path.exists(os.path.join(self.work, f"touched-{self.turns}-{k}.txt")):
                raise SystemExit("a bash call did not run")
        return elapsed


def snapshots(home):
    """The number of snapshots in every shadow repository of `home`."""
    root = os.path.join(home, ".vek", "checkpoints")
    total = 0
    for name in os.listdir(root):
        out = subprocess.run(["git", "--git-dir", os.path.join(root, name), "rev-list", "--count", "HEAD"],
                             capture_output=True, text=True)
        if out.returncode == 0:
            total += int(out.stdout.strip())
    return total


def plain_add(work, scratch):
    """`git add -A` of the tree into an empty repository, in seconds."""
    git_dir = os.path.join(scratch, "plain-add.git")
    subprocess.run(["git", "init", "-q", "--bare", git_dir], check=True)
    env = dict(os.environ, GIT_DIR=git_dir, GIT_WORK_TREE=work)
    start = time.perf_counter()
    subprocess.run(["git", "add", "-A"], cwd=work, env=env, check=True)
    elapsed = time.perf_counter() - start
    shutil.rmtree(git_dir)
    return elapsed


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("vek", nargs="?", default=os.path.join(here, "..", "build", "bin", "vek"))
    parser.add_argument("--files", type=int, default=20000)
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--json", action="store_true", help="also print the figures as one JSON line")
    args = parser.parse_args()
    vek = os.path.abspath(args.vek)
    if not os.access(vek, os.X_OK):
        raise SystemExit(f"{vek}: not an executable (build it first: ninja -C build vek)")

    root = tempfile.mkdtemp(prefix="vek-checkpoint-bench-")
    server = scripted.ScriptedServer([])
    try:
        work = os.path.join(root, "project")
        os.makedirs(work)
        make_project(work, args.files)
        homes = {"checkpoints off": make_home(root, "home-off", False),
                 "checkpoints on": make_home(root, "home-on", True)}
        runner = Runner(vek, work, server)
        load_before = load_average()
        git_add = plain_add(work, root)
        # The project's first session with checkpoints reads every file.
        first = runner.run(homes["checkpoints on"])
        runner.run(homes["checkpoints off"])  # warms the page cache for the other case
        names = list(homes)
        walls = {name: [] for name in names}
        for r in range(args.rounds):
            order = names[r % 2:] + names[:r % 2]
            for name in order:
                walls[name].append(runner.run(homes[name]))
        load_after = load_average()
        recorded = snapshots(homes["checkpoints on"])
    finally:
        server.close()
        shutil.rmtree(root, ignore_errors=True)

    expected = CALLS * (args.rounds + 1)
    if recorded != expected:
        raise SystemExit(f"{recorded} snapshots recorded, {expected} expected")
    off = statistics.median(walls["checkpoints off"])
    on = statistics.median(walls["checkpoints on"])
    ratio = on / off
    print(f"CPU: {cpu_model()} ({os.cpu_count()} logical CPUs); load average before {load_before}, "
          f"after {load_after}")
    print(f"{args.files} files; one turn of {CALLS} bash calls; {args.rounds} alternating rounds, medians; "
          f"{recorded} snapshots recorded")
    print(f"vek: {vek}")
    print(f"{'case':<40} {'wall ms':>9}")
    print(f"{'checkpoints off (reference)':<40} {off * 1000:9.1f}")
    print(f"{'checkpoints on':<40} {on * 1000:9.1f}   {ratio:.2f}x the reference, target <= {TARGET_RATIO:g}x: "
          f"{'met' if ratio <= TARGET_RATIO else 'not met'}")
    print(f"{'first session of the project, on':<40} {first * 1000:9.1f}")
    print(f"{'git add -A of the tree (empty repo)':<40} {git_add * 1000:9.1f}")
    if args.json:
        print(json.dumps({"cpu": cpu_model(), "load_before": load_before, "load_after": load_after,
                          "files": args.files, "rounds": args.rounds, "off_ms": round(off * 1000, 1),
                          "on_ms": round(on * 1000, 1), "ratio": round(ratio, 3),
                          "first_session_ms": round(first * 1000, 1), "git_add_ms": round(git_add * 1000, 1)}))


if __name__ == "__main__":
    main()
