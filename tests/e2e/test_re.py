"""`vek re` as a new user meets it: the Mach-O reader and function scanner
checked against LLVM's own tools on executables built here with clang and
lld, reverse projects made from an app bundle, and damaged files refused."""

import filecmp
import os
import re
import resource
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
import make_macho  # noqa: E402

VEK = os.path.abspath(os.environ.get("VEK_BIN", os.path.join(os.path.dirname(__file__), "..", "..", "build", "bin", "vek")))
LLVM = make_macho.LLVM_BIN

INFO_PLIST = """<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key>
  <string>{ident}</string>
  <key>CFBundleShortVersionString</key>
  <string>{version}</string>
</dict>
</plist>
"""

FIXTURES = None
SKIP_REASON = None


def setUpModule():
    global FIXTURES, SKIP_REASON, _fixture_dir
    _fixture_dir = tempfile.mkdtemp(prefix="vek-re-fixtures-")
    try:
        FIXTURES = make_macho.build(_fixture_dir)
    except make_macho.Missing as e:
        SKIP_REASON = "clang/lld for Mach-O are not installed: " + str(e)
    except subprocess.CalledProcessError as e:
        SKIP_REASON = "clang cannot link a Mach-O here: " + e.stderr.decode(errors="replace")[:300]


def tearDownModule():
    shutil.rmtree(_fixture_dir, ignore_errors=True)


def llvm(name, *args):
    return subprocess.run([os.path.join(LLVM, name), *args], check=True, capture_output=True, text=True,
                          timeout=60).stdout


def otool_sections(path):
    """(segname, sectname, addr, size, offset, zero_fill) of every section, from llvm-otool -l."""
    out = []
    for block in llvm("llvm-otool", "-l", path).split("Section\n")[1:]:
        fields = {}
        for key, value in re.findall(r"^\s*(\w+) (\S+)$", block, re.M):
            fields.setdefault(key, value)  # the section's own, not the next command's
        out.append((fields["segname"], fields["sectname"], int(fields["addr"], 16), int(fields["size"], 16),
                    int(fields["offset"]), int(fields["flags"], 16) & 0xFF in (0x1, 0xC, 0x12)))
    return out


def fat_arches(path):
    """(offset, size) of each fat entry, from llvm-otool -f."""
    text = llvm("llvm-otool", "-f", path)
    return [(int(o), int(s)) for o, s in re.findall(r"offset (\d+)\n\s*size (\d+)", text)]


def macho_with_unwind(unwind):
    """An x86_64 executable of one __TEXT segment: __text (4 KiB of nops at
    0x100001000, file offset 0x1000) and __unwind_info (file offset 0x2000)
    holding `unwind`."""
    end = 0x2000 + len(unwind)
    f = struct.pack("<8I", 0xFEEDFACF, 0x01000007, 3, 2, 1, 72 + 2 * 80, 0, 0)
    f += struct.pack("<II16s4Q4I", 0x19, 72 + 2 * 80, b"__TEXT", 0x100000000, end, 0, end, 5, 5, 2, 0)
    for name, addr, size, offset in ((b"__text", 0x100001000, 0x1000, 0x1000),
                                     (b"__unwind_info", 0x100002000, len(unwind), 0x2000)):
        f += struct.pack("<16s16s2Q8I", name, b"__TEXT", addr, size, offset, 0, 0, 0, 0, 0, 0, 0)
    return f.ljust(0x1000, b"\0") + b"\x90" * 0x1000 + unwind


def one_page_unwind_table(first_level_entries):
    """A compressed-unwind table whose first-level entries all name one page
    of 65,535 entries cycling through the 1,024 words of __text."""
    page_at = 28 + 12 * (first_level_entries + 1)
    u = struct.pack("<7I", 1, 28, 0, 28, 0, 28, first_level_entries + 1)
    u += struct.pack("<3I", 0x1000, page_at, 0) * first_level_entries + struct.pack("<3I", 0x2000, 0, 0)
    u += struct.pack("<3I", 3, (0xFFFF << 16) | 12, 0)
    return u + b"".join(struct.pack("<I", (i % 1024) * 4) for i in range(0xFFFF))


