/*
 * Turns the provider files of a folder into catalog entries and the two side tables. read_all
 * drives it: model_files picks files by extension, parse_provider_file decodes each through the
 * two codecs, and the rows are then flattened into one ModelEntry per model. Whether a key is
 * present is judged from the environment at that moment, so a key loaded later shows only at the
 * next read. Reading also marks the key variables as secret for tool children.
 */
#include "catalog/files.hpp"

#include <system_error>

#include "record/record.hpp"
#include "util/env.hpp"
#include "util/home.hpp"
#include "util/text_file.hpp"
#include "util/tool_child.hpp"
#include "util/utf8.hpp"

namespace vek::catalog::files {
namespace {

// Fields with a value after their codec may be left out of the file and then take it; display_name
// and model_id are required. The codec is built once, at first use, and shared by reference.
const record::Codec<ModelDef>& model_codec() {
  static const auto codec = record::Record<ModelDef>("ModelDef")
                                .field("display_name", &ModelDef::display_name, record::string())
                                .field("model_id", &ModelDef::model_id, record::string())
                                .field("supports_images", &ModelDef::supports_images, record::boolean(), false)
                                .field("supports_tools", &ModelDef::supports_tools, record::boolean(), false)
                                .field("supports_reasoning", &ModelDef::supports_reasoning, record::boolean(), false)
                                .field("ctx_window", &ModelDef::ctx_window, record::u64(), std::uint64_t{0})
                                .field("max_output", &ModelDef::max_output, record::u64(), std::uint64_t{0})
                                .codec();
  return codec;
}

// Only key_vars may be left out, which makes the provider keyless. Calling model_codec() here
// ensures the inner codec exists before this one is built from it.
const record::Codec<ProviderFile>& file_codec() {
  static const auto codec =
      record::Record<ProviderFile>("ProviderFile")
          .field("provider_name", &ProviderFile::provider_name, record::string())
          .field("factory_id", &ProviderFile::factory_id, record::string())
          .field("key_vars", &ProviderFile::key_vars, record::list(record::string()), std::vector<std::string>{})
          .field("models", &ProviderFile::models, record::list(model_codec()))
          .codec();
  return codec;
}

// The text after the last full stop of the name; none for a name whose only
// full stop is its first character.
std::string_view extension(std::string_view name) {
  // "a.b.toml" gives "toml", while ".toml" and "README" give nothing. The result is a view into
  // the name and must not outlive it.
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// Catalog files are small settings files.
constexpr std::size_t kMaxCatalogFileBytes = util::kMaxSettingsFileBytes;

}  // namespace

std::filesystem::path models_dir() {
  auto path = util::home_path(".vek/models");
  return path ? std::move(*path) : std::filesystem::path("./.vek/models");
}

std::vector<std::filesystem::path> model_files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return out;
  // The order is whatever the file system gives, not sorted. It carries over to the entries, where
  // the first match for an id wins.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& path = it->path();
    const auto name = path.filename();  // the extension below views into it
    auto ext = extension(name.native());
    // The comparison is exact, so "x.TOML" is left out. Only the name is looked at here, not
    // whether the entry is a regular file.
    if (ext == "toml" || ext == "yaml" || ext == "yml") out.push_back(path);
  }
  return out;
}

std::optional<ProviderFile> parse_provider_file(std::string_view text, Format format) {
  // The reader's messages are never shown, and must not echo the file anyway.
  auto file = record::read_text(file_codec(), text, format == Format::Toml ? record::Source::Toml : record::Source::Yaml,
                                true);
  if (!file) return std::nullopt;
  return std::move(*file);
}

CatalogParts read_all(const std::optional<std::filesystem::path>& dir) {
  CatalogParts out;
  for (const auto& path : model_files(dir ? *dir : models_dir())) {
    auto text = util::read_text_file(path, kMaxCatalogFileBytes);
    if (!text) continue;
    // The view points into a temporary file name that lives until the end of this statement, so it
    // is compared here and not stored. Whatever is not "toml" must be YAML, as model_files lets
    // nothing else through.
    auto format = extension(path.filename().native()) == "toml" ? Format::Toml : Format::Yaml;
    auto file = parse_provider_file(*text, format);
    if (!file) continue;
    // Two files may name the same provider: the later factory replaces the earlier one, while the
    // models of both are kept.
    out.providers[file->provider_name] = file->factory_id;
    // A provider that names no variables needs no key and is available at once. Otherwise one
    // variable with non-empty, valid UTF-8 text is enough.
    bool available = file->key_vars.empty();
    for (const auto& var : file->key_vars) {
      auto value = util::env::get(var);
      if (value && !value->empty() && util::utf8::valid(*value)) {
        available = true;
        // This loop may stop early, so secrets are marked in a loop of their own that covers every
        // name, set or not.
        break;
      }
    }
    if (!file->key_vars.empty()) out.key_vars[file->provider_name] = file->key_vars;
    // A provider's key is ours: tool children never see it.
    for (const auto& var : file->key_vars) util::tool_child::mark_secret(var);
    for (auto& def : file->models) {
      // Values follow the field order of ModelEntry. The provider name is copied because every
      // model of the file needs it; the last value sets local for keyless providers.
      out.entries.push_back(ModelEntry{std::move(def.display_name), std::move(def.model_id), file->provider_name,
                                       def.ctx_window, def.max_output, available, def.supports_images,
                                       def.supports_tools, def.supports_reasoning, file->key_vars.empty()});
    }
  }
  return out;
}

}  // namespace vek::catalog::files
