#!/usr/bin/python3
"""Image requests on a vision tower of a real model's shape, against torch.

Makes, once, the folder of tests/fixtures/make_hybrid.py --vision --large
(the 1B-shaped hybrid model with a float32 tower of 27 blocks of width 1280,
16 heads, MLP 5120, patch 14, merge 2, about 0.6 B parameters) and a
1000 x 750 screenshot-like picture as PNG and JPEG (1008 x 756 at the grid:
72 x 54 = 3,888 patches, 972 image tokens). Starts varnix-server on it and
sends, through the chat route, one text-only request and the PNG (twice) and
the JPEG, each streamed with two answer tokens; the server's own lines give
the encoder's time and the decoding and scaling time of each image. Then,
with the server stopped, times the torch reference's float32 forward of the
same tower weights on the same number of threads.

Printed: the CPU, the encoder (second PNG run) against torch (target: at
least 1.5 times faster), decoding and scaling as a share of the encoder's
time (target: at most 10 %), and the time to the first token of each request.

  bench/vision_bench.py --server BUILD/bin/varnix-server [--work DIR] [--threads N]
"""

import argparse
import base64
import http.client
import json
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "tests", "fixtures")
FOLDER = "hybrid_vision_1b"
WIDTH, HEIGHT = 1000, 750


def cpu_name():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "unknown CPU"


def screenshot():
    """RGB rows of a window-like picture: title bar, side panel, text lines."""
    rows = []
    for y in range(HEIGHT):
        row = bytearray()
        for x in range(WIDTH):
            if y < 32:
                c = (52, 56, 64)
            elif x < 220:
                c = (236, 238, 241) if (y // 28) % 2 else (226, 229, 233)
            elif 48 <= (y - 40) % 24 < 60 and (x * 7 + y * 3) % 23 < 15 and x < 220 + ((y * 37) % 700):
                c = (30, 30, 30)
            else:
                c = (255, 255, 255)
            row += bytes(c)
        rows.append(bytes(row))
    return rows


def write_pictures(work):
    rows = screenshot()
    png_path, ppm_path, jpg_path = (os.path.join(work, "screen." + e) for e in ("png", "ppm", "jpg"))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\0" + r for r in rows)
    with open(png_path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))
    with open(ppm_path, "wb") as f:
        f.write(b"P6 %d %d 255\n" % (WIDTH, HEIGHT) + b"".join(rows))
    subprocess.run(["cjpeg", "-quality", "90", "-outfile", jpg_path, ppm_path], check=True)
    return png_path, jpg_path


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def first_token_seconds(port, messages):
    """Seconds from sending a streamed request to its first chunk with text."""
    body = json.dumps({"messages": messages, "max_tokens": 2, "temperature": 0, "stream": True})
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    t0 = time.monotonic()
    conn.request("POST", "/v1/chat/completions", body, {"Content-Type": "application/json"})
    resp = conn.getresponse()
    if resp.status != 200:
        raise SystemExit("request failed: %d %s" % (resp.status, resp.read()[:300]))
    first = None
    for line in resp:
        # The stream opens with a chunk holding only the role: the first
        # token is the first chunk with text.
        if first is None and line.startswith(b"data: {"):
            chunk = json.loads(line[6:])
            if any((c.get("delta") or {}).get("content") for c in chunk.get("choices") or []):
                first = time.monotonic() - t0
    conn.close()
    return first


def image_message(path, media):
    with open(path, "rb") as f:
        url = "data:%s;base64,%s" % (media, base64.b64encode(f.read()).decode())
    return [{"role": "user", "content": [{"type": "text", "text": "What does this window show? "},
                                         {"type": "image_url", "image_url": {"url": url}}]}]


