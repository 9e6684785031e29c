/*
 * Exercises the file tools mostly as a caller would: a JSON input and a working folder go into a
 * tool found by name in one shared registry, and the returned text and error flag are compared
 * with the expected ones. Files are made in temporary folders first, and the disk is checked
 * afterwards where a tool writes. Read tracking, the active file, the ignore provider, the umask
 * and the current folder outlive a single call, so the order of calls within a test matters and
 * tests that change the last three put them back. Smaller helpers such as slicing, previews, size
 * text and staleness are called directly. The last test compares the ignore rules with the answers
 * of a real git process.
 */
#include "tool/file_tools.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <filesystem>
#include <functional>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testing/test_support.hpp"
#include "tool/file_state.hpp"
#include "tool/ignore_rules.hpp"
#include "tool/registry.hpp"
#include "util/process.hpp"

namespace vek::tool {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Finds the tool by name or alias and calls it directly, without running validate_input first, so
// refusals seen through this helper come from call itself. The registry is static: it is built on
// the first use and shared by the tests that follow. The name must be one the registry knows.
ToolOutput run(const char* tool, const json& input, const fs::path& workdir) {
  static Registry reg;
  const Tool* t = reg.find(tool);
  EXPECT_NE(t, nullptr) << tool;
  return t->call(input, workdir);
}

// Moves a file's modification time forward, as an outside change would.
void touch_later(const fs::path& p) {
  // The step is taken from the file's own time, not from the clock, so the result is later than a
  // tracked time even when the file was written a moment ago.
  fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5));
}

TEST(ReadTool, NumberedSlices) {
  struct Case {
    const char* content;
    std::optional<uint64_t> start, end;
    std::string expected;
    bool error;
  };
  const std::vector<Case> cases = {
      {"a\nb\nc\n", {}, {}, "     1\ta\n     2\tb\n     3\tc", false},
      {"a\nb\nc\n", 2, 99, "     2\tb\n     3\tc", false},
      {"a\nb\nc\n", 4, {}, "start_line 4 > file length 3", true},
      {"a\nb\nc\n", 0, 1, "     1\ta", false},
      {"a\nb\nc\n", {}, 0, "", false},
      {"a\nb\nc\n", 5, 4, "start_line 5 > file length 3", true},
      {"a\nb\nc\nd\ne\n", 3, 2, "", false},
      {"a\nb\nc\nd\ne\n", 5, 2, "", false},
      {"", {}, {}, "", false},
      {"", {}, 5, "start_line 1 > file length 0", true},
      {"x\r\ny\r\n", {}, {}, "     1\tx\n     2\ty", false},
      {"x\r\ny\r\n", 2, {}, "     2\ty", false},
      {"no newline", {}, {}, "     1\tno newline", false},
  };
  for (const auto& c : cases) {
    auto r = slice::rendered_slice(c.content, c.start, c.end);
    // A result without a value must coincide with an expected error; the next check then compares
    // whichever text is present.
    ASSERT_EQ(!r.has_value(), c.error) << c.content;
    EXPECT_EQ(r ? *r : r.error(), c.expected) << c.content;
  }
  std::string many;
  for (int i = 1; i <= 1000000; i += 99999) many += "l\n";
  EXPECT_TRUE(slice::rendered_slice(many, 11, 11)->starts_with("    11\tl"));
}