def macho_with_symbols(code, symbols, strings):
    """An x86_64 executable whose __text is `code` (at 0x100001000, file
    offset 0x1000), with `symbols` text symbols at distinct addresses that
    all name string index 0 of the string table `strings`."""
    symoff = 0x1000 + len(code)
    stroff = symoff + 16 * symbols
    f = struct.pack("<8I", 0xFEEDFACF, 0x01000007, 3, 2, 2, 72 + 80 + 24, 0, 0)
    f += struct.pack("<II16s4Q4I", 0x19, 72 + 80, b"__TEXT", 0x100000000, symoff, 0, symoff, 5, 5, 1, 0)
    f += struct.pack("<16s16s2Q8I", b"__text", b"__TEXT", 0x100001000, len(code), 0x1000, 0, 0, 0, 0, 0, 0, 0)
    f += struct.pack("<6I", 2, 24, symoff, symbols, stroff, len(strings))
    f = f.ljust(0x1000, b"\0") + code
    f += b"".join(struct.pack("<IBBHQ", 0, 0x0F, 1, 0, 0x100001000 + i) for i in range(symbols))
    return f + strings


class ReBase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="vek-re-")
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home)
        self.root = os.path.join(self.home, ".vek", "projects-reversing")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def vek(self, *args, check=True, extra_env=None, timeout=20):
        env = {"HOME": self.home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "USER": "re-tester"}
        env.update(extra_env or {})
        proc = subprocess.run([VEK, "re", *args], capture_output=True, text=True, env=env, cwd=self.tmp,
                              timeout=timeout, stdin=subprocess.DEVNULL)
        if check:
            self.assertEqual(proc.returncode, 0, proc.stderr)
        return proc


