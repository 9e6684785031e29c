#include "router/endpoint.hpp"

#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "local/settings.hpp"
#include "record/record.hpp"
#include "router/report.hpp"
#include "util/env.hpp"
#include "util/home.hpp"
#include "util/text_file.hpp"
#include "util/utf8.hpp"

namespace vek::router {
namespace {

namespace fs = std::filesystem;

struct DescriptorFile {
  Declared declared;
};

// The field order is also the order of the array form
// `declared = ["id", "url", "adapter", "provider", ...]`.
const record::Codec<Declared>& declared_codec() {
  static const auto codec = record::Record<Declared>("Declared")
                                .field("id", &Declared::id, record::string())
                                .field("url", &Declared::url, record::string())
                                .field("adapter", &Declared::adapter, record::string())
                                .field("provider", &Declared::provider, record::string())
                                .field("online_only", &Declared::online_only, record::boolean(), false)
                                .field("cost_per_mtok", &Declared::cost_per_mtok, record::f32(), 0.0f)
                                .field("tags", &Declared::tags, record::list(record::string()), {})
                                .codec();
  return codec;
}

const record::Codec<DescriptorFile>& file_codec() {
  static const auto codec =
      record::Record<DescriptorFile>("DescriptorFile").field("declared", &DescriptorFile::declared, declared_codec()).codec();
  return codec;
}

}  // namespace

std::string_view to_string(Tier tier) {
  switch (tier) {
    case Tier::Real: return "Real";
    case Tier::Throughput: return "Throughput";
    case Tier::Illusion: return "Illusion";
  }
  return "Illusion";
}

Result<Declared> parse_descriptor(std::string_view text) {
  auto file = record::read_text(file_codec(), text, record::Source::Toml, true);
  if (!file) return Unexpected(Error::config(file.error().text()));
  const Declared& d = file->declared;
  // A cost that is not a number (nan compares false both ways, so it would
  // win every comparison) or below zero is no cost.
  if (!std::isfinite(d.cost_per_mtok) || d.cost_per_mtok < 0.0f)
    return Unexpected(Error::config("declared.cost_per_mtok must be a finite number, zero or more"));
  // The id goes into log lines and messages: a line break or an escape
  // sequence in it would forge or split them.
  if (d.id.empty()) return Unexpected(Error::config("declared.id is empty"));
  for (unsigned char c : d.id)
    if (c < 0x20 || c == 0x7f)
      return Unexpected(Error::config("declared.id holds a control character"));
  return std::move(file->declared);
}

fs::path endpoints_dir() {
  if (auto v = util::env::get("VEK_ENDPOINTS_DIR"); v && util::utf8::valid(*v)) return fs::path(*v);
  return util::home_dir().value_or(fs::path(".")) / ".vek" / "endpoints";
}

Declared builtin_endpoint() {
  return Declared{"varnix", local::default_base_url() + "/v1", "metal", "mlx", {"planner", "worker"}, 0.0f, false};
}

std::vector<Declared> load_descriptors_from(const fs::path& dir) {
  std::vector<Declared> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A folder that cannot be listed means no descriptors, silently.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    if (path.extension().native() != ".toml") continue;
    auto text = util::read_text_file(path, util::kMaxSettingsFileBytes);
    if (!text) {
      report(fmt::format("router: skipping {}: {}", path.string(), text.error().message()));
      continue;
    }
    auto declared = parse_descriptor(*text);
    if (!declared) {
      report(fmt::format("router: skipping {}: {}", path.string(), declared.error().message()));
      continue;
    }
    out.push_back(std::move(*declared));
  }
  if (out.empty()) out.push_back(builtin_endpoint());
  return out;
}

std::vector<Declared> load_descriptors() { return load_descriptors_from(endpoints_dir()); }

}  // namespace vek::router