TEST(ReadTool, CallsAndRefusals) {
  testing::TempHome home;
  testing::TempDir work;
  const fs::path w = work.path();
  testing::write_file(w / "a.txt", "a");
  testing::write_file(w / "three.txt", "a\nb\nc\n");
  // The bytes 0xff and 0xfe cannot occur in UTF-8, so the file has to be refused although it
  // begins with plain letters.
  testing::write_file(w / "bad.txt", std::string("ok\xff\xfe", 4));
  testing::write_file(w / ".gitignore", "secret/\n*.log\n");
  testing::write_file(w / "secret" / "k.txt", "k");
  testing::write_file(w / "run.log", "log");
  // Nobody opens this FIFO for writing, so a plain blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo((w / "pipe").c_str(), 0600), 0);
  {
    std::ofstream big(w / "big.bin");
    big.close();
    // Growing the file by size gives 8388609 bytes, one more than the cap, without writing the
    // content out.
    fs::resize_file(w / "big.bin", kMaxReadBytes + 1);
  }
  fs::create_directories(w / "dir");
  const std::string missing_path =
      "tool error [input]: missing 'path' \u2014 put the file path at the top level, e.g. "
      "{\"path\": \"file.txt\", \u2026}";

  struct Case {
    json input;
    std::string expected;  // exact text, or a prefix when `prefix` is set
    bool is_error;
    bool prefix = false;
  };
  // A start_line that is text, negative or fractional counts as not given, so the whole file comes
  // back instead of an error. `file_path` is accepted in place of `path`. The ignore rules cover a
  // file inside an excluded folder as well as one matched by its own name.
  const std::vector<Case> cases = {
      {{{"path", "a.txt"}}, "     1\ta", false},
      {{{"file_path", "three.txt"}, {"start_line", 2}}, "     2\tb\n     3\tc", false},
      {{{"path", "three.txt"}, {"start_line", "2"}}, "     1\ta\n     2\tb\n     3\tc", false},
      {{{"path", "three.txt"}, {"start_line", -1}}, "     1\ta\n     2\tb\n     3\tc", false},
      {{{"path", "three.txt"}, {"start_line", 1.5}}, "     1\ta\n     2\tb\n     3\tc", false},
      {{{"path", "three.txt"}, {"start_line", 4}}, "start_line 4 > file length 3", true},
      {json::object(), missing_path, true},
      {{{"path", "missing.txt"}}, fmt::format("cannot read '{}': No such file", (w / "missing.txt").string()), true, true},
      {{{"path", "dir"}}, fmt::format("cannot read '{}': Is a directory", (w / "dir").string()), true, true},
      {{{"path", "pipe"}}, fmt::format("cannot read '{}': refusing device file", (w / "pipe").string()), true},
      {{{"path", "/dev/null"}}, "cannot read '/dev/null': refusing device file", true},
      {{{"path", "big.bin"}}, fmt::format("cannot read '{}': file is too large", (w / "big.bin").string()), true, true},
      {{{"path", "bad.txt"}}, fmt::format("cannot read '{}': stream did not contain valid UTF-8", (w / "bad.txt").string()), true},
      {{{"path", "secret/k.txt"}}, "path excluded by .gitignore", true},
      {{{"path", "run.log"}}, "path excluded by .gitignore", true},
  };
  for (const auto& c : cases) {
    auto out = run("read", c.input, w);
    EXPECT_EQ(out.is_error, c.is_error) << c.input.dump();
    // Only the start is compared where the message goes on with details, such as the system's
    // error number.
    if (c.prefix)
      EXPECT_TRUE(out.text.starts_with(c.expected)) << out.text;
    else
      EXPECT_EQ(out.text, c.expected) << c.input.dump();
  }
  // Reached through the alias too, and it makes the file the active one.
  EXPECT_EQ(run("cat", {{"path", "three.txt"}, {"end_line", 1}}, w).text, "     1\ta");
  // The active file is kept outside the tool object as a full path, and the latest successful read
  // replaces it, as the second read shows.
  EXPECT_EQ(active_file::active_file(), w / "three.txt");
  EXPECT_EQ(run("view", {{"path", "a.txt"}}, w).text, "     1\ta");
  EXPECT_EQ(active_file::active_file(), w / "a.txt");
}

TEST(ReadTool, ValidationRefusesSpecialFilesByType) {
  testing::TempDir work;
  ASSERT_EQ(::mkfifo((work.path() / "fifo").c_str(), 0600), 0);
  testing::write_file(work.path() / "plain.txt", "x");
  ReadTool t;
  // One expected value serves both devices and the FIFO, since the refusal does not name the path.
  const ValidationResult refused = ValidationResult::refuse("refusing device file", 1);
  EXPECT_EQ(t.validate_input({{"path", "/dev/zero"}}), refused);
  EXPECT_EQ(t.validate_input({{"file_path", "/dev/urandom"}}), refused);
  EXPECT_EQ(t.validate_input({{"path", (work.path() / "fifo").string()}}), refused);
  EXPECT_EQ(t.validate_input({{"path", (work.path() / "plain.txt").string()}}), ValidationResult::ok());
  // An input without a path passes validation; it is call that reports the missing field.
  EXPECT_EQ(t.validate_input(json::object()), ValidationResult::ok());
}

