/*
 * Keeps two process-wide lists, secret variable names and recent session ids, each behind its own
 * mutex. environment takes a snapshot and filters it by the names marked so far, so a name has to
 * be marked before a child's environment is built. prepare joins the two lists: it puts the
 * filtered environment in the spec and installs note_session as the start callback, and
 * take_sessions later drains the ids.
 */
#include "util/tool_child.hpp"

#include <mutex>
#include <set>

#include "util/env.hpp"
#include "util/process.hpp"

namespace vek::util::tool_child {

namespace {

struct Secrets {
  std::mutex m;
  // The server's token for `vek serve` is ours whatever its source.
  std::set<std::string, std::less<>> names = {"VEK_SERVE_TOKEN"};
};

// Built on first use, so a SecretNames object in another source file can mark names during static
// initialization, whatever the order.
Secrets& secrets() {
  static Secrets s;
  return s;
}

struct Sessions {
  std::mutex m;
  std::vector<pid_t> ids;
};

Sessions& sessions() {
  static Sessions s;
  return s;
}

// The most session ids kept between takes; a long run with nobody taking
// them keeps the newest.
constexpr size_t kMaxSessions = 4096;

bool ends_with_ascii_case(std::string_view name, std::string_view suffix) {
  if (name.size() < suffix.size()) return false;
  const std::string_view tail = name.substr(name.size() - suffix.size());
  for (size_t i = 0; i < tail.size(); ++i) {
    char c = tail[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // Only the name is folded, so suffixes must be given in upper case: "api_key" matches "_KEY".
    if (c != suffix[i]) return false;
  }
  return true;
}

}  // namespace

void mark_secret(std::string_view name) {
  if (name.empty()) return;
  auto& s = secrets();
  std::lock_guard lock(s.m);
  s.names.emplace(name);
}

SecretNames::SecretNames(std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) mark_secret(n);
}

bool looks_secret(std::string_view name) {
  for (std::string_view suffix : {"_KEY", "_TOKEN", "_SECRET", "_PASSWORD"})
    if (ends_with_ascii_case(name, suffix)) return true;
  return false;
}

bool is_secret(std::string_view name) {
  auto& s = secrets();
  std::lock_guard lock(s.m);
  return s.names.contains(name);
}

void remove_secrets(std::map<std::string, std::string>& env) {
  auto& s = secrets();
  std::lock_guard lock(s.m);
  // Looks in the set directly, because is_secret would lock the same non-recursive mutex again.
  std::erase_if(env, [&](const auto& entry) { return s.names.contains(entry.first); });
}

std::map<std::string, std::string> environment() {
  std::map<std::string, std::string> env = util::env::snapshot();
  remove_secrets(env);
  return env;
}

void note_session(pid_t session) {
  auto& s = sessions();
  std::lock_guard lock(s.m);
  if (s.ids.size() >= kMaxSessions) s.ids.erase(s.ids.begin());
  s.ids.push_back(session);
}

std::vector<pid_t> take_sessions() {
  auto& s = sessions();
  std::lock_guard lock(s.m);
  std::vector<pid_t> out;
  out.swap(s.ids);
  return out;
}

void prepare(ProcessSpec& spec) {
  // Replaces whatever environment the spec held, so a caller's own additions belong after this
  // call.
  spec.env = environment();
  spec.new_session = true;
  spec.end_descendants = true;
  spec.on_start = &note_session;
}

}  // namespace vek::util::tool_child
