/*
 * Builds the provider list shown to the user, from YAML spec files or from the registry.
 * load_provider_specs turns each file it can read and decode into a ProviderSpec; provider_list
 * tries that first and falls back to the registered definitions when nothing came back.
 */
#include "provider/provider_specs.hpp"

#include <filesystem>

#include "provider/registry.hpp"
#include "provider/text_util.hpp"
#include "record/record.hpp"

namespace vek::provider::config_loader {
namespace {

const record::Codec<ProviderConfig>& codec() {
  static const auto c = record::Record<ProviderConfig>("ProviderConfig")
                            .field("id", &ProviderConfig::id, record::string())
                            .field("display_name", &ProviderConfig::display_name, record::string())
                            .field("transport", &ProviderConfig::transport, record::string())
                            .codec();
  return c;
}

}  // namespace

std::vector<ProviderSpec> load_provider_specs(std::vector<std::string>* skipped) {
  std::vector<ProviderSpec> out;
  std::error_code ec;
  // The error_code form reports a missing folder in ec instead of throwing.
  std::filesystem::directory_iterator it("src/provider/configs", ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const auto& path = it->path();
    auto ext = path.extension().string();
    if (ext != ".yaml" && ext != ".yml") continue;
    auto textv = text::read_utf8_file_or_why(path);
    if (!textv) {
      if (skipped) skipped->push_back(textv.error().message());
      continue;
    }
    auto config = record::read_text(codec(), *textv, record::Source::Yaml);
    if (!config) continue;
    out.push_back({std::move(config->id), std::move(config->display_name), std::move(config->transport)});
  }
  return out;
}

std::vector<ProviderSpec> provider_list(std::vector<std::string>* skipped) {
  auto specs = load_provider_specs(skipped);
  // Loaded specs count, not files present: a folder whose files are all unreadable still gives the
  // built-in list, with the reasons in skipped.
  if (!specs.empty()) return specs;
  for (const auto* def : factory::definitions())
    specs.push_back({std::string(def->name), std::string(def->name), "builtin"});
  return specs;
}

}  // namespace vek::provider::config_loader