class UntrustedFiles(ReBase):
    """Files made here byte by byte, no compiler needed."""

    def test_funcscan_reads_a_page_named_100000_times_once(self):
        path = os.path.join(self.tmp, "one-page")
        with open(path, "wb") as f:
            f.write(macho_with_unwind(one_page_unwind_table(100000)))
        # Reading the page once per entry took minutes; once, it is quick.
        proc = self.vek("funcscan", path, timeout=5)
        self.assertEqual(proc.stdout, "count=1024 symbol=0 unwind=1024 cflow=0 calltarget=0\n")

    def test_funcscan_stays_bounded_on_hostile_names_and_calls(self):
        # 2,000 symbols all naming one unterminated 1 MiB string, and a
        # __text of 63 MiB of calls to distinct places: under a 1 GiB
        # address-space limit both are scanned whole (the names read inside
        # the string table, with a cap; the targets kept up to a bound).
        names = os.path.join(self.tmp, "names")
        with open(names, "wb") as f:
            f.write(macho_with_symbols(b"\x90" * 0x1000, 2000, b"x" * (1 << 20)))
        calls = os.path.join(self.tmp, "calls")
        with open(calls, "wb") as f:
            f.write(macho_with_symbols(b"\xe8\0\0\0\0" * ((63 << 20) // 5), 0, b""))
        limit = lambda: resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
        for path, out, err in ((names, "count=2000 symbol=2000 unwind=0 cflow=0 calltarget=0\n", ""),
                               (calls, "count=1048576 symbol=0 unwind=0 cflow=0 calltarget=1048576\n",
                                "note: the call-target scan stopped at its bound of 1048576 targets; more calls were "
                                "not read\n")):
            env = {"HOME": self.home, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
            proc = subprocess.run([VEK, "re", "funcscan", path], capture_output=True, text=True, env=env,
                                  cwd=self.tmp, timeout=120, stdin=subprocess.DEVNULL, preexec_fn=limit)
            self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, out, err), path)

    def test_a_file_over_the_size_limit_is_named_as_such(self):
        path = os.path.join(self.tmp, "big")
        with open(path, "wb") as f:
            f.truncate(70 << 20)
        want = f"{path}: the file is too large (73400320 bytes); `vek re` reads files up to 64 MiB (67108864 bytes)\n"
        for verb, extra in (("info", []), ("addr", ["va:0"]), ("funcscan", []), ("locate", []), ("new", []),
                            ("save", [])):
            with self.subTest(verb):
                proc = self.vek(verb, path, *extra, check=False)
                self.assertEqual(proc.returncode, 1)
                self.assertTrue(proc.stderr.startswith("error: ") and proc.stderr.endswith(want), proc.stderr)


class ReTest(ReBase):
    def setUp(self):
        if SKIP_REASON:
            self.skipTest(SKIP_REASON)
        super().setUp()

    # ---- the reader ----

    def test_info_matches_otool(self):
        for name in ("x86", "arm"):
            with self.subTest(name):
                out = self.vek("info", FIXTURES[name]).stdout.splitlines()
                size = os.path.getsize(FIXTURES[name])
                self.assertEqual(out[0], "fat=false slices=1")
                want = otool_sections(FIXTURES[name])
                arch = "x86_64" if name == "x86" else "arm64"
                self.assertEqual(out[1], f"slice[0] arch={arch} offset=0x0 size=0x{size:x} sections={len(want)}")
                got = [l for l in out[2:]]
                self.assertEqual(got, [f"  {seg}.{sect} va=0x{a:x} off=0x{o:x} size=0x{s:x}"
                                       for seg, sect, a, s, o, _ in want])
        out = self.vek("info", FIXTURES["fat"]).stdout.splitlines()
        arches = fat_arches(FIXTURES["fat"])
        self.assertEqual(out[0], "fat=true slices=2")
        slice_lines = [l for l in out if l.startswith("slice[")]
        for i, ((off, size), arch, thin) in enumerate(zip(arches, ("x86_64", "arm64"), ("x86", "arm"))):
            sections = otool_sections(FIXTURES[thin])
            self.assertEqual(slice_lines[i],
                             f"slice[{i}] arch={arch} offset=0x{off:x} size=0x{size:x} sections={len(sections)}")
            start = out.index(slice_lines[i]) + 1
            self.assertEqual(out[start:start + len(sections)],
                             [f"  {seg}.{sect} va=0x{a:x} off=0x{o + off:x} size=0x{s:x}"
                              for seg, sect, a, s, o, _ in sections])

    def test_addr_translates_both_ways(self):
        fat_offset = fat_arches(FIXTURES["fat"])[0][0]
        for name, base in (("x86", 0), ("fat", fat_offset)):
            for seg, sect, addr, size, offset, zero_fill in otool_sections(FIXTURES["x86"]):
                if zero_fill:
                    continue
                with self.subTest(file=name, section=sect):
                    va, off = addr + size - 1, base + offset + size - 1
                    want = f"off=0x{off:x}  va=0x{va:x}  section={seg}.{sect}  arch=x86_64"
                    self.assertEqual(self.vek("addr", FIXTURES[name], f"va:0x{va:x}").stdout.strip(), want)
                    self.assertEqual(self.vek("addr", FIXTURES[name], f"off:{off:x}").stdout.strip(), want)
                    self.assertEqual(self.vek("addr", FIXTURES[name], f"0x{off:x}").stdout.strip(), want)
        # Outside every section: past the last one's end, and in a zero-fill
        # section, which has no file bytes (its offset field of 0 covers
        # nothing, so the header's bytes translate to no address).
        sections = otool_sections(FIXTURES["x86"])
        _, _, addr, size, _, _ = sections[-1]
        zero_fill = [s for s in sections if s[5]]
        self.assertTrue(zero_fill)
        for spec in (f"va:{addr + size:x}", f"va:{zero_fill[0][2]:x}", "off:2"):
            with self.subTest(spec):
                proc = self.vek("addr", FIXTURES["x86"], spec, check=False)
                self.assertEqual((proc.returncode, proc.stderr), (1, f"error: {spec}: outside every section\n"))

    def counts(self, *args):
        line = self.vek("funcscan", *args).stdout.strip()
        return dict((k, int(v)) for k, v in re.findall(r"(\w+)=(\d+)", line))

    def test_funcscan_call_targets_match_objdump(self):
        path = FIXTURES["stripped_nounwind"]
        targets = set(int(t, 16) for t in re.findall(r"\bcallq?\s+0x([0-9a-f]+)", llvm("llvm-objdump", "-d", path)))
        self.assertTrue(targets)
        self.assertEqual(self.counts(path),
                         {"count": len(targets), "symbol": 0, "unwind": 0, "cflow": 0, "calltarget": len(targets)})

    def test_funcscan_debug_lines(self):
        path = FIXTURES["stripped_nounwind"]
        cases = [("1", "DEBUG unwind: no __unwind_info section found, arch=x86_64, sections=2\n"
                       'DEBUG   section: seg="__TEXT" sect="__text"\n'
                       'DEBUG   section: seg="__DATA" sect="__common"\n'),
                 ("true", ""),
                 ("", "")]
        for value, want in cases:
            with self.subTest(value=value):
                proc = self.vek("funcscan", path, extra_env={"VEK_FUNCSCAN_DEBUG": value})
                self.assertEqual(proc.stderr, want)
                self.assertTrue(proc.stdout.startswith("count="), proc.stdout)
        proc = self.vek("funcscan", FIXTURES["x86"], extra_env={"VEK_FUNCSCAN_DEBUG": "1"})
        self.assertRegex(proc.stderr, r"\ADEBUG unwind: found section addr=0x[0-9a-f]+ size=0x[0-9a-f]+ "
                                      r"offset=0x[0-9a-f]+\nDEBUG unwind: base_va=0x100000000\n\Z")

    def test_funcscan_bounds_a_damaged_unwind_table(self):
        """Counts in the unwind table that promise more than the section
        holds end the walk at the section's end: the scan still finishes."""
        with open(FIXTURES["stripped"], "rb") as f:
            data = bytearray(f.read())
        _, _, _, _, offset, _ = next(s for s in otool_sections(FIXTURES["stripped"]) if s[1] == "__unwind_info")
        struct.pack_into("<I", data, offset + 24, 0xFFFFFFFF)  # first-level entries
        index = struct.unpack_from("<I", data, offset + 20)[0]
        page = struct.unpack_from("<I", data, offset + index + 4)[0]
        struct.pack_into("<H", data, offset + page + 6, 0xFFFF)  # entries of the first page
        path = os.path.join(self.tmp, "damaged")
        with open(path, "wb") as f:
            f.write(data)
        got = self.counts(path)
        self.assertEqual(got["symbol"], 0)
        self.assertGreaterEqual(got["unwind"], 1)

    def nm_text_addresses(self, path):
        text = llvm("llvm-nm", "--defined-only", path)
        return {int(a, 16) for a, kind, name in re.findall(r"^([0-9a-f]+) ([tT]) (\S+)$", text, re.M)
                if name != "__mh_execute_header"}

    def test_funcscan_symbols_match_nm(self):
        for name, arch in (("x86", []), ("arm", []), ("fat", ["--arch=arm64"])):
            with self.subTest(name):
                thin = FIXTURES["arm" if arch or name == "arm" else "x86"]
                got = self.counts(FIXTURES[name], *arch)
                self.assertEqual(got["symbol"], len(self.nm_text_addresses(thin)))
                self.assertEqual(got["cflow"], 0)
                if name != "x86":
                    self.assertEqual(got["calltarget"], 0)

    def test_funcscan_finds_compact_unwind_entries(self):
        dump = llvm("llvm-objdump", "--macho", "--unwind-info", FIXTURES["stripped"])
        second_level = dump.split("Second level indices:")[1]
        offsets = {int(o, 16) for o in re.findall(r"function offset=0x([0-9a-f]+), encoding", second_level)}
        self.assertTrue(offsets)
        got = self.counts(FIXTURES["stripped"])
        self.assertEqual((got["symbol"], got["unwind"]), (0, len(offsets)))

    # ---- projects ----

    def write_template(self):
        source = os.environ.get("VEK_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
        with open(os.path.join(source, "vek", "src", "re", "templates.default.toml"), encoding="utf-8") as f:
            text = f.read()
        self.assertIn("[template.apps]", text)
        text = re.sub(r"candidates = \[[^\]]*\]", 'candidates = ["~/re-root"]', text)
        os.makedirs(os.path.join(self.home, ".vek"), exist_ok=True)
        with open(os.path.join(self.home, ".vek", "re-project-templates.toml"), "w") as f:
            f.write(text)
        return os.path.join(self.home, "re-root")

    def make_bundle(self, binary_plist=False, ident="com.acme.foo", version="2.4.1"):
        contents = os.path.join(self.tmp, "Applications", "Foo.app", "Contents")
        os.makedirs(os.path.join(contents, "MacOS"), exist_ok=True)
        exe = os.path.join(contents, "MacOS", "Foo")
        shutil.copy2(FIXTURES["fat"], exe)
        plist = os.path.join(contents, "Info.plist")
        with open(plist, "w") as f:
            f.write(INFO_PLIST.format(ident=ident, version=version))
        if binary_plist:
            subprocess.run(["plistutil", "-i", plist, "-o", plist + ".bin", "-f", "bin"], check=True)
            os.replace(plist + ".bin", plist)
            with open(plist, "rb") as f:
                self.assertEqual(f.read(6), b"bplist")
        return exe

    def test_new_creates_the_project_from_a_bundle(self):
        if not shutil.which("plistutil"):
            self.skipTest("plistutil is not installed")
        for binary_plist in (False, True):
            with self.subTest(binary_plist=binary_plist):
                root = self.write_template()
                exe = self.make_bundle(binary_plist)
                out = self.vek("new", exe).stdout
                project = os.path.join(root, "apps", "acme", "foo", "2.4.1", "mac", "intel")
                self.assertEqual(out, f"created project={project} (empty \u2014 1-original seeded, 2-test empty)\n")
                self.assertEqual(sorted(os.listdir(project)),
                                 sorted(["1-original", "2-test", "3-final", "diary", "docs", "plans", "scripts", "sbs",
                                         "xref-kg", "vault", "artifacts"]))
                copy = os.path.join(project, "1-original", "Foo")
                self.assertTrue(filecmp.cmp(copy, exe, shallow=False))
                self.assertEqual(os.stat(copy).st_mode & 0o777, os.stat(exe).st_mode & 0o777)
                with open(os.path.join(project, "diary", "MAIN.md"), encoding="utf-8") as f:
                    self.assertTrue(f.read().startswith("# foo v2.4.1 (intel) \u2014 Agreed Facts\n\n"))
                self.assertEqual(os.listdir(os.path.join(project, "2-test")), [])
                # A second run leaves the user's edits alone.
                with open(copy, "wb") as f:
                    f.write(b"edited")
                self.vek("new", exe)
                with open(copy, "rb") as f:
                    self.assertEqual(f.read(), b"edited")
                shutil.rmtree(root)

    def test_locate_and_save_twice(self):
        exe = self.make_bundle()
        lines = self.vek("locate", exe).stdout.splitlines()
        self.assertEqual(lines, [
            f"target root={self.root} category=apps path=apps/acme/foo/2.4.1/mac/{arch} blanks=0"
            for arch in ("intel", "arm")])
        project = os.path.join(self.root, "apps", "acme", "foo", "2.4.1", "mac", "intel")
        for n in (1, 2):
            out = self.vek("save", exe).stdout
            self.assertEqual(out, f"saved revision={project}/2-test/{n} from={exe}\n")
            self.assertTrue(filecmp.cmp(os.path.join(project, "2-test", str(n), "Foo"), exe, shallow=False))
        out = self.vek("save", "--stage=3-final", exe, "--arch=arm").stdout
        self.assertIn("/mac/arm/3-final/1 ", out)

    def test_tool_outside_a_bundle_names_its_blank_segments(self):
        tool = os.path.join(self.tmp, "bin", "tool")
        os.makedirs(os.path.dirname(tool))
        shutil.copy2(FIXTURES["arm"], tool)
        proc = self.vek("new", tool, check=False)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stderr,
                         "error: cannot create \u2014 fill blank segment(s) with --vendor=\u2026 --product=\u2026 "
                         "--version=\u2026 \n")
        self.assertEqual(os.listdir(self.root), [])
        line = self.vek("locate", tool).stdout.strip()
        self.assertTrue(line.endswith("path=audio-plugins/\u2039vendor\u203a/\u2039product\u203a/"
                                      "\u2039version\u203a/mac/arm blanks=3"), line)
        out = self.vek("new", tool, "--vendor=acme", "--product=tool", "--version=1.0").stdout
        self.assertIn("audio-plugins/acme/tool/1.0/mac/arm ", out)

    def test_hostile_segment_values_create_nothing_outside_the_root(self):
        both = ("new", "save")
        # locate takes no segment options, but shows no place `new` refuses.
        read = ("new", "save", "locate")
        cases = [("plist version", {"version": "../../../../pwned"}, [], read),
                 ("plist product", {"ident": "com.acme.x/../../../../pwned"}, [], read),
                 ("option", {}, ["--vendor=../../../../pwned"], both),
                 ("dot dot option", {}, ["--product=.."], both),
                 ("stage", {}, ["--stage=../../../../pwned"], ("save",))]
        for name, bundle, options, verbs in cases:
            with self.subTest(name):
                exe = self.make_bundle(**bundle)
                for verb in verbs:
                    proc = self.vek(verb, exe, *options, check=False)
                    self.assertEqual(proc.returncode, 1, proc.stdout)
                    self.assertIn("cannot be a folder name", proc.stderr)
                found = [os.path.join(d, n) for d, dirs, files in os.walk(self.tmp) for n in dirs + files
                         if "pwned" in n]
                self.assertEqual(found, [])
                self.assertEqual(os.listdir(self.root), [])

    # ---- damaged files ----

    def hostile_files(self):
        """(name, bytes, fault) cut from or patched into the fixtures."""
        with open(FIXTURES["fat"], "rb") as f:
            fat = f.read()
        with open(FIXTURES["x86"], "rb") as f:
            thin = f.read()
        out = [("truncated fat", fat[: len(fat) // 2], "extends past the end of the file"),
               ("truncated header", thin[:40], "extend past the end of the file"),
               ("huge fat count", fat[:4] + struct.pack(">I", 0xFFFFFFFF) + fat[8:], "architectures")]
        first_offset = struct.unpack_from(">I", fat, 8 + 8)[0]
        overlapping = bytearray(fat)
        struct.pack_into(">I", overlapping, 8 + 20 + 8, first_offset + 16)
        out.append(("overlapping slices", bytes(overlapping), "overlap"))
        # Walk the thin file's load commands to patch them.
        ncmds = struct.unpack_from("<I", thin, 16)[0]
        pos, commands = 32, []
        for _ in range(ncmds):
            cmd, size = struct.unpack_from("<II", thin, pos)
            commands.append((pos, cmd, size))
            pos += size
        text = next(p for p, cmd, _ in commands if cmd == 0x19 and thin[p + 8:p + 14] == b"__TEXT")
        many = bytearray(thin)
        struct.pack_into("<I", many, text + 64, 16 * 1024 * 1024)
        out.append(("16M sections", bytes(many), "claims 16777216 sections"))
        past = bytearray(thin)
        struct.pack_into("<I", past, commands[3][0] + 4, len(thin))
        out.append(("command past the end", bytes(past), "load command 3 extends past the end of the file"))
        return out

    def test_hostile_files_are_refused_by_every_command(self):
        root_made = self.vek("locate", FIXTURES["x86"]).returncode == 0
        self.assertTrue(root_made)
        for name, data, fault in self.hostile_files():
            path = os.path.join(self.tmp, "hostile")
            with open(path, "wb") as f:
                f.write(data)
            for verb, extra in (("info", []), ("addr", ["va:0x100000000"]), ("funcscan", []), ("locate", []),
                                ("save", ["--vendor=v", "--product=p", "--version=1"]),
                                ("new", ["--vendor=v", "--product=p", "--version=1"])):
                with self.subTest(file=name, verb=verb):
                    # A bound far below what reading 16 million sections or
                    # 4 billion fat entries would take.
                    proc = self.vek(verb, path, *extra, check=False, timeout=5)
                    self.assertEqual(proc.returncode, 1, proc.stdout)
                    self.assertEqual(proc.stdout, "")
                    self.assertTrue(proc.stderr.startswith(f"error: {path}: "), proc.stderr)
                    self.assertIn(fault, proc.stderr)
            self.assertEqual(os.listdir(self.root), [])

    def test_dispatch(self):
        cases = [([], "error: usage: vek re info <bin>\n"),
                 (["locate", FIXTURES["x86"], "--category="],
                  "error: no template for category '' (have: apps|audio-plugins|daw)\n"),
                 (["locate", "--category=apps", FIXTURES["x86"]],
                  "error: --category=apps: No such file or directory (os error 2)\n"),
                 (["save", "--stage=3-final"],
                  "error: usage: vek re save <bin> [--category=] [--stage=] [--<segment>=\u2026]\n"),
                 (["Locate"], "error: unknown `vek re` subcommand 'Locate'. Use: addr | info | funcscan | locate | "
                              "save | new\n"),
                 (["help"], "error: unknown `vek re` subcommand 'help'. Use: addr | info | funcscan | locate | save | "
                            "new\n")]
        for args, want in cases:
            with self.subTest(args=args):
                proc = self.vek(*args, check=False)
                self.assertEqual((proc.returncode, proc.stderr), (1, want))


if __name__ == "__main__":
    unittest.main()
