#include "util/home.hpp"

#include <pwd.h>
#include <unistd.h>

#include "util/env.hpp"

namespace vek::util {

std::optional<std::filesystem::path> home_dir() {
  if (auto h = env::get("HOME"); h && !h->empty()) return std::filesystem::path(*h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    return std::filesystem::path(pw->pw_dir);
  }
  return std::nullopt;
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
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  return name.find("..") == std::string_view::npos;
}

}  // namespace vek::util