// Validation has no working folder: a relative path is never judged against
// the process's own folder, where a FIFO of the same name may sit.
TEST(ReadTool, ValidationIgnoresTheProcessFolder) {
  // The two folders hold the same names with the types crossed: `data.txt` is a FIFO in the
  // process's folder and text in the working folder, and `pipe.txt` is the other way round.
  // Resolving against the wrong folder therefore shows up in one of the checks whichever way it
  // goes wrong.
  testing::TempDir cwd, work;
  ASSERT_EQ(::mkfifo((cwd.path() / "data.txt").c_str(), 0600), 0);
  testing::write_file(work.path() / "data.txt", "fine\n");
  ASSERT_EQ(::mkfifo((work.path() / "pipe.txt").c_str(), 0600), 0);
  testing::write_file(cwd.path() / "pipe.txt", "x");
  const fs::path before = fs::current_path();
  fs::current_path(cwd.path());
  ReadTool t;
  auto valid = t.validate_input({{"path", "data.txt"}});
  auto read = t.call({{"path", "data.txt"}}, work.path());
  auto pipe = t.call({{"path", "pipe.txt"}}, work.path());
  // The current folder belongs to the whole process, so it is put back before the checks and
  // before the temporary folder goes out of scope. The results are kept in variables for that
  // reason.
  fs::current_path(before);
  EXPECT_EQ(valid, ValidationResult::ok());
  EXPECT_EQ(read.text, "     1\tfine");
  EXPECT_EQ(pipe.text, fmt::format("cannot read '{}': refusing device file", (work.path() / "pipe.txt").string()));
}

// The file tools never follow a link out of the working folder, and a write
// lands in the folder that was resolved even while a link is swapped in and
// out under it: nothing, not even a temporary file, appears outside.
TEST(WriteTool, LinkSwappedInALoopNeverRedirectsAWrite) {
  // Replacing a file leaves a backup under the home folder, so a temporary home keeps the many
  // overwrites below out of the real one.
  testing::TempHome home;
  testing::TempDir base;
  const fs::path w = base.path() / "work", outside = base.path() / "outside";
  fs::create_directories(w / "d");
  fs::create_directories(outside);
  // After one exchange `d` is the link to the outside folder and `alt` is the real folder, so
  // `d/f.txt` names an inside file and an outside file by turns.
  fs::create_directory_symlink(outside, w / "alt");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // Exchanges the folder "d" and the link "alt" atomically, over and over.
    while (!stop.load())
      ::renameat2(AT_FDCWD, (w / "d").c_str(), AT_FDCWD, (w / "alt").c_str(), RENAME_EXCHANGE);
  });
  int written = 0;
  for (int i = 0; i < 3000; ++i) {
    auto out = run("write", {{"path", "d/f.txt"}, {"content", fmt::format("{}\n", i)}, {"overwrite", true}}, w);
    // A write that meets the link may be refused, so errors are allowed here. At least one success
    // is required further down, because otherwise an empty outside folder would prove nothing.
    if (!out.is_error) ++written;
  }
  stop = true;
  // The swapping has to end before the outside folder is listed and the later cases use the
  // working folder, and a thread must be joined before its object is destroyed.
  swapper.join();
  std::vector<std::string> leaked;
  for (const auto& e : fs::directory_iterator(outside)) leaked.push_back(e.path().filename().string());
  // The message is evaluated only when the check fails, so front() is not reached with an empty
  // list.
  EXPECT_TRUE(leaked.empty()) << leaked.size() << " entries outside, first " << leaked.front();
  EXPECT_GT(written, 0);

  // The plain link case, without a race: refused, and the outside file is
  // not created.
  fs::create_directories(base.path() / "outside2");
  // The target is relative to the link's own folder, so it leads to `outside2` beside the working
  // folder. That folder exists but the file does not, so a write that followed the link would
  // create it and be noticed below.
  fs::create_symlink("../outside2/authorized_keys", w / "notes.md");
  for (const char* tool : {"write", "edit", "multi_edit"}) {
    // One input carries the fields for all three tools. Setting `overwrite` rules out the refusal
    // for an existing file, leaving the link as the reason.
    json input = {{"path", "notes.md"}, {"content", "key"}, {"overwrite", true}, {"old_str", "a"},
                  {"new_str", "b"}, {"edits", {{{"old_str", "a"}, {"new_str", "b"}}}}};
    auto out = run(tool, input, w);
    EXPECT_TRUE(out.is_error) << tool;
    EXPECT_TRUE(out.text.starts_with("refusing 'notes.md': a symbolic link leads it outside the working folder"))
        << tool << ": " << out.text;
  }
  EXPECT_FALSE(fs::exists(base.path() / "outside2" / "authorized_keys"));
  // A link that stays inside is written through: the link stays, its target changes.
  testing::write_file(w / "real.txt", "old\n");
  fs::create_symlink("real.txt", w / "inner.txt");
  auto inner = run("write", {{"path", "inner.txt"}, {"content", "new\n"}, {"overwrite", true}}, w);
  EXPECT_FALSE(inner.is_error) << inner.text;
  EXPECT_EQ(testing::read_file(w / "real.txt"), "new\n");
  EXPECT_TRUE(fs::is_symlink(w / "inner.txt"));
}

