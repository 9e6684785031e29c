// /model, /switch, /auto-route, /providers, /why-model, /detect, /advisor.

#include <algorithm>

#include <ostream>

#include "provider/resolution.hpp"
#include "commands/builtin.hpp"
#include "commands/switch_env.hpp"
#include "config/loaded_config.hpp"
#include "config/writers.hpp"
#include "engine/engine.hpp"
#include "provider/provider_specs.hpp"
#include "session/session.hpp"

namespace vek::commands {

namespace {

// Returns a view into the caller's text, without copying. For " a b " the first and last kept
// positions are 1 and 3, giving length 3. All-blank input must leave early, as there is no
// position to subtract from.
std::string_view trim_ascii(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

}  // namespace

Result<bool> cmd_model(CommandContext& ctx) {
  if (!ctx.args) {
    line(ctx.out, fmt::format("{} /model <name>", yellow("Usage:")));
    line(ctx.out, "");
    return false;
  }
  std::string model(*ctx.args);
  // An option-like word ("-rf") or one with control characters is a typing
  // mistake, never saved as the default model.
  const bool bad = model.starts_with('-') || std::any_of(model.begin(), model.end(), [](char c) {
                     // The cast matters where `char` is signed: bytes of 0x80 and above would be
                     // negative, fall below 0x20 and make names with UTF-8 letters be refused.
                     return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
                   });
  if (bad) {
    line(ctx.out, fmt::format("{} /model <name> {}", yellow("Usage:"), dim("(not a model name)")));
    line(ctx.out, "");
    return false;
  }
  // The engine warns (in the classic loop) that cached prompts may be lost.
  ctx.engine.set_model(model);
  // Runs after the engine has taken the model, so a failed save still leaves the model in use for
  // this session. The engine's current provider name is saved beside it, so the two defaults
  // belong together.
  auto saved = config::save_defaults(ctx.config, std::string(ctx.engine.provider_name()), model, std::nullopt);
  if (saved)
    line(ctx.out, fmt::format("{} {} {}", green("Model set to:"), model,
                              dim(fmt::format("(saved to {})", saved->string()))));
  else
    line(ctx.out, fmt::format("{} {} {}", green("Model set to:"), model,
                              yellow(fmt::format("(not persisted: {})", saved.error().display()))));
  line(ctx.out, "");
  return false;
}

// Splits the argument into a profile and an optional key, writes the environment for them, then
// has the engine switch. Usage and errors go to `err`, and only the final result goes to `out`.
Result<bool> cmd_switch(CommandContext& ctx) {
  if (!ctx.args) {
    line(ctx.err, fmt::format("{} /switch <provider>", yellow("Usage:")));
    line(ctx.err, "  Keyless:  cloud-gemma4 | cloud-glm | offline-qwen25coder7b | offline-qwen3-1.7b");
    line(ctx.err, "  Online:   zai | kimi | deepseek | aliyun | openrouter | anthropic");
    line(ctx.err, "  Auto:     auto-route");
    line(ctx.err, "  List all: /models");
    return false;
  }
  // Any blank ends the profile id (ids hold none), so a key typed after a
  // tab is never taken for part of the id and echoed in an error.
  std::string_view text = *ctx.args;
  // For "zai", a tab and "abc", this is 3: the profile is "zai" and the key "abc". A leading blank
  // gives 0, hence an empty profile and the usage line.
  size_t space = text.find_first_of(" \t");
  std::string_view profile = trim_ascii(text.substr(0, space));
  // Without a blank the key must be set to empty explicitly: `npos + 1` wraps to 0, which would
  // pass the whole text, profile included, as the key.
  std::string_view key = space == std::string_view::npos ? std::string_view{} : trim_ascii(text.substr(space + 1));
  if (profile.empty()) {
    line(ctx.err, fmt::format("{} /switch <provider>  \u2014 run /models to list options", yellow("Usage:")));
    return false;
  }
  // Comes before the switch because its result is the label the engine is given; on error the
  // engine is left alone. A function supplied in `services` takes precedence over the built-in
  // one.
  auto label = ctx.services.write_switch_env ? ctx.services.write_switch_env(profile, key)
                                             : switch_env::write_switch_env(profile, key);
  if (!label) {
    line(ctx.err, fmt::format("{} {}", red("Error:"), label.error()));
    return false;
  }
  // A failed switch keeps the previous provider; the message names what is in force.
  (void)ctx.engine.switch_provider(profile, *label);
  line(ctx.out, fmt::format("{} {} \u00b7 {}", green("Switched to"), profile, ctx.engine.provider_model()));
  return false;
}

// Obtains a provider from the injected service or the built-in builder, and replaces the engine's
// provider only once a usable one is in hand. Each failure before that point leaves the current
// provider in place.
Result<bool> cmd_auto_route(CommandContext& ctx) {
  bool next = false;
  if (ctx.args) {
    std::string_view rest = *ctx.args;
    // Looks for "next" as a whole word anywhere in the arguments; other words are ignored. In "foo
    // next" the first pass drops "foo", and the second finds the match.
    while (!rest.empty()) {
      size_t b = rest.find_first_not_of(" \t\r\n\f\v");
      if (b == std::string_view::npos) break;
      rest.remove_prefix(b);
      size_t e = rest.find_first_of(" \t\r\n\f\v");
      if (rest.substr(0, e) == "next") next = true;
      // The last word has no blank after it, and `remove_prefix(npos)` would run past the end of
      // the view.
      if (e == std::string_view::npos) break;
      rest.remove_prefix(e);
    }
  }
  // A Result has to hold something from the start; this error is replaced in each of the three
  // branches below.
  Result<std::pair<provider::ProviderPtr, std::string>> built = Unexpected(Error::provider("auto-route"));
  if (ctx.services.auto_route) {
    built = ctx.services.auto_route(next);
  } else if (auto live = ::vek::provider::resolver::auto_route::build_live()) {
    // The built-in builder has no text to show, so the output is empty and the printing step
    // further down is skipped.
    built = std::make_pair(std::move(*live), std::string());
  } else {
    built = Unexpected(live.error());
  }
  // Turns a successful result with a null pointer into an error, so the engine is never handed an
  // empty provider from here.
  if (built && !built->first) built = Unexpected(Error::provider("auto-route provider is unavailable"));
  if (!built) {
    line(ctx.out, fmt::format("{} {}", red("Auto-route failed:"), built.error().display()));
    return false;
  }
  // These names refer into `built`, so the move on the next line empties its pointer; only the
  // text is used afterwards.
  auto& [provider_ptr, output] = *built;
  ctx.engine.set_provider(std::move(provider_ptr));
  // Trims the end only, keeping any leading indentation. The blank check guarantees that a last
  // non-blank position exists.
  if (!trim_ascii(output).empty()) {
    size_t e = output.find_last_not_of(" \t\r\n\f\v");
    line(ctx.out, std::string_view(output).substr(0, e + 1));
  }
  line(ctx.out, fmt::format("{} {} \u00b7 {}", green("Switched to"), ctx.engine.provider_name(),
                            ctx.engine.provider_model()));
  return false;
}

Result<bool> cmd_providers(CommandContext& ctx) {
  // The arrow follows the default in the loaded config; the engine isn't asked which provider it
  // is running.
  const std::string& active = ctx.config.config.provider.default_;
  std::vector<std::string> skipped;
  // The call also fills `skipped`, which is why the reasons are printed after the list.
  for (const auto& spec : provider::config_loader::provider_list(&skipped))
    line(ctx.out, fmt::format("  {:<14} {}{}", spec.id, spec.display_name, spec.id == active ? " <- active" : ""));
  for (const auto& why : skipped) line(ctx.out, dim(fmt::format("  skipped {}", why)));
  return false;
}

Result<bool> cmd_why_model(CommandContext& ctx) {
  // A missing service is treated like one with no decision yet, so both end in the same hint.
  auto decision =
      ctx.services.last_routing_decision ? ctx.services.last_routing_decision() : std::optional<RoutingDecision>{};
  if (!decision) {
    line(ctx.out, dim("No routing decision yet \u2014 switch to /auto-route and send a prompt that matches a rule in "
                      "~/.vek/routing.toml."));
    return false;
  }
  line(ctx.out, cyan("\u2500\u2500 Why this model \u2500\u2500"));
  line(ctx.out, fmt::format("{:<11}{}", "model", decision->model));
  line(ctx.out, fmt::format("{:<11}{}", "provider", decision->provider));
  line(ctx.out, fmt::format("{:<11}{}", "complexity", decision->complexity));
  line(ctx.out, fmt::format("{:<11}{}", "reason", decision->reason));
  line(ctx.out, fmt::format("matched on \"{}\"", decision->matched));
  return false;
}

Result<bool> cmd_detect(CommandContext& ctx) {
  const auto& s = ctx.services;
  // All three services are needed below, and calling an empty `std::function` would throw, so the
  // command stops before it prints or starts anything.
  if (!s.model_catalog || !s.detect_status || !s.start_detection) return not_available(ctx, ctx.command);
  line(ctx.out, fmt::format("{} (this takes ~30 seconds)", cyan("Running model detection...")));
  line(ctx.out, "");
  // Only starts the work. The statuses below are read straight afterwards, so they show what is
  // known at that moment and a later /detect can show more.
  s.start_detection();
  line(ctx.out, yellow("Detection running in background."));
  line(ctx.out, "Results are cached. Current status:");
  line(ctx.out, "");
  size_t working = 0, failed = 0, untested = 0;
  for (const auto& m : s.model_catalog()) {
    // Entries passed over here are neither listed nor counted, so the three totals add up to the
    // number of rows printed, not to the size of the catalogue.
    if (m.provider_name == "Ollama" || m.provider_name == "Auto-Route" || m.model_id == "__detect__") continue;
    switch (s.detect_status(m.model_id)) {
      case DetectStatus::Working:
        ++working;
        line(ctx.out, fmt::format("  {} {} / {}", green("\u25cf"), m.provider_name, m.display_name));
        break;
      case DetectStatus::Failed:
        ++failed;
        line(ctx.out, fmt::format("  {} {} / {}", red("\u25cf"), m.provider_name, m.display_name));
        break;
      case DetectStatus::Untested:
        ++untested;
        line(ctx.out, fmt::format("  {} {} / {} (not tested yet \u2014 run /detect again in 30s)", yellow("?"),
                                  m.provider_name, m.display_name));
        break;
    }
  }
  line(ctx.out, "");
  line(ctx.out, fmt::format("{}, {}, {}", green(fmt::format("{} working", working)),
                            red(fmt::format("{} failed", failed)), yellow(fmt::format("{} untested", untested))));
  line(ctx.out, "");
  return false;
}

Result<bool> cmd_advisor(CommandContext& ctx) {
  if (!ctx.args) {
    line(ctx.out, fmt::format("{} /advisor <your architectural question>", yellow("Usage:")));
    line(ctx.out, "");
    return false;
  }
  // The question is wrapped in a fixed prompt and added to the session before the turn runs,
  // because `run_turn` gets nothing but the context.
  ctx.session.push_user(fmt::format(
      "Act as a senior software architect and provide advice on this question: {}\n\nConsider:\n"
      "- Scalability and performance implications\n- Maintainability and code organization\n"
      "- Design patterns and best practices\n- Trade-offs and alternatives\n- Security considerations",
      *ctx.args));
  // A failed turn is reported in the output, and the command still returns a normal result instead
  // of passing the error up.
  if (auto r = run_turn(ctx); !r) line(ctx.out, red(fmt::format("Advisor failed: {}", r.error().display())));
  return false;
}

}  // namespace vek::commands
