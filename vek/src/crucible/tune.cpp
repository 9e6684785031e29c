/*
 * Runs the external LoRA trainer and reports on it while it works. run_tune prepares the adapters
 * folder and blocks in toast::run_helper, whose callback hands each output line to a Narrator. The
 * Narrator has classify sort the line, writes progress to its stream and counts checkpoints, and
 * run_tune reads that count for its closing messages.
 */
#include "crucible/tune.hpp"

#include <charconv>

#include <fmt/format.h>

#include "crucible/toast.hpp"
#include "util/stdio_stream.hpp"
#include "util/utf8.hpp"

namespace vek::crucible::tune {

namespace {

// Returns a view into the caller's text, so that text must outlive the result.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Reads the number after the first occurrence of key, up to a space or comma: "Train loss 2.345,
// rate 0.5" gives 2.345. Gives nullopt when the key is absent or nothing follows it.
std::optional<float> value_after(std::string_view tail, std::string_view key) {
  auto at = tail.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = tail.substr(at + key.size());
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  rest = rest.substr(0, rest.find_first_of(" ,"));
  if (rest.empty()) return std::nullopt;
  float v = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  // The whole token must be a number, so "n/a" and "1.5s" are both refused and the latter is not
  // cut to 1.5.
  if (ec != std::errc() || p != rest.data() + rest.size()) return std::nullopt;
  return v;
}

}  // namespace

LoraLine classify(std::string_view line) {
  if (!line.starts_with("Iter ")) return {};
  std::string_view rest = line.substr(5);
  auto colon = rest.find(':');
  if (colon == std::string_view::npos) return {};
  std::string_view number = trim(rest.substr(0, colon));
  // from_chars accepts no plus sign, so one is dropped; a second one fails the digit check below.
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos) return {};
  std::uint32_t it = 0;
  auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), it);
  // Catches overflow: 4294967296 is one past the 32-bit range, so that line becomes Other.
  if (ec != std::errc() || p != number.data() + number.size()) return {};
  std::string_view tail = rest.substr(colon + 1);
  // The order decides mixed lines. A checkpoint wins over a loss, and a validation loss wins over
  // a training loss, but an unreadable validation value falls through: "Val loss n/a, Train loss
  // 1.5" is a TrainLoss of 1.5.
  if (tail.find("Saved adapter weights") != std::string_view::npos) return {LoraLine::Kind::Checkpoint, it, 0};
  if (auto v = value_after(tail, "Val loss")) return {LoraLine::Kind::ValLoss, it, *v};
  if (auto v = value_after(tail, "Train loss")) return {LoraLine::Kind::TrainLoss, it, *v};
  return {};
}

// Writes one progress line for each line it is given. During a run it is called from inside
// run_helper's read loop, so the trainer's pipes are not read again until it returns.
void Narrator::line(std::string_view text) {
  auto l = classify(text);
  switch (l.kind) {
    case LoraLine::Kind::TrainLoss:
      err_ << fmt::format("  iter {:>4}/{}  train loss {:.3f}\n", l.iteration, total_, l.loss);
      break;
    case LoraLine::Kind::ValLoss:
      err_ << fmt::format("  iter {:>4}/{}  VAL loss {:.3f}\n", l.iteration, total_, l.loss);
      break;
    case LoraLine::Kind::Checkpoint:
      ++checkpoints_;
      err_ << fmt::format("  iter {:>4}/{}  ✦ safetensors checkpoint written\n", l.iteration, total_);
      toast::note("Crucible — safetensors update in progress",
                  fmt::format("{}: checkpoint at iter {}/{}", name_, l.iteration, total_));
      break;
    case LoraLine::Kind::Other:
      err_ << "  " << visible(text) << "\n";
      break;
  }
  err_.flush();
}

Result<void> run_tune(const CrucibleConfig& config, std::string_view model, std::string_view data,
                      std::uint32_t iters) {
  const std::string name = model_name(model);
  const fs::path adapters = config.lanes.test / (name + "-lora");
  // Checked before create_directories, so a refused path leaves no new folder behind.
  if (lanes::is_under_base(adapters, config.lanes.base)) return Unexpected(lanes::base_refusal(config.lanes.base));
  std::error_code ec;
  // An existing folder is no error, so a repeated run for the same name uses the same folder.
  fs::create_directories(adapters, ec);
  if (ec) return Unexpected(Error::cli(fmt::format("mkdir {}: {}", visible(adapters.string()), ec.message())));
  util::print_err(fmt::format("crucible tune: {} ({} iters)\n  data     {}\n  adapters {}\n", visible(name), iters,
                              visible(data), visible(adapters.string())));
  toast::note("Crucible — fine-tune started", fmt::format("{}: {} iters, LoRA", name, iters));
  const std::string program = toast::helper_program("vnxm-lora");
  // Each line of the trainer is reported as it arrives: a long run shows
  // its progress while it trains.
  util::StdStreams std_streams;
  // The narrator keeps a reference to std_streams.err, so the streams are declared first and
  // outlive it.
  Narrator narrator(name, iters, std_streams.err);
  // The arguments go over as separate strings with no shell between, so spaces in model or data
  // need no quoting. With no limit passed, the default of 12 hours applies.
  auto run = toast::run_helper({program, "--model", std::string(model), "--train", "--data", std::string(data), "--iters",
                                fmt::format("{}", iters), "--batch-size", "1", "--num-layers", "4",
                                "--steps-per-report", "2", "--save-every", "10", "--adapter-path", adapters.string()},
                               [&](std::string_view line) { narrator.line(line); });
  if (!run) {
    return Unexpected(Error::cli(fmt::format("spawn vnxm-lora: {} (is vnxm-lora built beside vek?)", run.error().display())));
  }
  // Covers a nonzero exit, a signal, Ctrl-C and the time limit, told apart by the status text; a
  // trainer that could not start was handled above. Nothing here removes the adapters folder after
  // a failure.
  if (!run->success) {
    toast::note("Crucible — fine-tune FAILED", fmt::format("{}: trainer exited {}", name, run->status));
    return Unexpected(Error::cli(fmt::format("vnxm-lora exited {}", run->status)));
  }
  toast::note("Crucible — fine-tune complete",
              fmt::format("{}: {} safetensors checkpoints in 2_test", name, narrator.checkpoints()));
  util::print_err(fmt::format("crucible tune: done — {} checkpoints in {}\n", narrator.checkpoints(),
                              visible(adapters.string())));
  return {};
}

}  // namespace vek::crucible::tune
