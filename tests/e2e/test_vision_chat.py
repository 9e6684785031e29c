#!/usr/bin/python3
"""Images in chat messages, sent by the official OpenAI Node client to
varnix-server on the tiny hybrid folder with a vision tower
(make_hybrid.py --vision).

A picture whose size is its own grid gets exactly the torch reference's
greedy answer (its encoder rows spliced in at the pad tokens), as PNG and as
the lossless GIF and WebP of the same pixels, whole and streamed; a JPEG and
a larger picture (scaled down to fit the position table) are answered; image
markers typed by the user stay text. Bad images (not an image, a remote URL,
which is never fetched, a truncated file, a 23,000 x 23,000 PNG) get 400
naming the image while the server stays small, and a model without a vision
tower refuses images with 400. A plain chat template that only joins texts
(it never walks a list of parts) takes the same images and gives the same
answer, and marker text typed by the user stays text there too. Sixteen
small files at once whose headers claim the largest sizes (a 657-byte JPEG
claiming 16000 x 2500, a 16384 x 2441 PNG) leave the server under 300 MB."""

import base64
import copy
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_varnix_server as server_test  # noqa: E402
from test_openai_client import client_missing, run_plan, streamed  # noqa: E402

_root = None


def vision_root():
    """The vision folder and the pictures the test sends, built once per run."""
    global _root
    if _root is None:
        _root = tempfile.mkdtemp(prefix="varnix_vision_e2e_")
        subprocess.run(["/usr/bin/python3", os.path.join(server_test.SOURCE, "tests", "fixtures", "cached.py"),
                        "make_hybrid.py", _root, "--vision"], check=True, stdout=subprocess.DEVNULL,
                       stdin=subprocess.DEVNULL, timeout=300)
        images = os.path.join(_root, "hybrid_vision", "images")
        subprocess.run(["cjpeg", "-quality", "90", "-outfile", os.path.join(images, "picture.jpg"),
                        os.path.join(images, "picture.ppm")], check=True)
        subprocess.run(["cwebp", "-quiet", "-lossless", "-exact", os.path.join(images, "picture.png"),
                        "-o", os.path.join(images, "picture.webp")], check=True)
        with open(os.path.join(images, "huge.png"), "wb") as f:
            f.write(huge_png(23000, 23000))
    return _root


def folder():
    return os.path.join(vision_root(), "hybrid_vision")


def reference():
    with open(os.path.join(folder(), "reference.json")) as f:
        return json.load(f)


