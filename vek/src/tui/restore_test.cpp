#include "tui/restore.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/test_support.hpp"
#include "tui/vterm_screen.hpp"
#include "util/env.hpp"

namespace vek::tui {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string probe_path() {
  const auto dir = util::env::get("VEK_TEST_BINARY_DIR");
  return (fs::path(dir ? *dir : "build") / "bin" / "vek_tui_restore_probe").string();
}

// A pseudo-terminal pair; the test keeps the slave side open so reading the
// master never fails while no child holds it.
struct Pty {
  int master = -1, slave = -1;
  std::string name;
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    name = ::ptsname(master);
    slave = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct winsize ws {};
    ws.ws_col = 40;
    ws.ws_row = 10;
    ::ioctl(master, TIOCSWINSZ, &ws);
  }
  ~Pty() {
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
  }
  // Reads what is there within `ms` milliseconds.
  void drain(std::string& into, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    char buf[4096];
    while (Clock::now() < end) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      into.append(buf, size_t(n));
    }
  }
};

// Runs a program with the pty as its terminal (its own session, so its own
// process group); returns the pid.
pid_t spawn_on(const Pty& pty, const std::vector<std::string>& argv, const std::string& home, int out_fd = -1) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The environment is made before forking: the child only calls what is
  // safe after a fork in a program with threads.
  auto vars = util::env::snapshot();
  vars["HOME"] = home;
  // In an AddressSanitizer build the sanitizer's own handler would take the
  // probe's crash first and exit: the probe's handlers are what is tested.
  auto asan = vars.find("ASAN_OPTIONS");
  vars["ASAN_OPTIONS"] = (asan != vars.end() ? asan->second + ":" : std::string()) + "handle_segv=0";
  std::vector<std::string> env_text;
  for (const auto& [k, v] : vars) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    const int fd = ::open(pty.name.c_str(), O_RDWR);  // becomes the controlling terminal
    if (fd < 0) ::_exit(126);
    ::dup2(fd, 0);
    ::dup2(out_fd >= 0 ? out_fd : fd, 1);
    ::dup2(fd, 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// Waits for the child at most 10 s (then ends its group); returns the
// wait status.
int wait_for(pid_t pid, Pty& pty, std::string& output) {
  const auto end = Clock::now() + std::chrono::seconds(10);
  int status = 0;
  for (;;) {
    pty.drain(output, 20);
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
    if (Clock::now() > end) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the program did not end";
      break;
    }
  }
  pty.drain(output, 50);
  return status;
}

// `stty -a` as run on the pty.
std::string stty(Pty& pty) {
  int out[2];
  if (::pipe(out) != 0) return "";
  const pid_t pid = spawn_on(pty, {"/bin/stty", "-a"}, "/nonexistent", out[1]);
  ::close(out[1]);
  std::string text, junk;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  ::close(out[0]);
  wait_for(pid, pty, junk);
  return text;
}

struct ExitPath {
  const char* mode;
  int signal;        // sent once the probe is ready (0: none)
  int end_signal;    // the signal that ends it (0: a normal exit)
  bool crash_report;
};

