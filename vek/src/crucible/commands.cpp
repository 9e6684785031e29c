/*
 * Turns a crucible verb and its words into one call on the matching part of the program and prints
 * the result. handle() first checks the verb and its required word, then candidate names, and
 * loads the config only after that, so a mistyped command is answered without it. Usage mistakes
 * are printed to err and give 1, success gives 0, and failures of the work itself go back to the
 * caller as errors.
 */
#include "crucible/commands.hpp"

#include <charconv>

#include <fmt/format.h>

#include "crucible/autotune.hpp"
#include "crucible/config.hpp"
#include "crucible/export.hpp"
#include "crucible/lanes.hpp"
#include "crucible/smoke.hpp"
#include "crucible/status.hpp"
#include "crucible/tune.hpp"
#include "crucible/update.hpp"
#include "util/home.hpp"
#include "util/utf8.hpp"

namespace vek::crucible::commands {

namespace {

// Used only in the message for an unknown verb. A new verb also needs an entry in kUsage or
// kNoArgs and a branch of its own in handle().
constexpr std::string_view kVerbs = "status | update | tune | test | export | auto-tune | resume | promote | rollback";

std::string shown(const fs::path& p) { return visible(p.string()); }

}  // namespace

// args[0] is the model path, so the data folder is the second word; an empty word counts as
// missing. Without a home directory the default stays relative to the working directory.
std::string data_arg(const std::vector<std::string>& args) {
  if (args.size() >= 2 && !args[1].empty()) return args[1];
  fs::path rel = fs::path(".vek") / "crucible" / "2_test" / "_data-oldchats";
  auto home = util::home_dir();
  return util::utf8::lossy((home ? *home / rel : rel).string());
}

// Anything that is not a plain count gives the default of 40 instead of an error. "+25" gives 25
// and "0" stays 0, while "-5", "1e3" and "++5" give 40.
std::uint32_t iters_arg(const std::vector<std::string>& args) {
  if (args.size() < 3) return 40;
  std::string_view t = args[2];
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos) return 40;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The digits were checked above, so what can still fail is the range: 4294967296 does not fit
  // into 32 bits and gives 40.
  if (ec != std::errc() || p != t.data() + t.size()) return 40;
  return v;
}

Result<int> handle(std::string_view verb, const std::vector<std::string>& args, std::string_view self_update_mode,
                   std::ostream& out, std::ostream& err) {
  struct Usage {
    std::string_view verb, text;
  };
  static constexpr Usage kUsage[] = {
      {"update", "Usage: vek crucible update <hf-org/repo>"},
      {"tune", "Usage: vek crucible tune <model-path> [data-dir] [iters]"},
      {"test", "Usage: vek crucible test <candidate>"},
      {"auto-tune", "Usage: vek crucible auto-tune <model-path> [data-dir] [iters]"},
      {"promote", "Usage: vek crucible promote <candidate>"},
      {"rollback", "Usage: vek crucible rollback <name>"},
  };
  // These verbs need no further word, and extra words after them are ignored.
  static constexpr std::string_view kNoArgs[] = {"status", "export", "resume"};
  bool known = false;
  for (auto v : kNoArgs) known = known || v == verb;
  for (const auto& u : kUsage) {
    if (u.verb != verb) continue;
    known = true;
    // A missing required word ends the verb before anything is loaded.
    if (args.empty()) {
      err << u.text << "\n" << std::flush;
      return 1;
    }
  }
  // The end of the function relies on this check: it runs resume without comparing the verb. A
  // verb added to the tables without a branch of its own would therefore start a resume.
  if (!known) {
    err << fmt::format("Unknown crucible subcommand '{}'. Use: {}\n", visible(verb), kVerbs) << std::flush;
    return 1;
  }

  // Candidate and slot names are folder names inside a lane, never a path
  // that could reach outside it.
  if (verb == "test" || verb == "promote" || verb == "rollback") {
    // args[0] exists because these three verbs are in kUsage, and the loop above has already
    // returned when args is empty.
    const std::string& name = args[0];
    // An empty word passes the usage check, so it is refused here, as are "..", which would name
    // the parent of the lane, and "a/b", which would name a folder deeper down.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
      return Unexpected(Error::cli(fmt::format("not a candidate or slot name: '{}'", visible(name))));
    }
  }

  auto config = config::load();
  if (!config) return Unexpected(config.error());

  if (verb == "status") {
    status::print_status(status::collect_status(*config), out);
    return 0;
  }
  if (verb == "test") {
    auto tested = smoke::run_test(*config, args[0]);
    // A candidate that scores badly is still a successful command and returns 0; only a test that
    // could not be carried out is an error.
    if (!tested) return Unexpected(tested.error());
    // A failed test says why: the turn's error, no tokens or an empty reply.
    out << fmt::format("crucible test: {} scored {:.3f}{}\n", visible(args[0]), tested->score,
                       tested->reason ? " — " + *tested->reason : std::string());
    return 0;
  }
  if (verb == "promote") {
    auto active = lanes::run_promote(*config, args[0]);
    if (!active) return Unexpected(active.error());
    out << fmt::format("crucible promote: active -> {}\n", shown(*active));
    return 0;
  }
  if (verb == "rollback") {
    auto active = lanes::run_rollback(*config, args[0]);
    if (!active) return Unexpected(active.error());
    out << fmt::format("crucible rollback: active -> {}\n", shown(*active));
    return 0;
  }
  if (verb == "update") {
    if (auto ok = update::run_update(*config, args[0]); !ok) return Unexpected(ok.error());
    return 0;
  }
  if (verb == "export") {
    auto counts = exporter::run_export(*config);
    if (!counts) return Unexpected(counts.error());
    out << fmt::format("crucible export: {} train / {} valid conversations\n", counts->first, counts->second);
    return 0;
  }
  if (verb == "tune") {
    const std::string data = data_arg(args);
    if (auto ok = tune::run_tune(*config, args[0], data, iters_arg(args)); !ok) return Unexpected(ok.error());
    return 0;
  }
  if (verb == "auto-tune") {
    const std::string data = data_arg(args);
    // The mode decides what the printed path is: the active link after an activation, or the fused
    // folder when the candidate was deferred or left for manual use. A rejected candidate comes
    // back as an error.
    auto path = autotune::run_auto_tune(*config, args[0], data, iters_arg(args), self_update_mode);
    if (!path) return Unexpected(path.error());
    out << fmt::format("crucible auto-tune ({}): {}\n", visible(self_update_mode), shown(*path));
    return 0;
  }
  // resume
  auto active = autotune::run_resume(*config, autotune::local_engine());
  if (!active) return Unexpected(active.error());
  out << fmt::format("crucible resume: active -> {}\n", shown(*active));
  return 0;
}

}  // namespace vek::crucible::commands