def run_server(binary, folder, threads, png, jpg):
    port = free_port()
    env = dict(os.environ, VNXM_ARRAY_THREADS=str(threads), OPENBLAS_NUM_THREADS=str(threads))
    err = tempfile.TemporaryFile()
    proc = subprocess.Popen([binary, "--model", folder, "--port", str(port)], stdout=subprocess.DEVNULL,
                            stderr=err, stdin=subprocess.DEVNULL, env=env)
    try:
        for _ in range(1200):
            try:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
                conn.request("GET", "/health")
                if b'"ready"' in conn.getresponse().read():
                    break
            except OSError:
                pass
            if proc.poll() is not None:
                raise SystemExit("the server ended while loading")
            time.sleep(0.5)
        ttft = {
            "text only": first_token_seconds(port, [{"role": "user", "content": "What does this window show? "}]),
            "PNG (first)": first_token_seconds(port, image_message(png, "image/png")),
            "PNG": first_token_seconds(port, image_message(png, "image/png")),
            "JPEG": first_token_seconds(port, image_message(jpg, "image/jpeg")),
        }
    finally:
        proc.terminate()
        proc.wait()
    err.seek(0)
    log = err.read().decode("utf-8", "replace")
    encoder = [float(m) for m in re.findall(r"\[varnix\] vision: encoder \d+ rows in ([0-9.]+)s", log)]
    prep = [float(m) for m in re.findall(r"\[varnix\] vision: 1 image\(s\) decoded and scaled in ([0-9.]+)s", log)]
    if len(encoder) != 3 or len(prep) != 3:
        raise SystemExit("the server's vision lines are missing:\n" + log[-3000:])
    return ttft, encoder, prep


def torch_seconds(threads):
    import torch
    sys.path.insert(0, FIXTURES)
    import make_hybrid
    import make_vision_tower
    torch.set_num_threads(threads)
    w = make_vision_tower.weights(torch.Generator().manual_seed(2027), out=make_hybrid.LARGE["hidden"], side=80,
                                  **make_hybrid.LARGE_TOWER)
    pixels = torch.randn(1, 1, 756, 1008, 3, generator=torch.Generator().manual_seed(1))
    with torch.no_grad():
        t0 = time.monotonic()
        rows = make_vision_tower.reference(w, pixels, depth=make_hybrid.LARGE_TOWER["depth"], dtype=torch.float32)
        dt = time.monotonic() - t0
    assert rows.shape[0] == 972, rows.shape
    return dt


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--server", required=True)
    ap.add_argument("--work", default="/tmp/vnxp_vision_bench")
    ap.add_argument("--threads", type=int, default=os.cpu_count())
    args = ap.parse_args()
    folder = os.path.join(args.work, FOLDER)
    if not os.path.exists(os.path.join(folder, "config.json")):
        print(f"writing {folder} ...", file=sys.stderr)
        subprocess.run(["/usr/bin/python3", os.path.join(FIXTURES, "make_hybrid.py"), "--vision", "--large",
                        args.work], check=True)
    png, jpg = write_pictures(args.work)
    ttft, encoder, prep = run_server(args.server, folder, args.threads, png, jpg)
    ref = torch_seconds(args.threads)
    ours = encoder[1]
    print(f"CPU: {cpu_name()} ({args.threads} threads for the server and for torch)")
    print(f"tower: {FOLDER}, 27 blocks of 1280, 1000 x 750 picture -> 3888 patches, 972 image tokens")
    print(f"encoder: {ours:.2f} s (first run {encoder[0]:.2f} s, JPEG {encoder[2]:.2f} s); "
          f"torch float32 reference: {ref:.2f} s -> {ref / ours:.2f}x (target >= 1.5x)")
    for name, t in (("PNG", prep[1]), ("JPEG", prep[2])):
        print(f"{name} decoding and scaling: {1000 * t:.1f} ms = {100 * t / ours:.1f}% of the encoder (target <= 10%)")
    print("time to first token: " + ", ".join(f"{k} {v:.2f} s" for k, v in ttft.items()))


if __name__ == "__main__":
    main()
