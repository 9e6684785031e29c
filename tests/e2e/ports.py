"""A port for a server that a program under test starts later.

A port picked by binding port 0 and letting it go comes from the kernel's
range for ephemeral ports, which every other test's port-0 bind and every
client socket draws from too: between the pick and the later bind, another
test's server can take it, and each test then meets the other's server.
These ports are picked at random below that range, where the kernel hands
out none by itself, and only when nothing listens there now.
"""

import random
import socket


def _ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def free_port():
    low = _ephemeral_low()
    pick = random.SystemRandom()
    if low > 11000:
        for _ in range(200):
            port = pick.randrange(10000, low)
            with socket.socket() as s:
                try:
                    s.bind(("127.0.0.1", port))
                except OSError:
                    continue
                return port
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
