#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "crucible/config.hpp"
#include "error/error.hpp"

// `vek crucible tune <model> [data] [iters]`: LoRA adapters for a local
// model trained by the helper vnxm-lora into <test lane>/<name>-lora, its
// output turned into short progress lines and notifications.
namespace vek::crucible::tune {

struct LoraLine {
  enum class Kind { TrainLoss, Checkpoint, ValLoss, Other };
  Kind kind = Kind::Other;
  std::uint32_t iteration = 0;
  float loss = 0;
  bool operator==(const LoraLine&) const = default;
};

// "Iter N: ..." lines: a checkpoint ("Saved adapter weights"), a
// validation or a training loss; anything else is Other.
LoraLine classify(std::string_view line);

class Narrator {
 public:
  Narrator(std::string name, std::uint32_t total, std::ostream& err) : name_(std::move(name)), total_(total), err_(err) {}
  void line(std::string_view text);
  std::uint32_t checkpoints() const { return checkpoints_; }

 private:
  std::string name_;
  std::uint32_t total_;
  std::uint32_t checkpoints_ = 0;
  std::ostream& err_;
};

Result<void> run_tune(const CrucibleConfig& config, std::string_view model, std::string_view data, std::uint32_t iters);

}  // namespace vek::crucible::tune
