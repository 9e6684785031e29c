#include "crucible/smoke.hpp"

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace vek::crucible::smoke {

namespace {

std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t n = util::utf8::space_at(s, i);
    if (n == 0) break;
    i += n;
  }
  return s.substr(i);
}

bool only_space(std::string_view s) { return trim_start(s).empty(); }

}  // namespace

bool smoke_pass(const arena::ArenaResult& result) {
  for (const auto& c : result.candidates) {
    if (c.output_tokens == 0) continue;
    if (only_space(c.text)) continue;
    if (trim_start(c.text).starts_with("ERROR:")) continue;
    return true;
  }
  return false;
}

double smoke_score(const arena::ArenaResult& result) { return smoke_pass(result) ? 1.0 : 0.0; }

Result<void> record_score(const fs::path& config_file, std::string_view name, double score) {
  auto saved = save::update_at(config_file, [&](CrucibleFile& f) -> Result<void> {
    for (auto& c : f.candidates) {
      if (c.name == name) {
        c.score = score;
        return {};
      }
    }
    f.candidates.push_back({std::string(name), std::nullopt, score});
    return {};
  });
  if (!saved) return Unexpected(saved.error());
  return {};
}

arena::ArenaResult local_turn(const fs::path& model) {
  arena::ArenaResult result;
  result.prompt = std::string(kPrompt);
  result.candidates.push_back(arena::run_single(result.prompt, "mlx", util::utf8::lossy(model.string())));
  return result;
}

Result<double> run_test(const CrucibleConfig& config, std::string_view name, TurnFn turn) {
  const fs::path path = config.lanes.test / std::string(name);
  std::error_code ec;
  if (std::string(name).empty() || !fs::exists(fs::status(path, ec))) {
    return Unexpected(Error::cli(fmt::format("candidate not found: {}", util::utf8::lossy(path.string()))));
  }
  double score = smoke_score(turn(path));
  if (auto ok = record_score(config.root / "crucible.toml", name, score); !ok) return Unexpected(ok.error());
  return score;
}

Result<bool> smoke_path(const fs::path& model, TurnFn turn) { return smoke_pass(turn(model)); }

}  // namespace vek::crucible::smoke
