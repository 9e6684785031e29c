"""`vek export --pdf` as a user runs it, checked with qpdf and poppler-utils."""
import json
import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest
import zlib

VEK = os.environ.get("VEK_BIN", "build/bin/vek")
TOOLS = ("qpdf", "pdftotext", "pdfimages", "pdftoppm")


def png_rgb(width, height):
    """An RGB PNG with a gradient, rows filtered with Sub."""
    raw = b""
    for y in range(height):
        samples = b"".join(bytes((x * 2 % 256, y * 3 % 256, 128)) for x in range(width))
        filtered = bytearray([1])
        for i, v in enumerate(samples):
            filtered.append((v - (samples[i - 3] if i >= 3 else 0)) % 256)
        raw += bytes(filtered)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


def text(t):
    return {"type": "text", "text": t}


MARKDOWN = (
    "# Findings\n\nThe **bold claim** uses `inline_code()` (with parentheses) and C:\\path\\file.\n\n"
    "```python\ndef f(x):\n    return x * 2\n```\n- first point\n- second point\n"
    + " ".join(f"word{i}" for i in range(200))
)


def session(image_b64):
    return {
        "id": "s-1700000000000",
        "workdir": "/tmp",
        "provider": "lmstudio",
        "model": "qwen",
        "messages": [
            {"role": "user", "content": [text("Look at this picture"),
                                         {"type": "image", "source": {"type": "base64", "media_type": "image/png",
                                                                      "data": image_b64}}]},
            {"role": "assistant", "content": [text("Reading it."),
                                              {"type": "tool_use", "id": "t1", "name": "read",
                                               "input": {"path": "big.txt"}}]},
            {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "t1",
                                          "content": "0123456789" * 1000}]},
            {"role": "assistant", "content": [text(MARKDOWN)]},
        ],
    }


def run(args, home, cwd):
    env = dict(os.environ, HOME=home)
    env.pop("VEK_DEV", None)
    return subprocess.run([VEK, *args], capture_output=True, text=True, env=env, cwd=cwd, timeout=60)


