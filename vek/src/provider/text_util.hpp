#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"

// Small text helpers shared by the provider module's readers.
namespace vek::provider::text {

std::string_view trim(std::string_view s);
std::string_view trim_matches(std::string_view s, char c);
std::string_view trim_end_matches(std::string_view s, char c);
bool is_utf8(std::string_view s);
// The whole file, or nothing when it cannot be read or is not UTF-8. Only a
// regular file of at most a settings file's size is read (never a FIFO).
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);
// The same with the reason it could not be read ("<path>: not a regular
// file" and so on).
Result<std::string> read_utf8_file_or_why(const std::filesystem::path& path);
// An environment variable, treating an empty value as unset.
std::optional<std::string> env_nonempty(const std::string& name);

}  // namespace vek::provider::text