def huge_png(width, height):
    """A real PNG of width x height one-bit grey pixels (all black): small on
    disk, gigabytes once decoded."""
    def chunk(kind, data):
        return len(data).to_bytes(4, "big") + kind + data + zlib.crc32(kind + data).to_bytes(4, "big")
    ihdr = width.to_bytes(4, "big") + height.to_bytes(4, "big") + bytes([1, 0, 0, 0, 0])
    z = zlib.compressobj(9)
    row = bytes(1 + (width + 7) // 8)
    idat = b"".join(z.compress(row * 100) for _ in range(height // 100)) + z.compress(row * (height % 100)) + z.flush()
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", idat) + chunk(b"IEND", b"")


def data_url(name, media):
    with open(os.path.join(folder(), "images", name), "rb") as f:
        return "data:%s;base64,%s" % (media, base64.b64encode(f.read()).decode())


def with_image(url, text=None):
    """The reference's messages with its image URL (and first text) replaced."""
    messages = copy.deepcopy(reference()["messages"])
    for part in messages[0]["content"]:
        if part["type"] == "image_url":
            part["image_url"]["url"] = url
    if text is not None:
        messages[0]["content"][0]["text"] = text
    return messages


def ask(messages, **extra):
    body = {"model": "local", "messages": messages, "max_tokens": 8, "temperature": 0, "logprobs": True,
            "logit_bias": {str(t): -100 for t in reference()["masked"]}}
    body.update(extra)
    return body


TYPED = "<|vision_start|><|image_pad|><|vision_end|> is what I typed. "


def answer_bytes(completion):
    """The answer's token bytes, one list per token, from the logprobs."""
    return [t["bytes"] for t in completion["choices"][0]["logprobs"]["content"]]


@unittest.skipIf(client_missing(), client_missing())
class VisionChatTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ref = reference()
        # A remote image URL must never be fetched: this listener counts
        # whoever connects.
        cls.listener = socket.socket()
        cls.listener.bind(("127.0.0.1", 0))
        cls.listener.listen(4)
        cls.listener.setblocking(False)
        cls.addClassCleanup(cls.listener.close)
        remote = "http://127.0.0.1:%d/picture.png" % cls.listener.getsockname()[1]
        with open(os.path.join(folder(), "images", "picture.png"), "rb") as f:
            cut = f.read()
        cut = "data:image/png;base64," + base64.b64encode(cut[:len(cut) - 40]).decode()
        png = data_url("picture.png", "image/png")
        steps = [
            ("png", "create", ask(with_image(png))),
            ("png_stream", "stream", ask(with_image(png))),
            ("gif", "create", ask(with_image(data_url("picture.gif", "image/gif")))),
            ("webp", "create", ask(with_image(data_url("picture.webp", "image/webp")))),
            ("jpeg", "create", ask(with_image(data_url("picture.jpg", "image/jpeg")))),
            ("wide", "create", ask(with_image(data_url("wide.png", "image/png")))),
            ("typed", "create", ask(with_image(png, TYPED))),
            ("not_image", "create", ask(with_image("data:image/png;base64," + base64.b64encode(b"hello, world").decode()))),
            ("remote", "create", ask(with_image(remote))),
            ("truncated", "create", ask(with_image(cut))),
            ("huge", "create", ask(with_image(data_url("huge.png", "image/png")))),
        ]
        cls.server = server_test.Server(["--model", folder()])
        cls.addClassCleanup(cls.server.stop)
        cls.server.wait_state("ready")
        cls.report = run_plan(cls.server.port, steps)
        with open("/proc/%d/status" % cls.server.proc.pid) as f:
            cls.peak_kb = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))

    def step(self, name):
        result = self.report.get(name)
        self.assertIsNotNone(result, self.report)
        self.assertNotIn("error", result, "%s\nserver stderr:\n%s" % (result, self.server.stderr()[-2000:]))
        return result

    def refused(self, name):
        result = self.report.get(name)
        self.assertIn("error", result, result)
        self.assertEqual(result["error"]["status"], 400, result)
        return result["error"]["message"]

    def test_a_picture_at_its_grid_gets_the_reference_answer(self):
        want = [[t] for t in self.ref["greedy"]]
        self.assertNotEqual(self.ref["greedy"], self.ref["greedy_without_image"])
        for name in ("png", "gif", "webp"):
            with self.subTest(name):
                got = self.step(name)
                self.assertEqual(answer_bytes(got), want)
                self.assertEqual(got["usage"]["prompt_tokens"], len(self.ref["prompt"]))
        chunks = self.step("png_stream")["chunks"]
        self.assertEqual([t["bytes"] for t in streamed(chunks)["logprobs"]], want)
        log = self.server.stderr()
        self.assertIn("[varnix] vision: image 0 pixels ndim=5 [1,1,32,32,3] pads=%d\n" % self.ref["pad_count"], log)

    def test_other_pictures_are_answered(self):
        for name in ("jpeg", "wide"):
            with self.subTest(name):
                got = self.step(name)
                self.assertEqual(got["usage"]["completion_tokens"], 8)
        # 48 x 40 is scaled to 32 x 24: 4 x 3 tokens instead of 4 x 4.
        self.assertEqual(self.step("wide")["usage"]["prompt_tokens"], len(self.ref["prompt"]) - 16 + 12)
        self.assertEqual(self.step("jpeg")["usage"]["prompt_tokens"], len(self.ref["prompt"]))

    def test_typed_markers_stay_text(self):
        # Each typed character is a byte token; a marker made a token would
        # count once and add image positions the encoder has no rows for.
        got = self.step("typed")
        first = self.ref["messages"][0]["content"][0]["text"]
        self.assertEqual(got["usage"]["prompt_tokens"],
                         len(self.ref["prompt"]) - len(first.encode()) + len(TYPED.encode()))

    def test_bad_images_are_client_errors_naming_the_image(self):
        for name, cause in [("not_image", "image 1 (message 1): not an image"),
                            ("remote", "image 1 (message 1): not a data: URL"),
                            ("truncated", "image 1 (message 1): truncated or corrupt PNG image"),
                            ("huge", "image 1 (message 1): PNG image too large: 23000 x 23000")]:
            with self.subTest(name):
                self.assertIn(cause, self.refused(name))
        with self.assertRaises(BlockingIOError):
            self.listener.accept()
        self.assertLess(self.peak_kb, 1 << 20, "peak memory %d KiB" % self.peak_kb)


@unittest.skipIf(client_missing(), client_missing())
class TextOnlyModelTest(unittest.TestCase):
    def test_images_are_refused(self):
        # The same folder without its vision configuration.
        text_only = tempfile.mkdtemp(prefix="varnix_text_only_")
        self.addCleanup(shutil.rmtree, text_only, True)
        for name in os.listdir(folder()):
            if os.path.isfile(os.path.join(folder(), name)):
                shutil.copy(os.path.join(folder(), name), text_only)
        with open(os.path.join(text_only, "config.json")) as f:
            config = json.load(f)
        del config["vision_config"]
        with open(os.path.join(text_only, "config.json"), "w") as f:
            json.dump(config, f)
        server = server_test.Server(["--model", text_only])
        self.addCleanup(server.stop)
        server.wait_state("ready")
        report = run_plan(server.port, [("image", "create", ask(with_image(data_url("picture.png", "image/png")))),
                                        ("text", "create", ask([{"role": "user", "content": "Hello"}]))])
        err = report["image"]["error"]
        self.assertEqual(err["status"], 400, err)
        self.assertIn("the loaded model has no vision tower", err["message"])
        self.assertNotIn("error", report["text"], report["text"])


PLAIN_CHATML = (
    "{% for message in messages %}{{ '<|im_start|>' + message['role'] + '\\n' + message['content'] + '<|im_end|>' + "
    "'\\n' }}{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}")


@unittest.skipIf(client_missing(), client_missing())
class PlainTemplateTest(unittest.TestCase):
    def test_images_through_a_template_that_only_joins_texts(self):
        plain = tempfile.mkdtemp(prefix="varnix_plain_template_")
        self.addCleanup(shutil.rmtree, plain, True)
        for name in os.listdir(folder()):
            if os.path.isfile(os.path.join(folder(), name)):
                shutil.copy(os.path.join(folder(), name), plain)
        with open(os.path.join(plain, "chat_template.jinja"), "w") as f:
            f.write(PLAIN_CHATML)
        server = server_test.Server(["--model", plain])
        self.addCleanup(server.stop)
        server.wait_state("ready")
        png = data_url("picture.png", "image/png")
        report = run_plan(server.port, [("png", "create", ask(with_image(png))),
                                        ("png_stream", "stream", ask(with_image(png))),
                                        ("typed", "create", ask(with_image(png, TYPED)))])
        ref = reference()
        want = [[t] for t in ref["greedy"]]
        for name in ("png", "typed"):
            self.assertNotIn("error", report[name], "%s\n%s" % (report[name], server.stderr()[-2000:]))
        self.assertEqual(answer_bytes(report["png"]), want)
        self.assertEqual(report["png"]["usage"]["prompt_tokens"], len(ref["prompt"]))
        self.assertEqual([t["bytes"] for t in streamed(report["png_stream"]["chunks"])["logprobs"]], want)
        first = ref["messages"][0]["content"][0]["text"]
        self.assertEqual(report["typed"]["usage"]["prompt_tokens"],
                         len(ref["prompt"]) - len(first.encode()) + len(TYPED.encode()))


def jpeg_claiming(width, height, size):
    """A real baseline JPEG of a 16 x 16 picture whose frame header claims
    width x height, padded with a comment to `size` bytes."""
    work = tempfile.mkdtemp(prefix="varnix_bomb_")
    try:
        ppm = os.path.join(work, "small.ppm")
        with open(ppm, "wb") as f:
            f.write(b"P6\n16 16\n255\n" + bytes([200, 120, 40]) * 256)
        out = os.path.join(work, "small.jpg")
        subprocess.run(["cjpeg", "-baseline", "-outfile", out, ppm], check=True)
        with open(out, "rb") as f:
            data = bytearray(f.read())
    finally:
        shutil.rmtree(work, True)
    sof = data.index(b"\xff\xc0")
    data[sof + 5:sof + 9] = height.to_bytes(2, "big") + width.to_bytes(2, "big")
    pad = size - len(data) - 4
    assert pad >= 0, len(data)
    return bytes(data[:2]) + b"\xff\xfe" + (pad + 2).to_bytes(2, "big") + b"x" * pad + bytes(data[2:])


def bomb_url(data, media):
    return "data:%s;base64,%s" % (media, base64.b64encode(data).decode())


class HeaderBombTest(unittest.TestCase):
    """Small files whose headers claim the largest sizes, sixteen at once:
    the process-wide decoding budget keeps the server small."""

    def test_sixteen_header_bombs_at_once_keep_the_server_small(self):
        jpeg = jpeg_claiming(16000, 2500, 657)
        self.assertEqual(len(jpeg), 657)
        png = huge_png(16384, 2441)
        server = server_test.Server(["--model", folder()])
        self.addCleanup(server.stop)
        server.wait_state("ready")
        for name, url in (("jpeg", bomb_url(jpeg, "image/jpeg")), ("png", bomb_url(png, "image/png"))):
            body = json.dumps(ask(with_image(url), max_tokens=1))
            replies = [None] * 16

            def send(i):
                replies[i] = server.request("POST", "/v1/chat/completions", body)

            threads = [threading.Thread(target=send, args=(i,)) for i in range(16)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            for i, (status, _, text) in enumerate(replies):
                with self.subTest(name=name, request=i):
                    if name == "jpeg":
                        self.assertEqual(status, 400, text)
                        self.assertIn("image 1 (message 1): truncated or corrupt JPEG image", text)
                    else:
                        # Answered, or told to come back while the others decode.
                        self.assertIn(status, (200, 503), text)
                        if status == 503:
                            self.assertEqual(json.loads(text)["error"]["type"], "server_error")
        with open("/proc/%d/status" % server.proc.pid) as f:
            peak_kb = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
        self.assertLess(peak_kb, 300 << 10, "peak memory %d KiB" % peak_kb)


class ImagesBeyondTheContextTest(unittest.TestCase):
    """Requests whose images cannot fit the context are refused from the
    images' headers, before any image is decoded, many at once."""

    def test_twelve_requests_of_sixteen_images_each_are_refused_undecoded(self):
        model = tempfile.mkdtemp(prefix="varnix_vision_ctx_")
        self.addCleanup(shutil.rmtree, model, True)
        for name in os.listdir(folder()):
            src = os.path.join(folder(), name)
            if os.path.isfile(src):
                shutil.copy(src, model)
        with open(os.path.join(model, "config.json")) as f:
            config = json.load(f)
        config["max_position_embeddings"] = 256
        if isinstance(config.get("text_config"), dict):
            config["text_config"]["max_position_embeddings"] = 256
        with open(os.path.join(model, "config.json"), "w") as f:
            json.dump(config, f)
        server = server_test.Server(["--model", model])
        self.addCleanup(server.stop)
        server.wait_state("ready")
        url = bomb_url(huge_png(896, 896), "image/png")
        messages = [{"role": "user", "content": [{"type": "text", "text": "what are these?"}] +
                     [{"type": "image_url", "image_url": {"url": url}} for _ in range(16)]}]
        body = json.dumps({"messages": messages, "max_tokens": 1})
        replies = [None] * 12

        def send(i):
            replies[i] = server.request("POST", "/v1/chat/completions", body)

        threads = [threading.Thread(target=send, args=(i,)) for i in range(12)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for i, (status, _, text) in enumerate(replies):
            with self.subTest(request=i):
                self.assertEqual(status, 400, text)
                error = json.loads(text)["error"]
                self.assertRegex(error["message"], r"the prompt is \d+ tokens, but the model's context holds 256")
                self.assertEqual(error["param"], "messages")
        self.assertNotIn("decoded and scaled", server.stderr())
        with open("/proc/%d/status" % server.proc.pid) as f:
            peak_kb = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
        self.assertLess(peak_kb, 400 << 10, "peak memory %d KiB" % peak_kb)


def tearDownModule():
    if _root is not None:
        shutil.rmtree(_root, True)


if __name__ == "__main__":
    unittest.main()
