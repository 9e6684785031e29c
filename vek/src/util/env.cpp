/*
 * Wraps the C environment calls in one process-wide mutex and hands out copies, so no caller keeps
 * a pointer into storage that a later write may change. Compound operations hold the lock from
 * their first read to their last write.
 */
#include "util/env.hpp"

#include <cstdlib>
#include <cstring>
#include <vector>
#include <mutex>

extern char** environ;

namespace vek::util::env {
namespace {
// Built on first use, so it is ready even for calls made during static initialization.
std::mutex& lock() {
  static std::mutex m;
  return m;
}
}  // namespace

std::optional<std::string> get(const std::string& name) {
  std::lock_guard g(lock());
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

bool is_set(const std::string& name) {
  auto v = get(name);
  return v && !v->empty();
}

void set(const std::string& name, const std::string& value) {
  std::lock_guard g(lock());
  ::setenv(name.c_str(), value.c_str(), 1);
}

void unset(const std::string& name) {
  std::lock_guard g(lock());
  ::unsetenv(name.c_str());
}

std::optional<std::string> take(const std::string& name) {
  std::lock_guard g(lock());
  const char* v = std::getenv(name.c_str());
  std::optional<std::string> value;
  if (v) value = std::string(v);
  // The entries themselves, before unsetenv drops them from the list; the
  // C library never frees them, so they stay writable.
  std::vector<char*> entries;
  // The "=" keeps longer names out: for VEK, "VEK=1" matches and "VEK_DEV=1" does not.
  const std::string prefix = name + "=";
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) == 0) entries.push_back(*e);
  ::unsetenv(name.c_str());
  for (char* e : entries) std::memset(e, 0, std::strlen(e));
  return value;
}

// Test and write share one lock hold, so no other writer here slips between them.
bool set_if_empty(const std::string& name, const std::string& value) {
  std::lock_guard g(lock());
  const char* v = std::getenv(name.c_str());
  if (v && *v) return false;
  ::setenv(name.c_str(), value.c_str(), 1);
  return true;
}

std::map<std::string, std::string> snapshot() {
  std::lock_guard g(lock());
  std::map<std::string, std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    // Splits at the first "=", so "A=b=c" gives A the value "b=c"; for a repeated name, emplace
    // keeps the first entry.
    out.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return out;
}

void locked(const std::function<void()>& fn) {
  std::lock_guard g(lock());
  // The mutex is not recursive, so `fn` must not call this namespace's functions.
  fn();
}

}  // namespace vek::util::env
