#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// The formats table: on-disk model format -> picker group and engine family;
// engine family -> provider factory (and a fallback factory when another
// engine can serve the family). Built in, written once to
// ~/.vek/formats/formats.toml, and read from there at every lookup so an
// edit takes effect at once.
namespace vek::catalog::formats {

struct FormatSpec {
  std::string group;
  std::string family;
};
struct FamilySpec {
  std::string factory;
  std::optional<std::string> fallback;
};
struct Table {
  std::map<std::string, FormatSpec> format;
  std::map<std::string, FamilySpec> family;
};

// The built-in table as TOML text.
std::string_view builtin_text();

// The table in force: the per-user file when it reads as a table, else the
// built-in one. Writes the built-in text to the per-user file when that is
// missing. Never fails.
Table table();

// The engine family of a picker group; "mlx" when no row has that group.
std::string family_of_group(std::string_view group);
// (factory, fallback) of an engine family; ("lmstudio", none) when unknown.
std::pair<std::string, std::optional<std::string>> engines(std::string_view family);
// The picker group of an on-disk format id: its row, else the "default"
// row, else "Local".
std::string group_for(std::string_view format);

}  // namespace vek::catalog::formats