// Each way out of the program gives the terminal back: the settings `stty
// -a` shows are those from before, and the screen left the alternate
// screen with the cursor shown and the input modes off.
TEST(TerminalRestore, EveryExitPathGivesTheTerminalBack) {
  ASSERT_TRUE(fs::exists(probe_path())) << probe_path();
  const ExitPath paths[] = {
      {"quit", 0, 0, false},          {"exit", 0, 0, false},           {"throw", 0, SIGABRT, true},
      {"abort", 0, SIGABRT, true},    {"segv", 0, SIGSEGV, true},      {"wait", SIGTERM, SIGTERM, false},
      {"wait", SIGHUP, SIGHUP, false}, {"wait", SIGINT, SIGINT, false},
  };
  for (const ExitPath& p : paths) {
    SCOPED_TRACE(std::string(p.mode) + " " + std::to_string(p.signal));
    vek::testing::TempDir home;
    Pty pty;
    ASSERT_GE(pty.slave, 0);
    const std::string before = stty(pty);
    ASSERT_NE(before.find("icanon"), std::string::npos);
    std::string output;
    const pid_t pid = spawn_on(pty, {probe_path(), p.mode}, home.path().string());
    if (p.signal != 0) {
      const auto end = Clock::now() + std::chrono::seconds(10);
      while (output.find("READY") == std::string::npos && Clock::now() < end) pty.drain(output, 20);
      ASSERT_NE(output.find("READY"), std::string::npos);
      // While it runs the terminal really is in raw mode.
      EXPECT_NE(stty(pty), before);
      ::kill(pid, p.signal);
    }
    const int status = wait_for(pid, pty, output);
    if (p.end_signal != 0) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == p.end_signal) << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status)) << status;
    }
    EXPECT_EQ(stty(pty), before);

    // The screen as a terminal shows it after the program ended.
    const size_t last_enter = output.rfind("\x1b[?1049h");
    ASSERT_NE(last_enter, std::string::npos);
    EXPECT_NE(output.find("\x1b[?1049l", last_enter), std::string::npos);
    for (const char* off : {"\x1b[?2004l", "\x1b[?1000l", "\x1b[?1006l", "\x1b[?1004l", "\x1b[<1u", "\x1b[>4;0m"})
      EXPECT_NE(output.find(off, last_enter), std::string::npos) << off;
    testing::VtermScreen vt(40, 10);
    vt.feed(output);
    EXPECT_FALSE(vt.alt_screen());
    EXPECT_TRUE(vt.cursor_visible());

    const bool reported = output.find("vek: crash report written to ") != std::string::npos;
    EXPECT_EQ(reported, p.crash_report);
    size_t logs = 0;
    if (fs::exists(home.path() / ".vek"))
      for (const auto& e : fs::directory_iterator(home.path() / ".vek")) {
        ++logs;
        EXPECT_EQ(e.path().filename().string().rfind("crash-", 0), 0u);
        std::ifstream in(e.path());
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(text.str().rfind("vek crash report\nepoch   : ", 0), 0u) << text.str();
        for (const char* part : {"\nbuild   : vek ", "\ncommit  : ", "\npayload : ", "\n\nbacktrace:\n"})
          EXPECT_NE(text.str().find(part), std::string::npos) << part;
        if (std::string_view(p.mode) == "throw") {
          EXPECT_NE(text.str().find("std::runtime_error: probe failure"), std::string::npos) << text.str();
        }
      }
    EXPECT_EQ(logs, p.crash_report ? 1u : 0u);
  }
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(CrashLog, WritesPrivatelyAndNeverThroughLinks) {
  vek::testing::TempHome home;
  // A fresh folder is made 0700 and the report 0600.
  auto path = write_crash_log("payload text");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->parent_path(), fs::canonical(home.path()) / ".vek");
  EXPECT_EQ(mode_of(path->parent_path()), 0700u);
  EXPECT_EQ(mode_of(*path), 0600u);
  std::string text = vek::testing::read_file(*path);
  EXPECT_NE(text.find("payload : payload text\n"), std::string::npos);
  // The same second appends.
  fs::remove(*path);

  // A folder open to others is closed.
  fs::permissions(home.path() / ".vek", fs::perms(0755));
  ASSERT_TRUE(write_crash_log("x"));
  EXPECT_EQ(mode_of(home.path() / ".vek"), 0700u);
  fs::remove_all(home.path() / ".vek");

  // ~/.vek as a link elsewhere: nothing is written there.
  vek::testing::TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.path(), home.path() / ".vek");
  EXPECT_FALSE(write_crash_log("x"));
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  fs::remove(home.path() / ".vek");
}

TEST(CrashLog, ALinkInPlaceOfTheReportIsNotFollowed) {
  vek::testing::TempHome home;
  fs::create_directory(home.path() / ".vek");
  vek::testing::TempDir elsewhere;
  const fs::path target = elsewhere.path() / "victim";
  vek::testing::write_file(target, "keep");
  // Links for the next few seconds' names.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  for (long s = now - 1; s <= now + 5; ++s)
    fs::create_symlink(target, home.path() / ".vek" / ("crash-" + std::to_string(s) + ".log"));
  EXPECT_FALSE(write_crash_log("x"));
  EXPECT_EQ(vek::testing::read_file(target), "keep");
}

TEST(CrashLog, NoHomeNoReport) {
  vek::testing::TempHome home;
  const fs::path gone = home.path() / "missing";
  util::env::set("HOME", gone.string());
  EXPECT_FALSE(write_crash_log("x"));
}

}  // namespace
}  // namespace vek::tui
