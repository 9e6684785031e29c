/*
 * Resolves, reads and writes the small settings files in the user's `.vek` folder. Reading keeps
 * three outcomes apart: the text, nothing for a missing file, and an error naming the path; the
 * header's `read` template decodes the text on top of that. Writing stops at the first step that
 * fails.
 */
#include "provider/settings_file.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "error/error.hpp"
#include "util/files.hpp"
#include "util/home.hpp"

namespace vek::provider::settings_file {

std::expected<std::filesystem::path, std::string> path_of(std::string_view name) {
  auto path = util::home_path(".vek/" + std::string(name));
  if (!path) return std::unexpected("home directory not found");
  return std::move(*path);
}

namespace detail {

std::expected<std::optional<std::string>, std::string> read_text(const std::filesystem::path& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  // A missing path may come back with the error code set as well, so the file type is looked at
  // before the code is treated as a failure.
  if (ec || st.type() == std::filesystem::file_type::not_found) {
    if (st.type() == std::filesystem::file_type::not_found) return std::optional<std::string>{};
    return std::unexpected(fmt::format("{}: {}", path.string(), ec.message()));
  }
  if (std::filesystem::is_directory(st)) return std::unexpected(fmt::format("{}: is a directory", path.string()));
  auto text = util::read_file_bounded(path, 0);
  if (!text) return std::unexpected(fmt::format("{}: {}", path.string(), text.error()));
  return std::optional<std::string>(std::move(*text));
}

}  // namespace detail

std::expected<void, std::string> write(const std::filesystem::path& path, std::string_view file_label,
                                       const record::Value& root) {
  std::error_code ec;
  auto dir = path.parent_path();
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("create {}: {}", dir.string(), os_error_text(ec.value())));
  // Encoding comes before the write, so a record that cannot be encoded leaves the existing file
  // as it was.
  auto text = record::emit_toml(root);
  if (!text) return std::unexpected(fmt::format("encode {}: {}", file_label, text.error()));
  auto written = util::atomic::atomic_write(path, *text);
  if (!written) return std::unexpected(fmt::format("write {}: {}", path.string(), written.error().message()));
  return {};
}

}  // namespace vek::provider::settings_file
