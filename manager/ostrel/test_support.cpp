/*
 * Gives the test binary a throwaway home before main runs, and offers tests temporary folders,
 * scoped environment variables and file helpers. The static setup object fills the shared home
 * path, which home() hands out and TempDir compares with the program's own home_folder() before
 * creating anything.
 */
#include "ostrel/test_support.hpp"

#include "ostrel/paths.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ostrel::testing {

namespace {

// A local static is built on first use, so the early setup object can already assign to it. It is
// also destroyed after that object, whose destructor still needs the path.
fs::path& home_slot() {
  static fs::path h;
  return h;
}

// Gives the whole test binary a temporary home and clears the XDG folders,
// before any code looks the home folder up.
struct HomeSetup {
  HomeSetup() {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/ostrel_test_home_XXXXXX";
    home_slot() = ::mkdtemp(tmpl);
    ::setenv("HOME", home_slot().c_str(), 1);
    for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR",
                          "OSTREL_IDENTITY_TOML", "OSTREL_DATABASES_DIR", "OSTREL_PROJECT_DIR", "VEK_CRUCIBLE_ROOT",
                          "VEK_CRUCIBLE_LOCAL"})
      ::unsetenv(v);
    fs::create_directories(home_slot() / "tmp");
    ::setenv("TMPDIR", (home_slot() / "tmp").c_str(), 1);
    ::setenv("OSTREL_SERVICE_MANAGER", "supervisor", 1);
  }
  ~HomeSetup() {
    std::error_code ec;
    fs::remove_all(home_slot(), ec);
  }
};

// Runs before every other static initialiser of the binary.
__attribute__((init_priority(101))) HomeSetup setup;

std::atomic<int> counter{0};

}  // namespace

const fs::path& home() { return home_slot(); }

TempDir::TempDir() {
  // Tests must never touch the real home folder.
  if (ostrel::home_folder() != home()) {
    std::fprintf(stderr, "the home folder was looked up before the test home was set\n");
    std::abort();
  }
  // The counter keeps names apart within one run: t0, t1 and so on.
  path = home() / ("t" + std::to_string(counter.fetch_add(1)));
  fs::create_directories(path);
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken away its folder's permissions, which would block the removal.
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path, ec);
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  // An unset variable leaves old_ without a value, distinct from one set to empty text, so the
  // destructor knows whether to restore or unset.
  if (const char* v = ::getenv(name)) old_ = v;
  if (value) ::setenv(name, value->c_str(), 1);
  else ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

void write_file(const fs::path& p, const std::string& text, fs::perms mode) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the mode changes.
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, mode);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace ostrel::testing