TEST(WriteTool, CreatesGuardsAndBacksUp) {
  testing::TempHome home;
  testing::TempDir work;
  const fs::path w = work.path();

  auto created = run("write", {{"path", "notes/a.txt"}, {"content", "x\ny\n"}}, w);
  EXPECT_FALSE(created.is_error) << created.text;
  EXPECT_EQ(created.text, "Create(notes/a.txt)\n--- /dev/null\n+++ b/notes/a.txt\n@@ -0,0 +1,2 @@\n+x\n+y\n");
  EXPECT_EQ(testing::read_file(w / "notes/a.txt"), "x\ny\n");

  // An existing file the tools never saw.
  testing::write_file(w / "old.txt", "old");
  const std::string exists =
      "file 'old.txt' already exists. Read it first, or set overwrite=true to replace it.";
  // Only the JSON value true counts as consent: the text "true" and the number 1 are refused like
  // false. Null stands for leaving the field out.
  for (const json& overwrite : {json(nullptr), json(false), json("true"), json(1)}) {
    json input = {{"path", "old.txt"}, {"content", "new"}};
    if (!overwrite.is_null()) input["overwrite"] = overwrite;
    auto out = run("write", input, w);
    EXPECT_TRUE(out.is_error);
    EXPECT_EQ(out.text, exists) << overwrite.dump();
  }
  EXPECT_EQ(run("create", {{"path", "old.txt"}, {"content", "new"}}, w).text, exists);
  EXPECT_EQ(testing::read_file(w / "old.txt"), "old");

  auto replaced = run("write", {{"path", "old.txt"}, {"content", "new"}, {"overwrite", true}}, w);
  EXPECT_FALSE(replaced.is_error) << replaced.text;
  // The first line of the result names the file and its backup; the diff follows after it.
  auto head = replaced.text.substr(0, replaced.text.find('\n'));
  EXPECT_TRUE(head.starts_with("Create(old.txt) (backup: " + (home.path() / ".vek/backups/old.txt.").string()))
      << head;
  // Skips the eight characters of "backup: " to get the path, and the next line drops the closing
  // parenthesis.
  fs::path backup = head.substr(head.find("backup: ") + 8);
  backup = backup.string().substr(0, backup.string().size() - 1);
  EXPECT_EQ(testing::read_file(backup), "old");
  EXPECT_TRUE(replaced.text.ends_with("+new\n\\ No newline at end of file\n"));

  // A file that was read may be replaced without overwrite.
  testing::write_file(w / "seen.txt", "1");
  // Reading records the file's modification time, which is what lets the next write replace it
  // without `overwrite`. The write records the new time in turn, so a second write passes too.
  ASSERT_FALSE(run("read", {{"path", "seen.txt"}}, w).is_error);
  EXPECT_FALSE(run("write", {{"path", "seen.txt"}, {"content", "2"}}, w).is_error);
  // ... and again after the tool's own write.
  EXPECT_FALSE(run("write", {{"path", "seen.txt"}, {"content", "3"}}, w).is_error);

  // Changed on disk after the read: refused even with overwrite.
  touch_later(w / "seen.txt");
  auto stale = run("write", {{"path", "seen.txt"}, {"content", "4"}, {"overwrite", true}}, w);
  EXPECT_TRUE(stale.is_error);
  // The middle of the message holds modification times that differ on each run, so only its start
  // and end are compared.
  EXPECT_TRUE(stale.text.starts_with("file changed on disk after it was last read (mtime ")) << stale.text;
  EXPECT_TRUE(stale.text.ends_with(fmt::format("): re-read '{}' before editing", (w / "seen.txt").string())));
  EXPECT_EQ(testing::read_file(w / "seen.txt"), "3");

  // A dangling symbolic link counts as an existing file.
  fs::create_symlink(w / "nowhere", w / "link.txt");
  // The link points inside the working folder, so this is not the refusal for leaving it. A check
  // that followed the link would find nothing there and take the name for a free one.
  EXPECT_TRUE(run("write", {{"path", "link.txt"}, {"content", "x"}}, w).is_error);

  // Empty content has no lines to add, so the preview is empty and only the heading remains.
  EXPECT_EQ(run("write", {{"path", "e.txt"}, {"content", ""}}, w).text, "Create(e.txt)\n");
  EXPECT_EQ(run("write", {{"path", "e2.txt"}}, w).text,
            "tool error [input]: missing field 'content'");
  testing::write_file(w / "blocker", "file");
  // A regular file stands where the parent folder would have to be, so creating the folder must
  // fail.
  auto no_dir = run("write", {{"path", "blocker/x.txt"}, {"content", "x"}}, w);
  EXPECT_TRUE(no_dir.text.starts_with("cannot create directories for 'blocker/x.txt': ")) << no_dir.text;
}

