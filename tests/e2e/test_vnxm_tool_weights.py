#!/usr/bin/python3
"""vnxm-tool's offline weight and device verbs, run as a developer would:
plan (read back with tomllib), checkpoint and checkpoint-list (decoded with
protoc), op (compared with numpy) and ext-probe (messages and the single
"[varnix] " line)."""
import atexit
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import tomllib
import unittest

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("VEK_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))
BIN_DIR = os.path.dirname(os.environ.get("VARNIX_BIN", os.path.join(SOURCE, "build", "bin", "varnix-server")))
TOOL = os.path.join(BIN_DIR, "vnxm-tool")

sys.path.insert(0, os.path.join(SOURCE, "tests", "fixtures"))


_pocl_cache = tempfile.mkdtemp(prefix="vnxm-pocl-")
atexit.register(shutil.rmtree, _pocl_cache, ignore_errors=True)


def run_tool(*args, env=None):
    full_env = dict(os.environ)
    full_env.pop("VAR_NIX_METALLIB", None)
    # The OpenCL runtime's compiled-kernel cache stays out of the user's home.
    full_env["POCL_CACHE_DIR"] = _pocl_cache
    if env:
        full_env.update(env)
    return subprocess.run([TOOL, *args], capture_output=True, text=True, env=full_env, timeout=120)


def write_f32(path, tensors):
    """A safetensors file of float32 numpy arrays."""
    from make_llama import write_safetensors
    write_safetensors(path, {name: ("F32", list(a.shape), np.ascontiguousarray(a, dtype="<f4").tobytes())
                             for name, a in tensors.items()})


class Plan(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vnxm-plan-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def test_plan_reads_back_with_tomllib_even_for_names_with_quotes(self):
        names = {
            "model.layers.1.mlp.up_proj.weight": (64, 32),
            'model.layers.1.mlp.odd"name\\with\tescapes.weight': (16, 8),
            "model.norm.weight": (32,),
        }
        write_f32(os.path.join(self.dir, "model.safetensors"),
                  {n: np.zeros(s, dtype=np.float32) for n, s in names.items()})
        with open(os.path.join(self.dir, "config.json"), "w") as f:
            f.write('{"num_hidden_layers": 4}')
        out = run_tool("plan", self.dir, "--target", "3.5")
        self.assertEqual(out.returncode, 0, out.stderr)
        plan = tomllib.loads(out.stdout)
        self.assertEqual(plan["target_bpw"], 3.5)
        rules = {r["tensor"]: r for r in plan["rule"]}
        self.assertEqual(set(rules), set(names))
        self.assertEqual(rules["model.norm.weight"]["bits"], 16)
        self.assertEqual(rules["model.norm.weight"]["tier"], "critical")
        self.assertEqual(rules["model.layers.1.mlp.up_proj.weight"]["codec"], "int4")
        self.assertEqual([r["tensor"] for r in plan["rule"]], sorted(names, key=lambda s: s.encode()))
        self.assertEqual(plan["fits"], plan["effective_bpw"] <= 3.5)

    def test_bad_target_and_missing_folder_fail_with_a_message(self):
        for args in (["plan", self.dir, "--target", "abc"], ["plan", os.path.join(self.dir, "none"), "--target", "4"],
                     ["plan", self.dir]):
            out = run_tool(*args)
            self.assertEqual(out.returncode, 1, args)
            self.assertTrue(out.stderr.startswith("vnxm-tool: "), out.stderr)


def read_safetensors(path):
    """name -> (dtype, shape, bytes) of a safetensors file."""
    import json
    with open(path, "rb") as f:
        n = struct.unpack("<Q", f.read(8))[0]
        header = json.loads(f.read(n))
        body = f.read()
    header.pop("__metadata__", None)
    return {k: (v["dtype"], v["shape"], body[v["data_offsets"][0]:v["data_offsets"][1]]) for k, v in header.items()}


class Checkpoint(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vnxm-ckpt-")
        subprocess.run(["/usr/bin/python3", os.path.join(SOURCE, "tests", "fixtures", "cached.py"),
                        "make_llama.py", cls.dir],
                       check=True, stdout=subprocess.DEVNULL, timeout=300)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_checkpoint_of_the_tiny_llama_decodes_with_protoc_and_holds_every_tensor(self):
        for model in ("llama_bf16_gqa", "llama_f32_gqa_bias"):
            with self.subTest(model):
                folder = os.path.join(self.dir, model)
                out = os.path.join(self.dir, model + ".ckpt")
                r = run_tool("checkpoint", folder, out, "--model-id", "tiny/" + model)
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(out, "rb") as f:
                    decoded = subprocess.run(
                        ["protoc", "--decode=vnxp_proto.CheckpointProto",
                         "-I" + os.path.join(SOURCE, "server", "checkpoint"), "tensor.proto"],
                        stdin=f, capture_output=True, check=True, timeout=60).stdout.decode("latin-1")
                self.assertIn('model_id: "tiny/%s"' % model, decoded)
                want = read_safetensors(os.path.join(folder, "model.safetensors"))
                names = [line.split('"')[1] for line in decoded.splitlines() if line.strip().startswith("name:")]
                self.assertEqual(names, sorted(want))
                # checkpoint-list reads each tensor back.
                listed = run_tool("checkpoint-list", out)
                self.assertEqual(listed.returncode, 0, listed.stderr)
                lines = listed.stdout.splitlines()
                self.assertEqual(lines[0], "model_id tiny/" + model)
                rows = {l.split(" ")[0]: l.split(" ")[1:] for l in lines[1:]}
                self.assertEqual(set(rows), set(want))
                for name, (dtype, shape, data) in want.items():
                    self.assertEqual(rows[name], [dtype if dtype in ("F16", "BF16") else "F32",
                                                  "[" + ",".join(map(str, shape)) + "]", str(len(data))], name)
                self.assertEqual(self.raw_data(out), {n: d for n, (_, _, d) in want.items()
                                                      if want[n][0] in ("F32", "F16", "BF16")})

    @staticmethod
    def raw_data(path):
        """name -> data bytes, from the protobuf wire format read by hand."""
        def varint(b, i):
            v = s = 0
            while True:
                c = b[i]
                i += 1
                v |= (c & 0x7F) << s
                s += 7
                if c < 0x80:
                    return v, i
        with open(path, "rb") as f:
            b = f.read()
        out, i = {}, 0
        while i < len(b):
            tag, i = varint(b, i)
            n, i = varint(b, i)
            if tag == 0x12:
                msg, j, name, data = b[i:i + n], 0, None, b""
                while j < len(msg):
                    t, j = varint(msg, j)
                    if t & 7 == 0:
                        _, j = varint(msg, j)
                        continue
                    m, j = varint(msg, j)
                    if t == 0x1A:
                        data = msg[j:j + m]
                    elif t == 0x22:
                        name = msg[j:j + m].decode()
                    j += m
                out[name] = data
            i += n
        return out

    def test_unreadable_input_fails_with_a_message(self):
        junk = os.path.join(self.dir, "junk.ckpt")
        with open(junk, "wb") as f:
            f.write(b"\xff\xff\xff")
        for args in (["checkpoint-list", junk], ["checkpoint-list", self.dir],
                     ["checkpoint", os.path.join(self.dir, "none"), junk + "2", "--model-id", "x"],
                     ["checkpoint", self.dir, junk + "3"]):
            r = run_tool(*args)
            self.assertEqual(r.returncode, 1, args)
            self.assertTrue(r.stderr.startswith("vnxm-tool: "), r.stderr)


def write_raw_safetensors(path, header, data):
    """A safetensors file with the header text exactly as given."""
    text = header.encode()
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)) + text + data)


