#!/usr/bin/python3
"""A stand-in for the LoRA trainer of `vek crucible tune`, for tests.

Prints one training-loss line a second (CRUCIBLE_STANDIN_LINES lines, 4 by
default) and leaves a `sleep` running in its own process group. Before the
first line it writes what it was started with to CRUCIBLE_STANDIN_INFO as
JSON: its pid, process group and session, where its standard input leads,
the *_API_KEY variables it can see and the pid of the sleep.
"""
import json
import os
import subprocess
import sys
import time


def main():
    lines = int(os.environ.get("CRUCIBLE_STANDIN_LINES", "4"))
    sleeper = subprocess.Popen(["sleep", "300"], stdin=subprocess.DEVNULL)
    info = {
        "pid": os.getpid(),
        "pgid": os.getpgid(0),
        "sid": os.getsid(0),
        "stdin": os.readlink("/proc/self/fd/0"),
        "keys": sorted(k for k in os.environ if k.endswith("_API_KEY")),
        "sleeper": sleeper.pid,
        "argv": sys.argv[1:],
    }
    path = os.environ["CRUCIBLE_STANDIN_INFO"]
    with open(path + ".tmp", "w") as f:
        json.dump(info, f)
    os.replace(path + ".tmp", path)
    for i in range(1, lines + 1):
        print(f"Iter {i}: Train loss {2.0 / i:.3f}, It/sec 1.0", flush=True)
        time.sleep(1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
