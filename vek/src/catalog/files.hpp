#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/entry.hpp"

// The hand-written part of the catalog: one provider per file in
// ~/.vek/models (*.toml, *.yaml, *.yml), each with its models.
namespace vek::catalog::files {

// One model row of a provider file.
struct ModelDef {
  std::string display_name;
  std::string model_id;
  bool supports_images = false;
  bool supports_tools = false;
  bool supports_reasoning = false;
  std::uint64_t ctx_window = 0;
  std::uint64_t max_output = 0;
};

// One provider file.
struct ProviderFile {
  std::string provider_name;
  std::string factory_id;
  std::vector<std::string> key_vars;
  std::vector<ModelDef> models;
};

// ~/.vek/models (./.vek/models without a home folder). Never created here.
std::filesystem::path models_dir();

// The catalog files directly inside `dir`, in listing order: entries whose
// extension is exactly "toml", "yaml" or "yml". Empty when `dir` cannot be
// listed.
std::vector<std::filesystem::path> model_files(const std::filesystem::path& dir);

enum class Format { Toml, Yaml };
// One file's text as a provider file; nothing when it does not read (syntax,
// missing or mistyped field, duplicate key).
std::optional<ProviderFile> parse_provider_file(std::string_view text, Format format);

// The entries and side-table rows of every readable file of `dir` (the
// catalog folder when absent): file order, then model order. Unreadable or
// invalid files are skipped whole, silently.
CatalogParts read_all(const std::optional<std::filesystem::path>& dir = std::nullopt);

}  // namespace vek::catalog::files