# Headers whose shapes, offsets and dtypes disagree: (what, header, expected message part).
HOSTILE_HEADERS = [
    ("shape larger than its bytes", '{"%s":{"dtype":"F32","shape":[4096],"data_offsets":[0,16]}}',
     "has a shape of 16384 bytes but data offsets [0, 16] of 16 bytes"),
    ("shape smaller than its bytes", '{"%s":{"dtype":"F32","shape":[2],"data_offsets":[0,16]}}',
     "has a shape of 8 bytes"),
    ("product wrapping to zero", '{"%s":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,0]}}',
     "overflows"),
    ("product wrapping to four bytes", '{"%s":{"dtype":"F32","shape":[18446744073709551617],"data_offsets":[0,4]}}',
     "overflows"),
    ("unknown dtype", '{"%s":{"dtype":"I8","shape":[16],"data_offsets":[0,16]}}',
     "has dtype 'I8' (F32, F16 and BF16 are read)"),
    ("wider dtype", '{"%s":{"dtype":"F64","shape":[2],"data_offsets":[0,16]}}', "has dtype 'F64'"),
    ("dtype a number", '{"%s":{"dtype":7,"shape":[4],"data_offsets":[0,16]}}', "has a dtype that is not a string"),
    ("shape a string", '{"%s":{"dtype":"F32","shape":"64","data_offsets":[0,16]}}', "has no readable shape"),
    ("offsets text", '{"%s":{"dtype":"F32","shape":[4],"data_offsets":["0","16"]}}', "has no readable data offsets"),
]