// The tools make a new file as any editor would: 0666 less the umask. A
// file that existed keeps its mode.
TEST(WriteTool, NewFilesTakeTheUmask) {
  testing::TempHome home;
  struct Tool {
    const char* name;
    std::function<json(const std::string& path)> input;
  };
  // Two tools can create a file, and each needs its own input shape, so a function builds the
  // input from the path.
  const Tool tools[] = {
      {"write", [](const std::string& p) { return json{{"path", p}, {"content", "x\n"}}; }},
      {"apply_patch",
       [](const std::string& p) { return json{{"patch", "--- /dev/null\n+++ b/" + p + "\n@@ -0,0 +1 @@\n+x\n"}}; }},
  };
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{002}, mode_t{0}}) {
    // The umask belongs to the whole process; the call returns the former value, which is set
    // again once both tools have run.
    const mode_t old_mask = ::umask(mask);
    for (const Tool& t : tools) {
      SCOPED_TRACE(fmt::format("{} under umask {:03o}", t.name, mask));
      testing::TempDir work;
      auto out = run(t.name, t.input("made.txt"), work.path());
      ASSERT_FALSE(out.is_error) << out.text;
      struct stat st {};
      ASSERT_EQ(::stat((work.path() / "made.txt").c_str(), &st), 0);
      // Masking with 07777 removes the file type bits and keeps the permissions. Umask 022 gives
      // 0644, 077 gives 0600, 002 gives 0664 and 0 gives 0666.
      EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
    }
    ::umask(old_mask);
  }
  // An existing file keeps its mode whatever the umask.
  testing::TempDir work;
  testing::write_file(work.path() / "kept.txt", "a\n");
  // None of the four masks above turns 0666 into 0640, so this mode is told apart from the ones
  // expected of new files there.
  ASSERT_EQ(::chmod((work.path() / "kept.txt").c_str(), 0640), 0);
  auto read = run("read", {{"path", "kept.txt"}}, work.path());
  ASSERT_FALSE(read.is_error) << read.text;
  auto out = run("write", {{"path", "kept.txt"}, {"content", "b\n"}, {"overwrite", true}}, work.path());
  ASSERT_FALSE(out.is_error) << out.text;
  struct stat st {};
  ASSERT_EQ(::stat((work.path() / "kept.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(WriteTool, NewFilePreview) {
  // The leading slash is dropped after "b/". A hunk of one line is written "+1" without a count,
  // while two lines give "+1,2".
  EXPECT_EQ(new_file_preview("/tmp/x", "one"),
            "--- /dev/null\n+++ b/tmp/x\n@@ -0,0 +1 @@\n+one\n\\ No newline at end of file\n");
  EXPECT_EQ(new_file_preview("a", ""), "");
  EXPECT_EQ(new_file_preview("a", "\n\n"), "--- /dev/null\n+++ b/a\n@@ -0,0 +1,2 @@\n+\n+\n");
}

TEST(FileTracking, Staleness) {
  testing::TempDir work;
  const fs::path f = work.path() / "f.txt";
  testing::write_file(f, "x");
  EXPECT_EQ(staleness::stale_error(f), std::nullopt);  // never seen
  staleness::record_read(f);
  EXPECT_EQ(staleness::stale_error(f), std::nullopt);  // unchanged
  // Both times are taken around the change because the message must quote the new and the tracked
  // one exactly.
  auto before = state::get_mtime_ms(f);
  touch_later(f);
  auto after = state::get_mtime_ms(f);
  ASSERT_TRUE(before && after);
  EXPECT_EQ(staleness::stale_error(f),
            fmt::format("file changed on disk after it was last read (mtime {} > tracked {}): "
                        "re-read '{}' before editing",
                        state::to_string(*after), state::to_string(*before), f.string()));
  // The file is now 55 seconds older than the tracked time. Only a later time counts as stale, so
  // an older one passes.
  fs::last_write_time(f, fs::last_write_time(f) - std::chrono::seconds(60));
  EXPECT_EQ(staleness::stale_error(f), std::nullopt);  // restored from a backup
  fs::remove(f);
  EXPECT_EQ(staleness::stale_error(f), std::nullopt);  // vanished
  staleness::record_write(work.path() / "gone.txt");   // time unreadable: only noted
  EXPECT_EQ(active_file::active_file(), work.path() / "gone.txt");
  // Noting the write made the file the active one, but with no readable time there is nothing to
  // compare later, so no tracking entry is made.
  EXPECT_FALSE(state::is_tracked(work.path() / "gone.txt"));
  EXPECT_EQ(state::to_string(0), "0");
  EXPECT_EQ(state::to_string(1700000000123), "1700000000123");
}

TEST(ListTool, TreeSizesAndIgnoreRules) {
  testing::TempDir work;
  const fs::path w = work.path();
  fs::create_directories(w / "empty");
  EXPECT_EQ(run("list", {{"path", "empty"}}, w).text, "(empty directory)");

  fs::create_directories(w / "p/.git");
  testing::write_file(w / "p/src/.hidden", "h");
  // 1536 bytes are one and a half times 1024 and must print as 1.5KB.
  testing::write_file(w / "p/src/main.cpp", std::string(1536, 'x'));
  testing::write_file(w / "p/src/deep/z.txt", "z");
  testing::write_file(w / "p/b.txt", std::string(512, 'b'));
  testing::write_file(w / "p/big.bin", "");
  fs::resize_file(w / "p/big.bin", 12 * 1048576);
  testing::write_file(w / "p/build/out.o", "o");
  testing::write_file(w / "p/trace.log", "l");
  testing::write_file(w / "p/.gitignore", "build/\n*.log\n");

  struct Case {
    json input;
    std::string expected;
    bool is_error;
  };
  // Depth 0 shows only the folder itself, and the default goes one level further. The text "2" is
  // ignored and gives the default. `src` counts three items because the hidden file is included in
  // the count though it gets no line of its own. Unlike the read tool, this one does not accept
  // `file_path`.
  const std::vector<Case> cases = {
      {{{"path", "."}, {"max_depth", 0}},
       "file     512B  b.txt\nfile   12.0MB  big.bin\ndir            src/  (3 items)", false},
      {{{"path", "."}},
       "file     512B  b.txt\nfile   12.0MB  big.bin\ndir            src/  (3 items)\n"
       "  dir            deep/  (1 items)\n  file    1.5KB  main.cpp",
       false},
      {{{"path", "."}, {"max_depth", "2"}},
       "file     512B  b.txt\nfile   12.0MB  big.bin\ndir            src/  (3 items)\n"
       "  dir            deep/  (1 items)\n  file    1.5KB  main.cpp",
       false},
      {{{"path", "."}, {"max_depth", 9}},
       "file     512B  b.txt\nfile   12.0MB  big.bin\ndir            src/  (3 items)\n"
       "  dir            deep/  (1 items)\n    file       1B  z.txt\n  file    1.5KB  main.cpp",
       false},
      {{{"path", "b.txt"}}, "'b.txt' is not a directory", true},
      {{{"file_path", "."}}, "tool error [input]: missing field 'path'", true},
  };
  // The working folder is the project, so its ignore file applies.
  for (const auto& c : cases) {
    auto out = run("list", c.input, w / "p");
    EXPECT_EQ(out.is_error, c.is_error) << c.input.dump();
    EXPECT_EQ(out.text, c.expected) << c.input.dump();
  }
  EXPECT_EQ(walk::size_text(1023), "1023B");
  EXPECT_EQ(walk::size_text(1024), "1.0KB");
  // The unit is chosen before rounding: 1048575 bytes are just under a megabyte, so they stay in
  // KB and round up to 1024.0.
  EXPECT_EQ(walk::size_text(1048575), "1024.0KB");

  // A huge folder stops at the cap with a note.
  fs::create_directories(w / "many");
  // Five files more than the cap of 2000. The zero-padded names make name order equal number
  // order, so the last one shown must be `f1999`.
  for (int i = 0; i < 2005; ++i) std::ofstream(w / "many" / fmt::format("f{:04}", i));
  auto many = run("list", {{"path", "many"}}, w);
  EXPECT_FALSE(many.is_error);
  EXPECT_TRUE(many.text.ends_with("file       0B  f1999\n... (truncated at 2000 entries)")) << many.text.substr(many.text.size() - 80);
  // 2000 entries and the note make 2001 lines, with a newline between them and none at the end.
  EXPECT_EQ(std::count(many.text.begin(), many.text.end(), '\n'), 2000);
}

TEST(GlobTool, MatchesWithIgnoreRulesAndLimits) {
  testing::TempDir work;
  const fs::path w = work.path();
  testing::write_file(w / "src/a.rs", "");
  testing::write_file(w / "src/b.rs", "");
  testing::write_file(w / "src/sub/c.rs", "");
  testing::write_file(w / "src/sub/.d.rs", "");
  testing::write_file(w / "target/gen.rs", "");
  testing::write_file(w / "top.rs", "");
  testing::write_file(w / ".vekignore", "target/\n");
  testing::write_file(w / ".gitignore", "b.rs\n");
  auto abs = [&](const char* rel) { return (w / rel).string(); };

  struct Case {
    json input;
    std::string expected;
    bool is_error;
  };
  const std::vector<Case> cases = {
      {{{"pattern", "**/*.rs"}},
       fmt::format("{}\n{}\n{}\n{}", abs("top.rs"), abs("src/a.rs"), abs("src/sub/.d.rs"), abs("src/sub/c.rs")),
       false},
      {{{"pattern", "src/*.rs"}}, abs("src/a.rs"), false},
      {{{"pattern", "src/**"}},
       fmt::format("{}\n{}\n{}\n{}", abs("src/a.rs"), abs("src/sub"), abs("src/sub/.d.rs"), abs("src/sub/c.rs")),
       false},
      {{{"pattern", "src/[ab].rs"}}, abs("src/a.rs"), false},
      {{{"pattern", "src/?.rs"}}, abs("src/a.rs"), false},
      {{{"pattern", "./src/../top.rs"}}, abs("top.rs"), false},
      {{{"pattern", "**/*.rs"}, {"limit", 0}}, fmt::format("{}\n... (limit 0 reached)", abs("top.rs")), false},
      {{{"pattern", "**/*.rs"}, {"limit", 2}},
       fmt::format("{}\n{}\n... (limit 2 reached)", abs("top.rs"), abs("src/a.rs")), false},
      {{{"pattern", "**/*.rs"}, {"limit", 4}},
       fmt::format("{}\n{}\n{}\n{}\n... (limit 4 reached)", abs("top.rs"), abs("src/a.rs"),
                   abs("src/sub/.d.rs"), abs("src/sub/c.rs")),
       false},
      {{{"pattern", "*.md"}}, "(no matches)", false},
      {{{"pattern", "src/["}}, "invalid glob pattern: Pattern syntax error near position ", true},
      {{{"pattern", "src/a**"}}, "invalid glob pattern: Pattern syntax error near position ", true},
      {json::object(), "tool error [input]: missing field 'pattern'", true},
  };
  for (const auto& c : cases) {
    auto out = run("glob", c.input, w);
    EXPECT_EQ(out.is_error, c.is_error) << c.input.dump();
    if (c.is_error && c.expected.starts_with("invalid"))
      EXPECT_TRUE(out.text.starts_with(c.expected)) << out.text;
    else
      EXPECT_EQ(out.text, c.expected) << c.input.dump();
  }
}

// Rules given by the project's ignore service replace the built-in reading.
class OnlyLogs : public IgnoreCheck {
 public:
  // A returned text means the path is excluded, and the read tool shows that text as its error; no
  // value lets the path through.
  std::optional<std::string> check_path(const fs::path& p) const override {
    if (p.extension() == ".log") return "path excluded by .vekignore";
    return std::nullopt;
  }
};

TEST(GlobTool, UsesInstalledIgnoreProvider) {
  testing::TempDir work;
  testing::write_file(work.path() / "a.log", "");
  testing::write_file(work.path() / "b.txt", "");
  testing::write_file(work.path() / ".gitignore", "*.txt\n");
  // The provider is shared by the glob, list and read tools. While it is set, `*.txt` in the
  // `.gitignore` has no effect.
  set_ignore_provider([](const fs::path&) { return std::make_shared<OnlyLogs>(); });
  auto globbed = run("glob", {{"pattern", "*"}}, work.path());
  auto listed = run("list", {{"path", "."}}, work.path());
  auto read = run("read", {{"path", "a.log"}}, work.path());
  // Removed before the checks, so that tests running later get the built-in rules again.
  set_ignore_provider(nullptr);
  EXPECT_EQ(globbed.text, fmt::format("{}\n{}", (work.path() / ".gitignore").string(),
                                      (work.path() / "b.txt").string()));
  // The list leaves out the hidden `.gitignore`, which the glob result above includes.
  EXPECT_EQ(listed.text, "file       0B  b.txt");
  EXPECT_EQ(read.text, "path excluded by .vekignore");
}

}  // namespace
}  // namespace vek::tool

