/*
 * Gives the terminal back on each way out of the process and records fatal errors in a crash
 * report. Arming stores the saved settings and the reset bytes in globals, then sets an atomic
 * flag; the exit routes share one restore function, which clears that flag so the work is done
 * once. The terminate and signal handlers restore first, then write a report if the death is a
 * crash, then pass control to whatever handler was there before. The home folder lookup and the
 * first backtrace happen before any signal handler needs them, which leaves the signal path
 * working from fixed buffers.
 */
#include "tui/restore.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>

#include "util/build_info.hpp"
#include "util/home.hpp"
#include "util/signal_chain.hpp"

namespace vek::tui {
namespace {

// ---------------------------------------------------------------------------
// State read by the handlers. Written only while `g_armed` is false.

std::atomic<bool> g_armed{false};
int g_tty_fd = -1;
int g_out_fd = -1;
struct termios g_saved {};
char g_bytes[1024];
size_t g_len = 0;

// The crash report's fixed parts, made once so a signal handler only copies.
char g_home[PATH_MAX];  // resolved home folder, empty when none
char g_header[512];     // "build   : ...\ncommit  : ...\n"
// Shared by on_signal and on_terminate so that one death gives one report: terminate ends in
// abort, whose SIGABRT finds the flag already set. A crash in the middle of writing a report skips
// a second one the same way.
std::atomic<bool> g_crash_written{false};
std::atomic<void (*)()> g_fatal_hook{nullptr};
std::terminate_handler g_prev_terminate = nullptr;

constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};
constexpr int kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);
// Uses the index of kSignals: g_prev[i] is the action that kSignals[i] had before on_signal.
struct sigaction g_prev[kSignalCount];

// The four excluded signals ask the program to end; they restore the terminal but leave no report.
bool is_crash_signal(int sig) { return sig != SIGTERM && sig != SIGHUP && sig != SIGINT && sig != SIGQUIT; }

void write_fd(int fd, const char* p, size_t n) {
  // write may take only part of the data, so the loop continues from where it stopped. An
  // interrupted call is retried; other errors end the output silently.
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= size_t(w);
  }
}
void write_str(int fd, const char* s) { write_fd(fd, s, strlen(s)); }

// A fixed-size text builder usable inside a signal handler.
struct FixedText {
  char buf[1024];
  size_t n = 0;
  void add(const char* s, size_t len) {
    // Text beyond 1023 characters is dropped, which keeps the last byte for the terminator.
    for (size_t i = 0; i < len && n + 1 < sizeof buf; ++i) buf[n++] = s[i];
    buf[n] = 0;
  }
  void add(const char* s) { add(s, strlen(s)); }
  void num(unsigned long long v) {
    char d[24];
    size_t k = 0;
    // Digits are produced lowest first and then added backwards: 120 is held as 0, 2, 1. The
    // do-while makes 0 print as one digit.
    do {
      d[k++] = char('0' + v % 10);
      v /= 10;
    } while (v);
    while (k) add(&d[--k], 1);
  }
  void hex(unsigned long long v) {
    add("0x");
    char d[20];
    size_t k = 0;
    do {
      d[k++] = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v);
    while (k) add(&d[--k], 1);
  }
};

void refresh_home() {
  // Emptied first, so a failure below leaves no stale folder behind; open_crash_file takes an
  // empty home as "no report".
  g_home[0] = 0;
  const auto home = util::home_dir();
  if (!home) return;
  // The home folder itself may be reached through a link (a moved /home);
  // it is resolved once here, and nothing below it is followed.
  char resolved[PATH_MAX];
  if (::realpath(home->c_str(), resolved) == nullptr) return;
  snprintf(g_home, sizeof g_home, "%s", resolved);
}