@unittest.skipUnless(all(shutil.which(t) for t in TOOLS), "qpdf and poppler-utils are needed (scripts/setup)")
class ExportPdf(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="vek-e2e-")
        self.cwd = tempfile.mkdtemp(prefix="vek-e2e-cwd-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.addCleanup(shutil.rmtree, self.cwd, True)
        import base64
        self.sessions = os.path.join(self.home, ".vek", "sessions")
        os.makedirs(self.sessions)
        data = session(base64.b64encode(png_rgb(300, 200)).decode())
        with open(os.path.join(self.sessions, "s-1700000000000.json"), "w") as f:
            json.dump(data, f)

    def test_usage_and_missing_sessions(self):
        r = run(["export"], self.home, self.cwd)
        self.assertEqual(r.returncode, 1)
        self.assertIn("Usage: vek export --pdf [session-id] [--out file.pdf]", r.stderr)
        r = run(["export", "--pdf", "s-nope"], self.home, self.cwd)
        self.assertEqual(r.returncode, 1)
        self.assertIn("session 's-nope' not found", r.stderr)
        empty = tempfile.mkdtemp(prefix="vek-e2e-")
        self.addCleanup(shutil.rmtree, empty, True)
        r = run(["export", "--pdf"], empty, self.cwd)
        self.assertEqual(r.returncode, 1)
        self.assertIn("no saved sessions to export", r.stderr)

    def test_newest_session_becomes_a_valid_pdf(self):
        r = run(["export", "--pdf"], self.home, self.cwd)
        self.assertEqual(r.returncode, 0, r.stderr)
        out = os.path.join(self.cwd, "s-1700000000000.pdf")
        size = os.path.getsize(out)
        self.assertEqual(r.stdout, f"exported s-1700000000000 \u2192 s-1700000000000.pdf ({size} bytes, "
                                   "reasoning: summary)\n")
        check = subprocess.run(["qpdf", "--check", out], capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertIn("No syntax or stream encoding errors", check.stdout)

        words = subprocess.run(["pdftotext", "-layout", out, "-"], capture_output=True, text=True).stdout
        for want in ("USER", "ASSISTANT", "tool: read", "tool result", "[truncated 6000 of 10000 bytes]",
                     "Findings", "bold claim", "inline_code() (with parentheses)", "C:\\path\\file.",
                     "return x * 2", "- first point", "word199", "lmstudio / qwen"):
            self.assertIn(want, words)

        listing = subprocess.run(["pdfimages", "-list", out], capture_output=True, text=True).stdout
        rows = [line.split() for line in listing.splitlines()[2:]]
        self.assertEqual(len(rows), 1, listing)
        self.assertEqual(rows[0][3:6], ["300", "200", "rgb"])

        # Every page rendered: nothing is drawn past the side margins.
        prefix = os.path.join(self.cwd, "page")
        subprocess.run(["pdftoppm", "-r", "72", "-gray", out, prefix], check=True)
        pages = sorted(p for p in os.listdir(self.cwd) if p.startswith("page"))
        self.assertGreaterEqual(len(pages), 2)
        inked_pages = 0
        for name in pages:
            with open(os.path.join(self.cwd, name), "rb") as f:
                width, height, pixels = read_pgm(f.read())
            self.assertEqual((width, height), (595, 842))
            inked = [x for y in range(height) for x in range(width) if pixels[y * width + x] < 200]
            if inked:
                inked_pages += 1
                self.assertGreaterEqual(min(inked), 46, name)
                self.assertLessEqual(max(inked), 549, name)
        self.assertGreaterEqual(inked_pages, 2)

    def test_named_session_and_output_path(self):
        out = os.path.join(self.cwd, "chosen.pdf")
        r = run(["export", "--pdf", "s-1700000000000", "--out", out], self.home, self.cwd)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(out, "rb") as f:
            self.assertTrue(f.read().startswith(b"%PDF-1.4\n"))
        self.assertEqual(os.listdir(self.cwd), ["chosen.pdf"])
        # A folder in the way is reported, and nothing is left beside it.
        os.mkdir(os.path.join(self.cwd, "taken.pdf"))
        r = run(["export", "--pdf", "--out", "taken.pdf"], self.home, self.cwd)
        self.assertEqual(r.returncode, 1)
        self.assertIn("write taken.pdf: ", r.stderr)
        self.assertEqual(sorted(os.listdir(self.cwd)), ["chosen.pdf", "taken.pdf"])

    def test_huge_declared_image_and_escaped_surrogate_pairs(self):
        # A 200 KB PNG declaring 8000 x 8000 RGB pixels (192 MB of samples),
        # in a session whose JSON writes an emoji as two escaped halves (as
        # Python's json module does).
        def chunk(kind, data):
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
        z = zlib.compressobj()
        row = bytes(1 + 8000 * 3)
        body = b"".join(z.compress(row) for _ in range(8000)) + z.flush()
        ihdr = struct.pack(">IIBBBBB", 8000, 8000, 8, 2, 0, 0, 0)
        big = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", body) + chunk(b"IEND", b"")
        self.assertLess(len(big), 400000)
        import base64
        data = session(base64.b64encode(big).decode())
        data["id"] = "s-1700000000001"
        data["messages"][0]["content"][0] = text("Look at this picture \U0001F600 smiling")
        encoded = json.dumps(data)
        self.assertIn("\\ud83d\\ude00", encoded)
        with open(os.path.join(self.sessions, "s-1700000000001.json"), "w") as f:
            f.write(encoded)
        out = os.path.join(self.cwd, "big.pdf")
        r = run(["export", "--pdf", "s-1700000000001", "--out", out], self.home, self.cwd)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertLess(os.path.getsize(out), 1 << 20)
        check = subprocess.run(["qpdf", "--check", out], capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        words = subprocess.run(["pdftotext", "-layout", out, "-"], capture_output=True, text=True).stdout
        self.assertRegex(words, r"\[image: image/png . not embeddable\]")
        self.assertIn("smiling", words)
        listing = subprocess.run(["pdfimages", "-list", out], capture_output=True, text=True).stdout
        self.assertEqual(listing.splitlines()[2:], [])

        # A lone half is an error that names the file.
        with open(os.path.join(self.sessions, "s-1700000000002.json"), "w") as f:
            f.write(encoded.replace("\\ude00", "").replace("s-1700000000001", "s-1700000000002"))
        r = run(["export", "--pdf", "s-1700000000002", "--out", out], self.home, self.cwd)
        self.assertEqual(r.returncode, 1)
        self.assertIn("could not parse session file", r.stderr)
        self.assertIn("s-1700000000002.json", r.stderr)


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def flat_png(side, shade):
    """A side x side RGB PNG of one colour: small as a file, side^2 x 3
    bytes of samples once decoded."""
    row = b"\x00" + bytes((shade, 255 - shade, 64)) * side
    z = zlib.compressobj(9)
    body = b"".join(z.compress(row) for _ in range(side)) + z.flush()
    ihdr = struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) + png_chunk(b"IDAT", body) + png_chunk(b"IEND", b"")


def image_block(media_type, data):
    import base64
    return {"type": "image", "source": {"type": "base64", "media_type": media_type,
                                        "data": base64.b64encode(data).decode()}}


@unittest.skipUnless(all(shutil.which(t) for t in TOOLS), "qpdf and poppler-utils are needed (scripts/setup)")
class ExportPdfImageBudget(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="vek-e2e-")
        self.cwd = tempfile.mkdtemp(prefix="vek-e2e-cwd-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.addCleanup(shutil.rmtree, self.cwd, True)
        self.sessions = os.path.join(self.home, ".vek", "sessions")
        os.makedirs(self.sessions)

    def export(self, sid, messages):
        data = {"id": sid, "workdir": "/tmp", "provider": "lmstudio", "model": "qwen", "messages": messages}
        with open(os.path.join(self.sessions, sid + ".json"), "w") as f:
            json.dump(data, f)
        out = os.path.join(self.cwd, sid + ".pdf")
        r = run(["export", "--pdf", sid, "--out", out], self.home, self.cwd)
        self.assertEqual(r.returncode, 0, r.stderr)
        check = subprocess.run(["qpdf", "--check", out], capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertIn("No syntax or stream encoding errors", check.stdout)
        listing = subprocess.run(["pdfimages", "-list", out], capture_output=True, text=True).stdout
        words = subprocess.run(["pdftotext", "-layout", out, "-"], capture_output=True, text=True).stdout
        return out, [line.split() for line in listing.splitlines()[2:]], words

    def test_twelve_large_pngs_stay_within_the_document_budget(self):
        # Each 2300 x 2300 PNG is 15.9 MB of samples, under the cap for one
        # image; twelve of them would make a 190 MB document.
        messages = [{"role": "user", "content": [text(f"picture {i}"), image_block("image/png", flat_png(2300, i * 20))]}
                    for i in range(12)]
        out, rows, words = self.export("s-1700000000010", messages)
        self.assertLess(os.path.getsize(out), 60 << 20)
        self.assertGreaterEqual(len(rows), 1)
        self.assertLess(len(rows), 12)
        for row in rows:
            self.assertEqual(row[3:6], ["2300", "2300", "rgb"])
        placeholders = len(re.findall(r"\[image: image/png . not embeddable\]", words))
        self.assertEqual(len(rows) + placeholders, 12, words)
        self.assertIn("picture 11", words)

    @unittest.skipUnless(shutil.which("cjpeg"), "cjpeg (libjpeg-turbo-progs) is needed (scripts/setup)")
    def test_a_photo_is_embedded_as_its_file(self):
        # A 4032 x 3024 photo: 36 MB decoded, a few hundred KB as a file.
        ppm = os.path.join(self.cwd, "photo.ppm")
        width, height = 4032, 3024
        with open(ppm, "wb") as f:
            f.write(b"P6\n%d %d\n255\n" % (width, height))
            for y in range(height):
                f.write(bytes((y * 255 // height, 128, 200)) * width)
        photo = subprocess.run(["cjpeg", "-quality", "85", ppm], capture_output=True, check=True).stdout
        os.unlink(ppm)
        out, rows, words = self.export("s-1700000000011", [
            {"role": "user", "content": [text("my photo"), image_block("image/jpeg", photo)]}])
        self.assertEqual(len(rows), 1, words)
        self.assertEqual(rows[0][2:6], ["image", "4032", "3024", "rgb"])
        self.assertEqual(rows[0][8], "jpeg")
        self.assertNotIn("not embeddable", words)
        # The file itself is in the document, byte for byte.
        prefix = os.path.join(self.cwd, "extracted")
        subprocess.run(["pdfimages", "-j", out, prefix], check=True)
        with open(prefix + "-000.jpg", "rb") as f:
            self.assertEqual(f.read(), photo)


def read_pgm(data):
    fields = []
    at = 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        start = at
        while not data[at:at + 1].isspace():
            at += 1
        fields.append(data[start:at])
    assert fields[0] == b"P5"
    width, height = int(fields[1]), int(fields[2])
    return width, height, data[at + 1:at + 1 + width * height]


if __name__ == "__main__":
    unittest.main()
