#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "record/record.hpp"

// The small per-user settings files under ~/.vek (sampling.toml,
// reasoning.toml): one TOML table named after the file.
namespace vek::provider::settings_file {

// ~/.vek/<name>, or "home directory not found".
std::expected<std::filesystem::path, std::string> path_of(std::string_view name);

// Reads the file with the codec `codec()` gives, asked for only when there
// is a file to read (most starts have none, and a codec costs its making).
// Nothing when the file does not exist; the reader's complaint (naming the
// file) when it exists but cannot be read, does not parse, or holds a value
// of the wrong type.
template <class T>
std::expected<std::optional<T>, std::string> read(const std::filesystem::path& path,
                                                  const record::Codec<T>& (*codec)());

// Creates the folder and replaces the file atomically with `root` written
// as TOML. Errors: "create {}: {}", "encode {}: {}" (with `file_label`),
// "write {}: {}".
std::expected<void, std::string> write(const std::filesystem::path& path, std::string_view file_label,
                                       const record::Value& root);

namespace detail {
// The file's text; nothing when missing; an error text when unreadable.
std::expected<std::optional<std::string>, std::string> read_text(const std::filesystem::path& path);
}  // namespace detail

template <class T>
std::expected<std::optional<T>, std::string> read(const std::filesystem::path& path,
                                                  const record::Codec<T>& (*codec)()) {
  auto text = detail::read_text(path);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<T>{};
  auto value = record::read_text(codec(), **text, record::Source::Toml);
  if (!value) return std::unexpected(path.string() + ": " + value.error().text());
  return std::optional<T>(std::move(*value));
}

}  // namespace vek::provider::settings_file
