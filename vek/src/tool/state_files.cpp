/*
 * Locates and writes the private files kept under the .vek folder. write_private makes the missing
 * folders before it replaces the file, and project_key turns a working folder into a single path
 * component.
 */
#include "tool/state_files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "util/files.hpp"
#include "util/home.hpp"
#include "util/path.hpp"

namespace vek::tool::state_files {

namespace fs = std::filesystem;

fs::path vek_dir() {
  auto home = util::home_dir();
  return (home ? *home : fs::path(".")) / ".vek";
}

std::expected<void, std::string> make_private_dir(const fs::path& dir) {
  fs::path built;
  for (const auto& part : dir) {
    built /= part;
    if (part.empty() || part == "/" || part == ".") continue;
    if (::mkdir(built.c_str(), 0700) == 0) continue;
    // Saved before stat can overwrite it. EEXIST is fine if a folder is there, even one another
    // process has just made; stat follows links, so a link to a folder passes too. Anything else
    // in the way is reported as ENOTDIR.
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(built.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return std::unexpected(fmt::format("{}: {}", built.string(), std::strerror(err == EEXIST ? ENOTDIR : err)));
  }
  return {};
}

std::expected<void, std::string> write_private(const fs::path& file, std::string_view bytes) {
  if (auto made = make_private_dir(file.parent_path()); !made) return made;
  auto written = util::atomic::atomic_write(file, bytes);
  if (!written) return std::unexpected(written.error().display());
  return {};
}

namespace {

// FNV-1a, 64 bits: only tells apart long names that share their head.
std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

constexpr size_t kMaxKeyBytes = 200;

}  // namespace

std::string project_key(const fs::path& workdir) {
  std::error_code ec;
  fs::path where = fs::canonical(workdir, ec);
  if (ec) {
    fs::path abs = fs::absolute(workdir, ec);
    where = util::path::normalize(ec ? workdir : abs);
  }
  const std::string text = where.string();
  std::string key;
  // "/srv/a b" becomes "%2Fsrv%2Fa%20b". "%" is itself escaped, so different paths give different
  // full keys.
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.')
      key.push_back(static_cast<char>(c));
    else
      key += fmt::format("%{:02X}", c);
  }
  if (key.size() > kMaxKeyBytes) {
    // The suffix is "~" and 16 hex digits, 17 bytes, which leaves 183 of the 200 for the head. The
    // loop writes "~" as %7E, so a shortened key never equals a full one.
    key.resize(kMaxKeyBytes - 17);
    // Never cut an escape in half.
    if (auto pct = key.find_last_of('%'); pct != std::string::npos && pct + 3 > key.size()) key.resize(pct);
    key += fmt::format("~{:016x}", fnv1a(text));
  }
  return key;
}

}  // namespace vek::tool::state_files
