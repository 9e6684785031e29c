/*
 * Looks up the home folder and the user name, asking the environment first and the user database
 * second, and checks single file names. home_dir and home_path share one lookup, so they agree on
 * the source.
 */
#include "util/home.hpp"

#include <pwd.h>
#include <unistd.h>

#include "util/env.hpp"

namespace vek::util {

namespace {

std::optional<std::string> home_text() {
  if (auto h = env::get("HOME"); h && !h->empty()) return h;
  // getpwuid returns storage that a later call may overwrite, so the text is copied out at once.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::string(pw->pw_dir);
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  auto home = home_text();
  if (!home) return std::nullopt;
  return std::filesystem::path(std::move(*home));
}

std::optional<std::filesystem::path> home_path(std::string_view rel) {
  auto home = home_text();
  if (!home) return std::nullopt;
  if (rel.empty()) return std::filesystem::path(std::move(*home));
  // Avoids a doubled slash: "/" with ".vek" gives "/.vek", and "/home/b" gives "/home/b/.vek".
  if (!home->ends_with('/')) *home += '/';
  *home += rel;
  return std::filesystem::path(std::move(*home));
}

std::optional<std::string> user_name() {
  for (const char* var : {"USER", "LOGNAME"}) {
    if (auto v = env::get(var); v && !v->empty()) return *v;
  }
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name && *pw->pw_name) {
    return std::string(pw->pw_name);
  }
  return std::nullopt;
}

bool is_plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 keeps the NUL in the set; without it the literal would end there.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  return name.find("..") == std::string_view::npos;
}

}  // namespace vek::util