class HostileSafetensors(unittest.TestCase):
    """checkpoint and op refuse a file whose entries do not describe their bytes, and write nothing."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vnxm-hostile-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def test_checkpoint_and_op_refuse_and_write_nothing(self):
        data = bytes(range(16))
        for what, header, message in HOSTILE_HEADERS:
            folder = os.path.join(self.dir, what.replace(" ", "_"))
            os.mkdir(folder)
            write_raw_safetensors(os.path.join(folder, "model.safetensors"), header % "w", data)
            write_raw_safetensors(os.path.join(folder, "in.safetensors"), header % "in0", data)
            for verb, args in (("checkpoint", [folder, os.path.join(folder, "out.ckpt"), "--model-id", "x"]),
                               ("op", ["softmax", os.path.join(folder, "in.safetensors"),
                                       os.path.join(folder, "out.safetensors")])):
                with self.subTest(what=what, verb=verb):
                    r = run_tool(verb, *args)
                    self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                    self.assertTrue(r.stderr.startswith("vnxm-tool: load_safetensors: tensor '"), r.stderr)
                    self.assertIn(message, r.stderr)
                    self.assertFalse(os.path.exists(args[1] if verb == "checkpoint" else args[2]))

    def test_a_header_that_is_no_object_is_refused(self):
        """A header length of 3 holds no tensor list: refused, not "wrote 0 tensors"."""
        for what, raw in (("length 3", struct.pack("<Q", 3) + b'{"a'), ("length 0", struct.pack("<Q", 0) + b"xx"),
                          ("a list", struct.pack("<Q", 2) + b"[]")):
            folder = os.path.join(self.dir, what.replace(" ", "_"))
            os.mkdir(folder)
            with open(os.path.join(folder, "model.safetensors"), "wb") as f:
                f.write(raw)
            with self.subTest(what):
                out = os.path.join(folder, "out.ckpt")
                r = run_tool("checkpoint", folder, out, "--model-id", "x")
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn("is not a JSON object", r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertFalse(os.path.exists(out))


class BlasThreads(unittest.TestCase):
    """No verb multiplies matrices, so none starts the BLAS library's worker
    threads, unless the environment asks for a count."""

    def threads_while_blocked(self, env):
        """The thread count of `vnxm-tool gguf` blocked opening a FIFO."""
        folder = tempfile.mkdtemp(prefix="vnxm-blas-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        fifo = os.path.join(folder, "in.gguf")
        os.mkfifo(fifo)
        full_env = {k: v for k, v in os.environ.items()
                    if k not in ("OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS", "OMP_NUM_THREADS")}
        full_env.update(env)
        p = subprocess.Popen([TOOL, "gguf", fifo], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full_env)
        try:
            # Blocked in open until a writer comes: every library has loaded.
            for _ in range(500):
                with open("/proc/%d/wchan" % p.pid) as f:
                    if f.read() == "wait_for_partner":
                        break
                time.sleep(0.02)
            else:
                self.fail("vnxm-tool never waited on the FIFO")
            count = len(os.listdir("/proc/%d/task" % p.pid))
            os.close(os.open(fifo, os.O_WRONLY))
            _, err = p.communicate(timeout=60)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.assertEqual(p.returncode, 1, err)
        self.assertIn(b"not a regular file", err)
        return count

    def test_no_worker_threads_unless_asked(self):
        self.assertEqual(self.threads_while_blocked({}), 1)
        self.assertEqual(self.threads_while_blocked({"OPENBLAS_NUM_THREADS": "3"}), 3)


class Op(unittest.TestCase):
    """Ops on the device (pocl's CPU device here) against numpy."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vnxm-op-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.rng = np.random.default_rng(5)

    def run_op(self, name, *inputs):
        src = os.path.join(self.dir, name + ".in.safetensors")
        dst = os.path.join(self.dir, name + ".out.safetensors")
        write_f32(src, {"in%d" % i: a for i, a in enumerate(inputs)})
        r = run_tool("op", name, src, dst)
        self.assertEqual(r.returncode, 0, r.stderr)
        dtype, shape, data = read_safetensors(dst)["out0"]
        self.assertEqual(dtype, "F32")
        return np.frombuffer(data, dtype="<f4").reshape(shape), r.stdout

    def test_matmul_layernorm_softmax_equal_numpy(self):
        a = self.rng.standard_normal((4, 3), dtype=np.float32)
        b = self.rng.standard_normal((3, 10), dtype=np.float32)
        out, said = self.run_op("matmul", a, b)
        np.testing.assert_allclose(out, a @ b, rtol=1e-5, atol=1e-5)
        self.assertEqual(said, "matmul_f32: 2x1x1 groups of 8x8x1 threads\n")

        x = self.rng.standard_normal((2, 3, 8), dtype=np.float32) * 3 + 1
        w = self.rng.standard_normal(8, dtype=np.float32)
        bias = self.rng.standard_normal(8, dtype=np.float32)
        out, said = self.run_op("layernorm", x, w, bias)
        mean = x.mean(axis=-1, keepdims=True)
        var = x.var(axis=-1, keepdims=True)
        np.testing.assert_allclose(out, (x - mean) / np.sqrt(var + 1e-5) * w + bias, rtol=1e-4, atol=1e-5)
        self.assertEqual(said, "layernorm_f32: 6x1x1 groups of 256x1x1 threads\n")

        x = self.rng.standard_normal((3, 300), dtype=np.float32) * 4
        out, _ = self.run_op("softmax", x)
        e = np.exp(x - x.max())
        np.testing.assert_allclose(out, e / e.sum(), rtol=1e-5, atol=1e-8)

        # A scalar holds one element: its softmax is 1, written as a scalar.
        out, _ = self.run_op("softmax", np.array(-3.5, dtype=np.float32))
        self.assertEqual(out.shape, ())
        self.assertEqual(float(out), 1.0)

    def test_refusals_fail_with_the_op_message(self):
        a = np.zeros((4, 3), dtype=np.float32)
        b = np.zeros((5, 2), dtype=np.float32)
        src = os.path.join(self.dir, "bad.safetensors")
        write_f32(src, {"in0": a, "in1": b})
        for args, message in ((["op", "matmul", src, os.path.join(self.dir, "o")], "matmul: inner dims mismatch"),
                              (["op", "gelu", src, os.path.join(self.dir, "o")], "OpRegistry: unknown op 'gelu'"),
                              (["op", "layernorm", src, os.path.join(self.dir, "o")],
                               "layernorm: need x, weight, bias")):
            r = run_tool(*args)
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.stderr, "vnxm-tool: " + message + "\n")
            self.assertFalse(os.path.exists(os.path.join(self.dir, "o")))

    def test_program_file_from_the_environment(self):
        a = np.ones((2, 2), dtype=np.float32)
        src = os.path.join(self.dir, "mm.safetensors")
        write_f32(src, {"in0": a, "in1": a})
        junk = os.path.join(self.dir, "junk.metallib")
        with open(junk, "w") as f:
            f.write("not a kernel program\n")
        for path in (os.path.join(self.dir, "none.metallib"), junk):
            r = run_tool("op", "matmul", src, os.path.join(self.dir, "o"), env={"VAR_NIX_METALLIB": path})
            self.assertEqual(r.returncode, 1)
            self.assertTrue(r.stderr.endswith("vnxm-tool: matmul: metallib not loaded\n"), r.stderr)
        r = run_tool("op", "matmul", src, os.path.join(self.dir, "o"),
                     env={"VAR_NIX_METALLIB": os.path.join(SOURCE, "server", "device", "kernels.cl")})
        self.assertEqual(r.returncode, 0, r.stderr)