// Opens the crash file under `home`, async-signal-safe. -1 on failure;
// `name` receives "crash-<secs>.log".
int open_crash_file(const char* home, unsigned long long secs, FixedText& name) {
  if (home[0] == 0) return -1;
  const int hfd = ::open(home, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (hfd < 0) return -1;
  ::mkdirat(hfd, ".vek", 0700);
  // The result of mkdirat is ignored because the folder may already exist; this open decides.
  // O_NOFOLLOW refuses a .vek that is a link, and going on from the descriptor keeps the later
  // steps on the very folder that was checked.
  const int dfd = ::openat(hfd, ".vek", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  ::close(hfd);
  if (dfd < 0) return -1;
  struct stat st {};
  if (::fstat(dfd, &st) != 0 || st.st_uid != ::geteuid()) {
    ::close(dfd);
    return -1;
  }
  // For example, 0755 & 077 is 055, so the folder is closed to group and others.
  if ((st.st_mode & 077) != 0) ::fchmod(dfd, 0700);
  name.add("crash-");
  name.num(secs);
  name.add(".log");
  const int fd = ::openat(dfd, name.buf, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  ::close(dfd);
  if (fd < 0) return -1;
  // Appending to a report of the same second is fine; to anything else
  // (a device, a file linked from elsewhere, someone else's) is not.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  // The mode passed to openat counts only for a new file and is reduced by the umask, so an
  // existing file can have a different one.
  if ((st.st_mode & 0777) != 0600) ::fchmod(fd, 0600);
  return fd;
}

// Writes the report; async-signal-safe once `g_header` is filled and the
// backtrace machinery was primed. Returns true when a file was written and
// fills `path` with it.
bool write_report(const char* home, const char* payload, size_t payload_len, FixedText& path) {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  const unsigned long long secs = ts.tv_sec > 0 ? static_cast<unsigned long long>(ts.tv_sec) : 0;
  FixedText name;
  const int fd = open_crash_file(home, secs, name);
  if (fd < 0) return false;
  FixedText head;
  head.add("vek crash report\nepoch   : ");
  head.num(secs);
  head.add("\n");
  write_fd(fd, head.buf, head.n);
  write_str(fd, g_header);
  write_str(fd, "payload : ");
  write_fd(fd, payload, payload_len);
  write_str(fd, "\n\nbacktrace:\n");
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, fd);
  ::close(fd);
  path.add(home);
  path.add("/.vek/");
  path.add(name.buf, name.n);
  return true;
}

void report_written(const FixedText& path) {
  write_str(2, "vek: crash report written to ");
  write_fd(2, path.buf, path.n);
  write_str(2, "\n");
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
    case SIGSYS: return "SIGSYS";
    default: return "signal";
  }
}

void on_signal(int sig, siginfo_t* info, void* ctx) {
  // A chained handler may return to the interrupted code, which must not find errno changed by the
  // calls made here.
  const int saved_errno = errno;
  restore_terminal_now();
  if (is_crash_signal(sig) && !g_crash_written.exchange(true)) {
    FixedText payload;
    payload.add("fatal signal ");
    payload.num(unsigned(sig));
    payload.add(" (");
    payload.add(signal_name(sig));
    payload.add(")");
    if (info != nullptr && sig != SIGABRT) {
      payload.add(" at address ");
      payload.hex(reinterpret_cast<uintptr_t>(info->si_addr));
    }
    FixedText path;
    if (write_report(g_home, payload.buf, payload.n, path)) report_written(path);
  }
  int idx = 0;
  while (idx < kSignalCount && kSignals[idx] != sig) ++idx;
  // For a signal not in the list idx ends at kSignalCount. Entry 0 then only gives the reference
  // something valid to bind to; kDefault is what gets passed on.
  const struct sigaction& prev = g_prev[idx < kSignalCount ? idx : 0];
  errno = saved_errno;
  static const struct sigaction kDefault {};
  util::chain_signal(sig, idx < kSignalCount ? prev : kDefault, info, ctx);
}

std::string exception_text() {
  std::string text = "uncaught exception";
  const std::exception_ptr e = std::current_exception();
  // std::terminate also runs without an exception, for instance when a joinable std::thread is
  // destroyed.
  if (!e) return "terminate called without an active exception";
  if (const std::type_info* t = abi::__cxa_current_exception_type()) {
    int status = 0;
    char* name = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
    text += " of type ";
    text += status == 0 && name ? name : t->name();
    free(name);
  }
  try {
    // Rethrowing gives access to what(). A thrown value not derived from std::exception lands in
    // the empty handler and keeps just its type name.
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    text += ": ";
    text += std::string_view(ex.what()).substr(0, 4096);
  } catch (...) {
  }
  return text;
}

// This is ordinary code, not a signal handler, so it may build strings and look up the home folder
// again. The terminal is restored first so that later messages land on the normal screen.
void on_terminate() {
  restore_terminal_now();
  if (!g_crash_written.exchange(true)) {
    if (auto hook = g_fatal_hook.load()) hook();
    const std::string payload = exception_text();
    refresh_home();
    FixedText path;
    if (write_report(g_home, payload.data(), payload.size(), path)) report_written(path);
  }
  if (g_prev_terminate) g_prev_terminate();
  ::abort();
}

void at_exit() { restore_terminal_now(); }

std::once_flag g_install_once, g_prepare_once;

// The report's fixed lines, and the first backtrace, which loads the
// unwinder (it allocates): done ahead so a crash handler never does it.
void prepare_report() {
  std::call_once(g_prepare_once, [] {
    snprintf(g_header, sizeof g_header, "build   : vek %s (%.8s, built %s)\ncommit  : %s\n", build::kVersion,
             build::commit(), build::built_at(), build::commit());
    // The depth is irrelevant here; the call itself does the loading.
    void* frames[2];
    ::backtrace(frames, 2);
  });
}

}  // namespace