namespace vek::tool {
namespace {

// The tools' ignore answer agrees with git's own for .gitignore files in
// sub-folders: negation, anchoring, folder-only patterns, "**", a deeper file
// overriding a shallower one, and an excluded folder that no "!" reopens.
TEST(IgnoreRules, AgreeWithGitCheckIgnore) {
  testing::TempHome home;
  testing::TempDir work;
  const fs::path w = work.path();
  // Runs git in the working folder and returns its exit code, or -1 when it could not start or
  // gave no code.
  auto git = [&](std::vector<std::string> args) {
    util::ProcessSpec spec;
    // An empty excludes file and the temporary home keep the user's personal ignore rules from
    // changing git's answers.
    spec.argv = {"git", "-c", "core.excludesFile=/dev/null"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.cwd = w;
    spec.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {"HOME", home.path().string()}};
    spec.timeout = std::chrono::seconds(20);
    auto out = util::run_process(spec);
    EXPECT_TRUE(out) << "git could not start";
    return out ? out->exit_code.value_or(-1) : -1;
  };
  ASSERT_EQ(git({"init", "-q"}), 0);
  // The files build on each other: `!*.log` in `sub` reopens `sub/x.log`, and `*.log` in
  // `sub/deep` excludes logs there again. `!secret/open.txt` has no effect because its folder is
  // excluded. `/only-here` is anchored to `sub`, and the escaped blank keeps the trailing space as
  // part of the name.
  const std::vector<std::pair<std::string, std::string>> ignore_files = {
      {".gitignore", "*.log\n!keep.log\n/top.txt\nbuild/\ndocs/**/*.tmp\n**/cache\nsecret/\n!secret/open.txt\n"
                     "a/**/b\n\\#hash\nspace\\ \n"},
      {"sub/.gitignore", "!*.log\ntop.txt\n/only-here\nnested/\n"},
      {"sub/deep/.gitignore", "*.log\n"},
      {".git/info/exclude", "excluded-by-info\n"},
  };
  for (const auto& [name, text] : ignore_files) testing::write_file(w / name, text);
  const std::vector<std::string> files = {
      "x.log", "keep.log", "top.txt", "sub/top.txt", "build/o.o", "sub/build/o.o", "docs/a/b/c.tmp", "docs/c.tmp",
      "x/docs/c.tmp", "cache/f", "sub/cache/f", "secret/open.txt", "secret/closed.txt", "a/b", "a/x/y/b", "a/bb",
      "#hash", "space ", "sub/x.log", "sub/deep/x.log", "sub/deep/more/y.log", "only-here", "sub/only-here",
      "sub/deep/only-here", "nested/f", "sub/nested/f", "sub/deep/nested/f", "excluded-by-info", "sub/excluded-by-info",
      "plain.txt", "sub/plain.txt",
  };
  for (const auto& f : files) testing::write_file(w / f, "x");
  testing::write_file(w / "build.txt", "x");  // "build/" matches folders only
  RootIgnoreFiles rules(w);
  for (std::string f : std::vector<std::string>(files.begin(), files.end())) {
    // Besides the file itself its parent folder is judged, since folder patterns must give the
    // same answer for the folder. A file at the top has an empty parent, which is skipped.
    for (const std::string& path : {f, std::string("build.txt"), fs::path(f).parent_path().string()}) {
      if (path.empty()) continue;
      // Exit code 0 means that git ignores the path. `--no-index` makes it judge by the patterns
      // alone, without regard to tracked files.
      bool by_git = git({"check-ignore", "-q", "--no-index", path}) == 0;
      EXPECT_EQ(rules.is_ignored(w / path), by_git) << path << (by_git ? " is ignored by git" : " is not ignored by git");
    }
  }
}

}  // namespace
}  // namespace vek::tool