SUFFIX = (" \u2014 falling back to JIT kernels (unset VAR_NIX_NATIVE_EXT or set VNXM_NATIVE_EXT_DISPATCH=0"
          " to silence)")


class ExtProbe(unittest.TestCase):
    """Libraries compiled here with gcc stand in for native extensions."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vnxm-ext-")
        src = os.path.join(cls.dir, "ext.c")
        with open(src, "w") as f:
            f.write("#ifdef ABI\nunsigned int vnxm_ext_abi_version(void) { return ABI; }\n#endif\n"
                    "void vnxm_probe_kernel(void) {}\n")
        cls.libs = {}
        for name, flags in (("good", ["-DABI=1"]), ("abi2", ["-DABI=2"]), ("old", [])):
            out = os.path.join(cls.dir, "lib%s.so" % name)
            subprocess.run(["gcc", "-shared", "-fPIC", "-o", out, src, *flags], check=True, timeout=60)
            cls.libs[name] = out
        cls.libs["text"] = os.path.join(cls.dir, "notalib.so")
        with open(cls.libs["text"], "w") as f:
            f.write("plain text\n")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def probe(self, *symbols, path=None, dispatch=None):
        env = dict(os.environ)
        env.pop("VAR_NIX_NATIVE_EXT", None)
        env.pop("VNXM_NATIVE_EXT_DISPATCH", None)
        if path is not None:
            env["VAR_NIX_NATIVE_EXT"] = path
        if dispatch is not None:
            env["VNXM_NATIVE_EXT_DISPATCH"] = dispatch
        return subprocess.run([TOOL, "ext-probe", *symbols], capture_output=True, text=True, env=env, timeout=60)

    def test_messages_and_the_single_log_line(self):
        libs = self.libs
        cases = [
            # (what, path, dispatch, symbols, status, message, logged)
            ("unconfigured", None, None, [], 1,
             "no native extension configured (VAR_NIX_NATIVE_EXT unset) \u2014 JIT path", False),
            ("disabled", libs["good"], "0", [], 1,
             "native extension dispatch disabled (VNXM_NATIVE_EXT_DISPATCH=0) \u2014 JIT path", False),
            ("good", libs["good"], None, ["vnxm_probe_kernel", "strlen"], 0,
             "native extension probed OK at '%s' (ABI v1)" % libs["good"], False),
            ("abi 2", libs["abi2"], None, [], 1,
             "native extension ABI mismatch at '%s': built for v2, this binary speaks v1" % libs["abi2"] + SUFFIX, True),
            ("no handshake", libs["old"], None, [], 1,
             "native extension at '%s' predates the ABI handshake (missing vnxm_ext_abi_version)" % libs["old"]
             + SUFFIX, True),
            ("missing", libs["good"], None, ["vnxm_a", "vnxm_b"], 1,
             "native extension at '%s' is missing required symbols: vnxm_a, vnxm_b" % libs["good"] + SUFFIX, True),
            ("absent", os.path.join(self.dir, "none.so"), None, [], 1,
             "native extension not found at '%s'" % os.path.join(self.dir, "none.so") + SUFFIX, True),
        ]
        for what, path, dispatch, symbols, status, message, logged in cases:
            with self.subTest(what):
                out = self.probe(*symbols, path=path, dispatch=dispatch)
                self.assertEqual(out.returncode, status, out.stderr)
                self.assertEqual(out.stdout, message + "\n")
                self.assertEqual(out.stderr, "[varnix] " + message + "\n" if logged else "")

    def test_not_a_library_is_refused_without_echoing_it(self):
        out = self.probe(path=self.libs["text"])
        self.assertEqual(out.returncode, 1)
        self.assertTrue(out.stdout.startswith("native extension failed to load: "), out.stdout)
        self.assertIn(self.libs["text"], out.stdout)
        self.assertNotIn("plain text", out.stdout + out.stderr)
        self.assertEqual(out.stderr.count("[varnix] "), 1)


if __name__ == "__main__":
    unittest.main()
