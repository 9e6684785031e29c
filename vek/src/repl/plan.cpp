#include "repl/plan.hpp"

#include "util/text_file.hpp"
#include "util/utf8.hpp"

namespace vek::plan {

std::optional<Plan> Plan::read(const std::filesystem::path& dir) {
  auto path = dir / "plan.md";
  // A plan.md that leads out of the folder (a link in a cloned repository)
  // is not read.
  auto text = util::read_text_file_within(path, dir, 16u << 20);
  if (!text || !util::utf8::valid(*text)) return std::nullopt;
  return Plan{path, std::move(*text)};
}

std::string show_text(const std::optional<Plan>& plan) {
  if (plan) return plan->content + "\n";
  return "\x1b[33mNo plan.md found.\x1b[0m\n";
}

}  // namespace vek::plan
