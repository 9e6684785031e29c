/*
 * Pins the doctor's report layout, runner, gates and directory walk down to statuses and message
 * texts. Gates that read the home folder run against a temporary one; the verdicts that depend on
 * the running binary, its source tree or open ports are checked through variants taking these as
 * arguments, so the machine's own state does not decide them. Small helpers build the fixtures:
 * shell scripts, file times, git commits and loopback sockets. Several tests change one fixture
 * step by step, so their statements must stay in order.
 */
#include "doctor/doctor.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>

#include "doctor/checks.hpp"
#include "doctor/report.hpp"
#include "doctor/walk.hpp"
#include "testing/env_guard.hpp"
#include "tui/text.hpp"
#include "testing/test_support.hpp"
#include "util/process.hpp"

namespace vek::doctor {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TempHome;
using testing::write_file;

// Splits at newlines and drops them. A newline at the very end adds no empty line, so the last
// element for a report is its bottom border.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Counts UTF-8 characters by skipping continuation bytes, which have the form 10xxxxxx: the three
// bytes of an em dash (E2 80 94) count as one. This is not display width, since a wide character
// also counts as one.
size_t scalars(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// The script has no commands, so running it succeeds and prints nothing. The file is written first
// because permissions can only be set on an existing path.
void make_executable(const fs::path& path, fs::perms perms = fs::perms(0755)) {
  write_file(path, "#!/bin/sh\n");
  fs::permissions(path, perms);
}

// Sets access and modification time alike, to a whole second. With AT_SYMLINK_NOFOLLOW a link
// would get the time itself, not its target. A failed ASSERT leaves only this helper; the calling
// test goes on.
void set_mtime(const fs::path& path, time_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Runs git in `dir` and returns its raw output, trailing newline included, so callers cut a commit
// id to 40 characters. A non-zero exit marks the test as failed but still returns the output; if
// git could not be run at all the result is empty.
std::string git(const fs::path& dir, std::vector<std::string> args) {
  util::ProcessSpec spec;
  // The identity and branch name are given on the command line, so commits work on a machine
  // without a git configuration.
  spec.argv = {"git", "-c", "user.name=t", "-c", "user.email=t@example.invalid", "-c", "init.defaultBranch=main"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = dir;
  spec.timeout = std::chrono::seconds(30);
  auto ran = util::run_process(spec);
  EXPECT_TRUE(ran && ran->success()) << (ran ? ran->err : ran.error().display());
  return ran ? ran->out : "";
}

// A listening socket on a free loopback port, and a port nothing listens on.
struct Listener {
  // The destructor closes this descriptor, so the port accepts connections only as long as the
  // object lives.
  int fd = -1;
  std::uint16_t port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0, left by the zeroed struct, makes the kernel choose a free port at bind.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 4);
    // Reads back the port the kernel chose. It arrives in network byte order, hence ntohs.
    socklen_t size = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
    port = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd); }
};

// Borrows a port from the kernel and gives it up again, which yields a number that was free a
// moment ago rather than a fixed one some service might use.
std::uint16_t closed_port() {
  Listener l;
  return l.port;  // closed when `l` goes
}

TEST(DoctorReport, PadRightCountsCharactersAndNeverCuts) {
  struct Case {
    std::string text;
    size_t width;
    std::string want;
  };
  const Case cases[] = {
      {"ab", 4, "ab  "},
      {"abcd", 4, "abcd"},
      {"abcdef", 4, "abcdef"},
      {"\u2014x", 3, "\u2014x "},  // the dash is one character, three bytes
      {"", 2, "  "},
  };
  for (const auto& c : cases) EXPECT_EQ(pad_right(c.text, c.width), c.want) << c.text;
}

TEST(DoctorReport, LayoutOfFrameRowsAndDetails) {
  // Each detail here fits one row, so every check takes two lines: its title row and its detail
  // row. The first detail fills the 68 columns exactly, and the last holds a newline and an escape
  // byte.
  const std::vector<Check> checks = {
      {"1", "Build + tests pass (Gate 1)", CheckStatus::Pass, std::string(68, 'd')},
      {"18", "Binary matches source HEAD (Gate 18)", CheckStatus::Fail, "short"},
      {"9", "T", CheckStatus::Warn, "a \u2014 b"},
      {"20", "T", CheckStatus::Skip, "line\nbreak\x1b[2J"},
  };
  const auto lines = lines_of(format_report(checks));
  // Three lines of header, two for each of the four checks and the bottom border make 12.
  ASSERT_EQ(lines.size(), 3u + 2 * checks.size() + 1);
  const auto bar = [] {
    std::string s;
    for (int i = 0; i < 78; ++i) s += "\u2550";
    return s;
  }();
  EXPECT_EQ(lines[0], "\u2554" + bar + "\u2557");
  // The title is 27 characters, and 25 + 27 + 26 gives the 78 between the borders.
  EXPECT_EQ(lines[1], "\u2551" + std::string(25, ' ') + "VEK DOCTOR \u2014 Gate Self-Test" + std::string(26, ' ') + "\u2551");
  EXPECT_EQ(lines[2], "\u2560" + bar + "\u2563");
  EXPECT_EQ(lines.back(), "\u255a" + bar + "\u255d");
  // Every row of the box is as wide as its frame and closes on its border.
  for (const auto& l : lines) {
    // Counting characters equals counting columns here because none of these texts holds a wide
    // character.
    EXPECT_EQ(scalars(l), 80u) << l;
    EXPECT_TRUE(l.ends_with("\u2551") || l.ends_with("\u2557") || l.ends_with("\u2563") || l.ends_with("\u255d")) << l;
  }
  // Nine columns of gate label, 57 of name (27 of text and 30 of padding) and 12 of status and
  // mark make up the 78. The longest name in the gate table, the one for Gate 11, is exactly 57
  // characters.
  EXPECT_EQ(lines[3], "\u2551 Gate 1  Build + tests pass (Gate 1)" + std::string(30, ' ') + " PASS   [+] \u2551");
  // Details are indented by the nine columns of the gate label and followed by one space: 9 + 68 +
  // 1 = 78.
  EXPECT_EQ(lines[4], "\u2551" + std::string(9, ' ') + std::string(68, 'd') + " \u2551");
  EXPECT_TRUE(lines[5].starts_with("\u2551 Gate 18 Binary matches source HEAD (Gate 18)"));
  EXPECT_TRUE(lines[5].ends_with(" FAIL   [x] \u2551"));
  EXPECT_EQ(lines[6], "\u2551" + std::string(9, ' ') + pad_right("short", 68) + " \u2551");
  EXPECT_TRUE(lines[7].ends_with(" WARN   [!] \u2551"));
  EXPECT_EQ(lines[8], "\u2551" + std::string(9, ' ') + pad_right("a \u2014 b", 68) + " \u2551");  // "—" is one column
  EXPECT_TRUE(lines[9].ends_with(" SKIP   [-] \u2551"));
  // A detail carries no control characters, so it cannot break the box.
  EXPECT_EQ(lines[10], "\u2551" + std::string(9, ' ') + pad_right("line?break?[2J", 68) + " \u2551");
}

// A detail longer than its column wraps inside the box: at spaces where it
// can, a word longer than a row is cut, and wide characters count two
// columns; nothing of the detail is lost.
TEST(DoctorReport, LongDetailsWrapInsideTheBorder) {
  // 101 characters without a space, so the path needs two rows on its own: 68 and then 33.
  const std::string path = "/home/user/" + std::string(90, 'p');
  const std::string wide = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "\u6f22";  // 80 columns
    return s;
  }();
  struct Case {
    std::string detail;
    std::vector<std::string> rows;  // the rows' text, before padding
  };
  // A 69th character moves to a second row. In the second case the path does not fit behind
  // "config", so it starts a new row before it is cut. In the third, 60 + 1 + 20 is over 68, so
  // the break falls on the space. Of the 40 wide characters 34 fill a row (68 columns, 102 bytes)
  // and 6 remain. An empty detail still gets one row.
  const std::vector<Case> cases = {
      {std::string(69, 'e'), {std::string(68, 'e'), "e"}},
      {"config " + path, {"config", path.substr(0, 68), path.substr(68)}},
      {std::string(60, 'a') + " " + std::string(20, 'b'), {std::string(60, 'a'), std::string(20, 'b')}},
      {wide, {wide.substr(0, 34 * 3), wide.substr(34 * 3)}},
      {"", {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    const auto lines = lines_of(format_report({{"3", "Config parses (Gate 3)", CheckStatus::Fail, c.detail}}));
    // Three header lines, the title row, the wrapped rows and the bottom border; the wrapped rows
    // therefore start at index 4.
    ASSERT_EQ(lines.size(), 3u + 1 + c.rows.size() + 1);
    for (size_t i = 0; i < c.rows.size(); ++i) {
      const std::string& row = lines[4 + i];
      EXPECT_TRUE(row.starts_with("\u2551" + std::string(9, ' ') + c.rows[i])) << row;
      EXPECT_TRUE(row.ends_with(" \u2551")) << row;
      // Width is measured in columns, because a row of wide characters has far fewer than 80
      // characters.
      EXPECT_EQ(tui::display_width(row), 80u) << row;
    }
  }
}

TEST(DoctorRunner, OnlyFailuresCount) {
  struct Case {
    std::vector<CheckStatus> statuses;
    uint64_t failed;
  };
  const Case cases[] = {
      {{CheckStatus::Warn, CheckStatus::Skip, CheckStatus::Pass}, 0},
      {{CheckStatus::Fail, CheckStatus::Warn, CheckStatus::Fail}, 2},
      {{}, 0},
  };
  for (const auto& c : cases) {
    std::vector<Check> checks;
    for (auto s : c.statuses) checks.push_back({"1", "t", s, ""});
    EXPECT_EQ(count_failures(checks), c.failed);
  }
  // One check of each kind but Fail, with Skip doubled, so that swapped counters would show in the
  // text.
  EXPECT_EQ(passed_summary({{"1", "a", CheckStatus::Pass, ""}, {"2", "b", CheckStatus::Warn, ""},
                            {"3", "c", CheckStatus::Skip, ""}, {"4", "d", CheckStatus::Skip, ""}}),
            "\nNo check failed (1 passed, 1 warned, 2 skipped).\n");
}

TEST(DoctorRunner, RunsEveryGateInOrderAndPrintsOnlyToItsStream) {
  // Declared before the temporary home and so destroyed after it.
  testing::EnvGuard env;
  TempHome home;
  std::ostringstream out;
  ::testing::internal::CaptureStdout();
  // This is a full run of the gates, and all_checks() below is a second one on the same home.
  auto failed = run_checks(out);
  const std::string on_stdout = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(failed);
  // The interactive loops show the report where the command's output goes.
  EXPECT_EQ(on_stdout, "");
  const auto checks = all_checks();
  const std::vector<std::pair<std::string, std::string>> want = {
      {"1", "Build + tests pass (Gate 1)"},
      {"18", "Binary matches source HEAD (Gate 18)"},
      {"18", "No source newer than binary (Gate 18)"},
      {"16", "Memory dirs resolve (Gate 16)"},
      {"3", "No hardcoded provider lists (Gate 3)"},
      {"5", "YAML config preferred (Gate 5)"},
      {"14", "TOML config present (Gate 14)"},
      {"15", "vek.env vs config.toml (Gate 15)"},
      {"9", "Backup-before-edit (Gate 9)"},
      {"10", "No tilde paths in code (Gate 10)"},
      {"11", "Self-contained: ~/.vek preferred over ~/.claude (Gate 11)"},
      {"16", "~/.vek/ dirs present (Gate 16)"},
      {"12", "Bash/tool timeouts (Gate 12)"},
      {"1", "Provider errors are actionable (Gate 1/13)"},
      {"17", "orbin vs varnix ports (Gate 17)"},
      {"19", "cua-driver readiness (Gate 19)"},
      {"20", "Codex computer-use readiness (Gate 20)"},
  };
  ASSERT_EQ(checks.size(), want.size());
  // Each search starts where the last name was found, so a row printed too early is missed. Once a
  // name is missing the position is npos and the later searches fail as well: the first failure is
  // the one to read.
  size_t at = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(checks[i].id, want[i].first) << i;
    EXPECT_EQ(checks[i].name, want[i].second) << i;
    EXPECT_FALSE(checks[i].detail.empty()) << i;
    // The printed report holds the rows in the same order.
    at = out.str().find(std::string(want[i].second), at);
    EXPECT_NE(at, std::string::npos) << want[i].second;
  }
  // The two numbers come from separate runs. The first run writes ~/.vek, so a warning may have
  // changed by the second, but the number of failures must not.
  EXPECT_EQ(*failed, count_failures(checks));
}

// Five gates are left out: build, both Gate 18 checks, tilde paths and ports. Their results follow
// from the running binary, its source tree and local ports rather than the home folder, and later
// tests cover them with chosen inputs.
TEST(DoctorGates, FreshHome) {
  testing::EnvGuard env;
  TempHome home;
  const std::string vek = (home.path() / ".vek").string();
  struct Case {
    Check (*gate)();
    CheckStatus status;
    std::string detail;
  };
  // Gate 15 loads the defaults, which writes ~/.vek: it runs last.
  const Case cases[] = {
      {checks::identity::test_memory_dirs_sane, CheckStatus::Warn, vek + " missing \u2014 created on first run"},
      {checks::config::test_no_hardcoded_lists, CheckStatus::Warn,
       "~/.vek/models/ not found \u2014 models may be hardcoded fallback"},
      {checks::config::test_yaml_config, CheckStatus::Pass, "no config yet \u2014 will default to YAML on first save"},
      {checks::config::test_toml_config_presence, CheckStatus::Warn,
       "~/.vek/config.toml missing \u2014 run /settings or save defaults"},
      {checks::system::test_backup_before_edit, CheckStatus::Pass, vek + "/backups is created at the first edit"},
      {checks::system::test_self_contained, CheckStatus::Pass, "no legacy ~/.claude/providers/ found"},
      {checks::system::test_vek_dirs_present, CheckStatus::Warn,
       "missing: ~/.vek/models/, ~/.vek/providers/, ~/.vek/instances/, ~/.vek/logs/, ~/.vek/exports/ \u2014 run: "
       "mkdir -p ~/.vek/models ~/.vek/providers ~/.vek/instances ~/.vek/logs ~/.vek/exports"},
      {checks::computer::test_cua_driver_ready, CheckStatus::Pass,
       "cua backend not selected (backend=osascript) \u2014 driver not required"},
      {checks::computer::test_codex_ready, CheckStatus::Skip, "no Codex computer-use install present"},
      {checks::runtime::test_bash_timeouts, CheckStatus::Pass, "bash tool schema exposes timeout_secs"},
      {checks::runtime::test_provider_errors, CheckStatus::Pass, "MLX error message tells user how to install mlx-lm"},
      {checks::config::test_vek_env_vs_config, CheckStatus::Pass, "no ~/.vek/vek.env \u2014 config.toml is sole source"},
  };
  for (const auto& c : cases) {
    const Check got = c.gate();
    EXPECT_EQ(got.status, c.status) << got.name << ": " << got.detail;
    EXPECT_EQ(got.detail, c.detail) << got.name;
  }
}

// The driver gate reads the computer-use settings: a driver is looked for
// only when it is the selected back end.
TEST(DoctorGates, DriverGateFollowsTheComputerSettings) {
  testing::EnvGuard env;
  TempHome home;
  struct Case {
    const char* settings;
    CheckStatus status;
    std::string detail;
  };
  // The absolute path /bin/sh serves as a driver that exists, while a bare name is looked up on
  // PATH. A selected driver that cannot be found is a warning, not a failure. The setting is
  // "cua-driver", but the message calls the back end "cua".
  const Case cases[] = {
      {"[computer]\nbackend = \"osascript\"\n", CheckStatus::Pass,
       "cua backend not selected (backend=osascript) \u2014 driver not required"},
      {"[computer]\nbackend = \"cua-driver\"\ncua_command = \"/bin/sh\"\n", CheckStatus::Pass,
       "cua-driver resolved: /bin/sh"},
      {"[computer]\nbackend = \"cua-driver\"\ncua_command = \"no-such-driver-here\"\n", CheckStatus::Warn,
       "backend=cua but 'no-such-driver-here' not found on PATH; install: install cua-driver from its release page "
       "and put it on PATH, or set [computer] cua_command to its full path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    // The same file is overwritten for each case, so the gate has to read the settings again on
    // every call.
    write_file(home.path() / ".vek" / "computer.toml", c.settings);
    const Check got = checks::computer::test_cua_driver_ready();
    EXPECT_EQ(got.status, c.status) << got.detail;
    EXPECT_EQ(got.detail, c.detail);
  }
}

// One home goes through a series of states, each built on the one before; moving a step changes
// what the later gates see.
TEST(DoctorGates, FilesUnderVek) {
  testing::EnvGuard env;
  TempHome home;
  const fs::path vek = home.path() / ".vek";
  // ~/.vek as a plain file is not a usable folder.
  write_file(vek, "x");
  EXPECT_EQ(checks::identity::test_memory_dirs_sane().status, CheckStatus::Warn);
  EXPECT_EQ(checks::system::test_backup_before_edit().status, CheckStatus::Fail);
  // The plain file must go before anything can be written below ~/.vek.
  fs::remove(vek);

  // JSON alone gives a warning; once config.yaml is beside it, the YAML file decides and the JSON
  // file is no longer mentioned.
  write_file(vek / "config.json", "{}");
  EXPECT_EQ(checks::config::test_yaml_config().status, CheckStatus::Warn);
  write_file(vek / "config.yaml", "mlx:\n  port: 9000\n");
  EXPECT_EQ(checks::config::test_yaml_config().detail, "~/.vek/config.yaml present");

  // A configuration start-up cannot read fails its gate with the reason,
  // without quoting the file.
  write_file(vek / "config.toml", "[mlx\napi_key = \"SECRET-TEXT\"\n");
  auto toml = checks::config::test_toml_config_presence();
  EXPECT_EQ(toml.status, CheckStatus::Fail);
  EXPECT_TRUE(contains(toml.detail, "present but unusable")) << toml.detail;
  EXPECT_FALSE(contains(toml.detail, "SECRET")) << toml.detail;
  // The file has to make room for a folder of the same name. A folder exists too, so this shows
  // that being present is not enough to pass.
  fs::remove(vek / "config.toml");
  fs::create_directories(vek / "config.toml");
  EXPECT_EQ(checks::config::test_toml_config_presence().status, CheckStatus::Fail);
  // Works because the folder is empty; fs::remove does not delete a folder with contents.
  fs::remove(vek / "config.toml");
  write_file(vek / "config.toml", "[mlx]\nport = 8765\n");
  EXPECT_EQ(checks::config::test_toml_config_presence().status, CheckStatus::Pass);
  // The list is never closed, so the file is present but does not parse.
  write_file(vek / "config.yaml", "mlx: [\n");
  EXPECT_EQ(checks::config::test_yaml_config().status, CheckStatus::Fail);

  // The legacy folder alone gives a warning. It stays in place below, where ~/.vek/providers/
  // takes precedence over it.
  fs::create_directories(home.path() / ".claude" / "providers");
  EXPECT_EQ(checks::system::test_self_contained().status, CheckStatus::Warn);
  fs::create_directories(vek / "providers");
  EXPECT_EQ(checks::system::test_self_contained().detail, "~/.vek/providers/ exists (preferred)");
  // Together with providers this makes four of the five expected folders. The message then names
  // logs alone, both as missing and in the suggested command.
  for (const char* name : {"models", "instances", "exports"}) fs::create_directories(vek / name);
  EXPECT_EQ(checks::system::test_vek_dirs_present().detail, "missing: ~/.vek/logs/ \u2014 run: mkdir -p ~/.vek/logs");
  EXPECT_EQ(checks::config::test_no_hardcoded_lists().detail, "models dir exists: " + (vek / "models").string());
  fs::create_directories(vek / "backups");
  EXPECT_EQ(checks::system::test_backup_before_edit().status, CheckStatus::Pass);
}

TEST(DoctorGates, EnvFileAgainstConfiguration) {
  struct Case {
    std::string env;
    CheckStatus status;
    std::string detail;
  };
  const Case cases[] = {
      {"ANTHROPIC_API_KEY=k\n", CheckStatus::Pass, "vek.env has provider keys only \u2014 no VEK_* overrides to compare"},
      {"VEK_MLX_PORT=8765\nVEK_OTHER=x\n", CheckStatus::Pass, "2 VEK_* keys match config.toml"},
      {"VEK_MLX_PORT=8766\n", CheckStatus::Warn, "VEK_MLX_PORT: vek.env=8766 config=8765"},
      {"VEK_MLX_AUTOSTART=true\n", CheckStatus::Warn, "VEK_MLX_AUTOSTART: vek.env=true config=1"},
      {"VEK_SEARCH_BACKEND=rg\nVEK_MLX_HOST=h\nVEK_UNKNOWN=1\n", CheckStatus::Warn,
       "VEK_MLX_HOST: vek.env=h config=127.0.0.1; VEK_SEARCH_BACKEND: vek.env=rg config=auto"},
  };
  for (const auto& c : cases) {
    // A fresh home for each case, since the gate writes the defaults to ~/.vek and would leave
    // them to the next case.
    testing::EnvGuard env;
    TempHome home;
    write_file(home.path() / ".vek" / "vek.env", c.env);
    const auto got = checks::config::test_vek_env_vs_config();
    EXPECT_EQ(got.status, c.status) << c.env;
    EXPECT_EQ(got.detail, c.detail) << c.env;
  }
}

TEST(DoctorGates, OwnExecutableAndInstalledPrograms) {
  TempDir dir;
  const fs::path exe = dir.path() / "vek";
  const fs::path serve = dir.path() / "vek-serve";
  make_executable(exe);
  const std::string version = "vek 1.2.3\n  commit : abc\n  built  : now\n";
  // Looks at both files anew on each call, so changing vek-serve between calls is enough to set up
  // the next state.
  auto gate = [&] { return checks::build::build_gate(exe, version); };
  // The text becomes a printf format inside single quotes, so callers write \\n to have the shell
  // print a newline. The mode is set on every call, which lets a case take the execute bit away.
  auto serve_prints = [&](const std::string& text, fs::perms perms = fs::perms(0755)) {
    write_file(serve, "#!/bin/sh\nprintf '" + text + "'\n");
    fs::permissions(serve, perms);
  };
  EXPECT_EQ(gate().status, CheckStatus::Fail);  // no vek-serve beside it
  // The right output in a file that is not executable still fails; changing only the mode then
  // makes it pass. The "built" line says "later" instead of "now", so it is not part of the
  // comparison.
  serve_prints("vek 1.2.3\\n  commit : abc\\n  built  : later\\n", fs::perms(0644));
  EXPECT_EQ(gate().status, CheckStatus::Fail);
  fs::permissions(serve, fs::perms(0755));
  EXPECT_EQ(gate().status, CheckStatus::Pass) << gate().detail;
  EXPECT_EQ(gate().detail, "binary found: " + exe.string() + "; vek-serve beside it from the same build");
  // A different commit, a different version and no output at all each count as another build.
  for (const char* other : {"vek 1.2.3\\n  commit : abd\\n", "vek 1.2.4\\n  commit : abc\\n", ""}) {
    serve_prints(other);
    EXPECT_EQ(gate().status, CheckStatus::Fail) << other;
    EXPECT_TRUE(contains(gate().detail, "is from another build")) << gate().detail;
  }
  EXPECT_EQ(checks::build::build_gate(std::nullopt, version).status, CheckStatus::Fail);
  EXPECT_EQ(checks::build::build_gate(dir.path() / "gone", version).status, CheckStatus::Fail);

  struct Case {
    std::optional<fs::path> exe;
    CheckStatus status;
  };
  // An unknown executable path gives a warning. A tilde fails the gate wherever it stands in the
  // path, not just at the start.
  const Case tilde[] = {{std::nullopt, CheckStatus::Warn}, {"/opt/a~b/vek", CheckStatus::Fail}, {"/usr/bin/vek", CheckStatus::Pass}};
  for (const auto& c : tilde) EXPECT_EQ(checks::system::tilde_gate(c.exe).status, c.status);
}

TEST(DoctorGates, BinaryAgainstItsOwnSourceTree) {
  TempDir repo;
  // Two empty commits give a real revision that is no longer HEAD, the state of a binary built
  // before the latest commit.
  git(repo.path(), {"init", "-q"});
  git(repo.path(), {"commit", "-q", "--allow-empty", "-m", "one"});
  // rev-parse prints 40 hex digits and a newline; the cut drops the newline.
  const std::string first = git(repo.path(), {"rev-parse", "HEAD"}).substr(0, 40);
  git(repo.path(), {"commit", "-q", "--allow-empty", "-m", "two"});
  const std::string head = git(repo.path(), {"rev-parse", "HEAD"}).substr(0, 40);
  TempDir plain;
  using checks::identity::BuildFacts;
  struct Case {
    BuildFacts facts;
    CheckStatus status;
    std::string detail_part;
  };
  // A folder that exists without being a checkout gives a warning, while a missing folder or an
  // empty path is skipped. The stale message shows 8 digits of the built commit and 7 of HEAD; the
  // text after that is not compared.
  const Case cases[] = {
      {{head, "t", repo.path()}, CheckStatus::Pass, "both at " + head.substr(0, 8)},
      {{first, "t", repo.path()}, CheckStatus::Fail,
       "STALE: binary built from " + first.substr(0, 8) + " but HEAD of " + repo.path().string() + " is " + head.substr(0, 7) + " "},
      {{head, "t", plain.path()}, CheckStatus::Warn, "is not a git checkout"},
      {{head, "t", plain.path() / "gone"}, CheckStatus::Skip, "source tree is not on this machine"},
      {{head, "t", ""}, CheckStatus::Skip, "source tree is not on this machine"},
      {{std::string(40, '0'), "t", repo.path()}, CheckStatus::Warn, "no source revision"},
  };
  for (const auto& c : cases) {
    // The current folder is never the one looked at.
    const auto got = checks::identity::stale_gate(c.facts);
    EXPECT_EQ(got.status, c.status) << got.detail;
    EXPECT_TRUE(contains(got.detail, c.detail_part)) << got.detail;
  }
}

TEST(DoctorGates, SourceFilesNewerThanTheBinary) {
  TempDir dir;
  const fs::path src = dir.path() / "src";
  const fs::path exe = dir.path() / "vek";
  make_executable(exe);
  // Fixed times, with the sources older at first, keep the result independent of the clock and of
  // the order in which the files are written.
  set_mtime(exe, 2000000000);
  write_file(src / "vek" / "src" / "a.cpp", "");
  write_file(src / "vek" / "src" / "notes.md", "");
  write_file(src / "CMakeLists.txt", "");
  for (auto p : {"vek/src/a.cpp", "vek/src/notes.md", "CMakeLists.txt"}) set_mtime(src / p, 1900000000);
  // A link cycle in the tree is not followed.
  fs::create_directory_symlink("..", src / "vek" / "src" / "loop");
  auto gate = [&] { return checks::identity::newer_source_gate(exe, src); };
  EXPECT_EQ(gate().status, CheckStatus::Pass) << gate().detail;
  EXPECT_TRUE(contains(gate().detail, "(2 files)")) << gate().detail;
  set_mtime(src / "vek" / "src" / "notes.md", 2100000000);
  EXPECT_EQ(gate().status, CheckStatus::Pass);  // not a source file
  // The count of 1 below also shows that notes.md, which is newer as well, is still left out.
  set_mtime(src / "vek" / "src" / "a.cpp", 2100000000);
  EXPECT_EQ(gate().status, CheckStatus::Warn);
  EXPECT_TRUE(contains(gate().detail, "1 source file(s) newer than the binary, e.g. vek/src/a.cpp")) << gate().detail;

  // An empty or missing source path is skipped; an existing tree without source files, checked
  // last, gives a warning because there is nothing to compare.
  EXPECT_EQ(checks::identity::newer_source_gate(exe, "").status, CheckStatus::Skip);
  EXPECT_EQ(checks::identity::newer_source_gate(exe, dir.path() / "gone").status, CheckStatus::Skip);
  EXPECT_EQ(checks::identity::newer_source_gate(std::nullopt, src).detail, "cannot stat running binary");
  TempDir empty;
  EXPECT_EQ(checks::identity::newer_source_gate(exe, empty.path()).status, CheckStatus::Warn);
}

TEST(DoctorWalk, EndsOnLinkCyclesAndWithinLimits) {
  TempDir dir;
  write_file(dir.path() / "a" / "b" / "deep.bin", "");
  write_file(dir.path() / "top", "");
  fs::create_directories(dir.path() / "named-like-a-file");
  // One link leads back to the root and the other to its own parent folder. Neither their names
  // nor those of real folders belong in the result.
  fs::create_directory_symlink(dir.path(), dir.path() / "a" / "b" / "up");
  fs::create_directory_symlink(dir.path() / "a", dir.path() / "a" / "again");
  std::set<std::string> names;
  auto stats = walk::collect(dir.path(), names);
  EXPECT_TRUE(stats.listed);
  EXPECT_FALSE(stats.truncated);
  EXPECT_EQ(names, (std::set<std::string>{"deep.bin", "top"}));

  std::set<std::string> few;
  // The root alone has three entries, so a limit of two cuts the walk short in whatever order the
  // folder is listed. That order is not fixed, so the names found are not checked.
  stats = walk::collect(dir.path(), few, {.max_entries = 2, .max_depth = 24});
  EXPECT_TRUE(stats.truncated);
  std::set<std::string> shallow;
  // deep.bin lies two folders down, beyond a depth of 1; leaving a folder unvisited counts as
  // truncated too.
  stats = walk::collect(dir.path(), shallow, {.max_entries = 100, .max_depth = 1});
  EXPECT_TRUE(stats.truncated);
  EXPECT_FALSE(shallow.contains("deep.bin"));

  std::set<std::string> none;
  EXPECT_FALSE(walk::collect(dir.path() / "missing", none).listed);
  EXPECT_TRUE(none.empty());
}

TEST(DoctorGates, CodexComputerUseInstall) {
  testing::EnvGuard env;
  TempHome home;
  const auto components = checks::computer::builtin_components();
  EXPECT_EQ(components.install_dir, "~/.codex/computer-use");
  EXPECT_EQ(components.expected_version, "1000366");
  // An ASSERT, because front() and the indexing below rely on the five entries.
  ASSERT_EQ(components.executables.size(), 5u);
  EXPECT_EQ(components.executables.front(), "SkyComputerUseService");

  // Without the install folder the gate is skipped even where the services could run.
  EXPECT_EQ(checks::computer::codex_gate(components, true).status, CheckStatus::Skip);
  const fs::path dir = home.path() / ".codex" / "computer-use";
  fs::create_directories(dir);
  // The folder is there but empty, so all five are missing, named in the order of the component
  // list.
  auto got = checks::computer::codex_gate(components, true);
  EXPECT_EQ(got.status, CheckStatus::Warn);
  EXPECT_EQ(got.detail,
            "Codex computer-use incomplete \u2014 missing: SkyComputerUseService, SkyComputerUseClient, "
            "CUALockScreenGuardian, Codex Computer Use Installer, CodexComputerUseAuthorizationPlugin");
  // Found in any sub-folder; a folder named like one does not count; a
  // link cycle under the install does not stop the gate.
  fs::create_directories(dir / "SkyComputerUseService");
  fs::create_directory_symlink(dir, dir / "SkyComputerUseService" / "loop");
  // Starts at 1 because entry 0, SkyComputerUseService, exists so far only as a folder.
  for (size_t i = 1; i < 5; ++i) write_file(dir / "App" / "Contents" / components.executables[i], "");
  got = checks::computer::codex_gate(components, true);
  EXPECT_EQ(got.detail, "Codex computer-use incomplete \u2014 missing: SkyComputerUseService");
  write_file(dir / "bin" / "SkyComputerUseService", "");
  got = checks::computer::codex_gate(components, true);
  EXPECT_EQ(got.status, CheckStatus::Warn);  // presence is not readiness
  EXPECT_TRUE(got.detail.starts_with("Codex components installed (expected v1000366); service readiness"));
  // Where its services cannot run, the install does not apply.
  got = checks::computer::codex_gate(components, false);
  EXPECT_EQ(got.status, CheckStatus::Skip);
  EXPECT_TRUE(contains(got.detail, "installed (expected v1000366); its services run only on macOS")) << got.detail;
}

TEST(DoctorGates, LocalPorts) {
  Listener a;
  Listener b;
  // Taken while `a` and `b` hold their ports, so the kernel cannot hand out either of those.
  const std::uint16_t shut = closed_port();
  EXPECT_TRUE(checks::network::port_reachable(a.port));
  EXPECT_FALSE(checks::network::port_reachable(shut));
  struct Case {
    std::uint16_t orbin, varnix;
    CheckStatus status;
    std::string detail;
  };
  // Only varnix up with orbin down passes. Both up is a warning as well, since reachability alone
  // does not tell which back end is the right one. The ports differ, so swapped arguments would
  // show in the messages.
  const Case cases[] = {
      {shut, b.port, CheckStatus::Pass, fmt::format("varnix reachable on 127.0.0.1:{}", b.port)},
      {shut, shut, CheckStatus::Warn,
       fmt::format("neither 127.0.0.1:{} nor :{} reachable \u2014 local backends offline", shut, shut)},
      {a.port, shut, CheckStatus::Warn, fmt::format("orbin reachable on 127.0.0.1:{}; varnix :{} down", a.port, shut)},
      {a.port, b.port, CheckStatus::Warn,
       fmt::format("both :{} (orbin) and :{} (varnix) reachable \u2014 verify correct backend", a.port, b.port)},
  };
  for (const auto& c : cases) {
    const auto got = checks::network::ports_gate(c.orbin, c.varnix);
    EXPECT_EQ(got.status, c.status) << got.detail;
    EXPECT_EQ(got.detail, c.detail);
  }
}

}  // namespace
}  // namespace vek::doctor