void arm_restore(int tty_fd, const struct termios& saved, int out_fd, std::string_view bytes) {
  install_restore_handlers();
  // Disarmed while the fields change: a signal in the middle then finds nothing to restore, not a
  // new descriptor paired with old settings.
  g_armed.store(false);
  g_tty_fd = tty_fd;
  g_out_fd = out_fd;
  g_saved = saved;
  g_len = std::min(bytes.size(), sizeof g_bytes);
  memcpy(g_bytes, bytes.data(), g_len);
  refresh_home();
  // The release store pairs with the exchange in restore_terminal_now, so whoever sees the flag
  // set also sees the fields written above.
  g_armed.store(true, std::memory_order_release);
}

void disarm_restore() { g_armed.store(false); }

void restore_terminal_now() noexcept {
  // The exchange lets a single caller through, even when a signal interrupts a restore already
  // under way or two threads arrive together.
  if (!g_armed.exchange(false, std::memory_order_acq_rel)) return;
  const int saved_errno = errno;
  write_fd(g_out_fd, g_bytes, g_len);
  ::tcsetattr(g_tty_fd, TCSANOW, &g_saved);
  errno = saved_errno;
}

void install_restore_handlers() {
  std::call_once(g_install_once, [] {
    prepare_report();
    refresh_home();
    std::atexit(at_exit);
    // quick_exit does not run atexit handlers, so it needs its own registration.
    std::at_quick_exit(at_exit);
    g_prev_terminate = std::set_terminate(on_terminate);
    for (int i = 0; i < kSignalCount; ++i) {
      struct sigaction prev {};
      ::sigaction(kSignals[i], nullptr, &prev);
      // Stored before on_signal goes in, since the handler may need this entry as soon as it is
      // installed.
      g_prev[i] = prev;
      // The flag is tested first because sa_handler may share storage with sa_sigaction and is
      // meaningful only without SA_SIGINFO.
      if ((prev.sa_flags & SA_SIGINFO) == 0 && prev.sa_handler == SIG_IGN) continue;
      struct sigaction sa {};
      sa.sa_sigaction = on_signal;
      sa.sa_flags = SA_SIGINFO | SA_RESTART;
      // No further signals are blocked, so a different crash signal raised inside the handler
      // still reaches it.
      sigemptyset(&sa.sa_mask);
      ::sigaction(kSignals[i], &sa, nullptr);
    }
  });
}

void set_fatal_error_hook(void (*hook)()) { g_fatal_hook.store(hook); }

std::optional<std::filesystem::path> write_crash_log(std::string_view payload) {
  // Makes this usable without installed handlers. It leaves g_crash_written alone, so a later
  // crash still gets its own report.
  prepare_report();
  refresh_home();
  FixedText path;
  if (!write_report(g_home, payload.data(), payload.size(), path)) return std::nullopt;
  return std::filesystem::path(std::string(path.buf, path.n));
}

}  // namespace vek::tui
