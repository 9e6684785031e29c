// /sampling, /reasoning, /toolchoice, /preset, /request and /defaults: the
// settings that shape every model request. They parse words, call the
// stores of the provider layer and the configuration writer, and print.

#include <ostream>

#include "commands/builtin.hpp"
#include "config/loaded_config.hpp"
#include "config/writers.hpp"
#include "provider/preset.hpp"
#include "provider/reasoning.hpp"
#include "provider/request_controls.hpp"
#include "provider/sampling.hpp"

namespace vek::commands {

namespace {

// Callers return false right after this. The error has then been printed by the command itself, so
// it counts as handled, and an Err result would make the loop report it a second time.
void print_error_form(std::ostream& out, std::string_view message) {
  line(out, fmt::format("{} {}", red("error:"), message));
  line(out, "");
}

// The caller supplies the wording for an unset control: /sampling passes "provider default",
// /request passes "default". Temperature bypasses these helpers because it goes straight to
// float_text as a plain value.
std::string opt_text(const std::optional<float>& v, std::string_view unset) {
  return v ? sampling::float_text(*v) : std::string(unset);
}
// An argument has to be exactly one of the two optional types. An optional<int>, for example,
// converts to both and makes the call ambiguous.
std::string opt_text(const std::optional<uint32_t>& v, std::string_view unset) {
  return v ? fmt::format("{}", *v) : std::string(unset);
}

// named_sep goes between "named:" and the tool name. For a tool called grep, " " gives "named:
// grep" (/toolchoice) and "" gives "named:grep" (/request).
std::string choice_text(const provider::ToolChoice& c, std::string_view named_sep) {
  switch (c.kind) {
    case provider::ToolChoice::Kind::None: return "none";
    case provider::ToolChoice::Kind::Auto: return "auto";
    case provider::ToolChoice::Kind::Required: return "required";
    case provider::ToolChoice::Kind::Named: return fmt::format("named:{}{}", named_sep, c.name);
  }
  // Reached only when kind matches none of the cases above; it gives the function a return value
  // on that path too.
  return "auto";
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  // The separator is put before each item except the first, so nothing trails at the end, and an
  // empty list gives an empty string.
  for (size_t i = 0; i < items.size(); ++i) out += (i ? std::string(sep) : std::string()) + items[i];
  return out;
}

// Display text only. Which words are accepted is decided by reasoning::keys::set_effort, so this
// list has to be kept in step with it by hand.
constexpr std::string_view kEfforts = "none|low|medium|high|max|xhigh";

}  // namespace

Result<bool> cmd_sampling(CommandContext& ctx) {
  auto w = words_of(ctx.args);
  // The empty test has to come first, since w[0] does not exist without words. The values come
  // from the store, whereas /request prints the live flags.
  if (w.empty() || w[0] == "show") {
    auto s = sampling::store::load_config();
    line(ctx.out, "");
    line(ctx.out, fmt::format("{} \u2014 temperature {} \u00b7 top_p {} \u00b7 top_k {} \u00b7 presence_penalty {}",
                              bold("Sampling"), cyan(sampling::float_text(s.temperature)),
                              cyan(opt_text(s.top_p, "provider default")), cyan(opt_text(s.top_k, "provider default")),
                              cyan(opt_text(s.presence_penalty, "provider default"))));
    line(ctx.out, "  /sampling <temperature|top_p|top_k|presence_penalty> <value|off>   set / clear one control");
    line(ctx.out, "");
    return false;
  }
  // The control name has not been checked yet, so "/sampling foo" also gets this usage line with
  // foo in it.
  if (w.size() < 2) {
    print_error_form(ctx.out, fmt::format("usage: /sampling {} <value|off>", w[0]));
    return false;
  }
  // Name and value are both judged by set_config_key, and "off" is passed on like any other value.
  // Words after the second are ignored.
  if (auto r = sampling::keys::set_config_key(w[0], w[1]); !r) {
    print_error_form(ctx.out, r.error());
    return false;
  }
  line(ctx.out, fmt::format("{} {}", green(fmt::format("Sampling {}:", w[0])), w[1]));
  line(ctx.out, "");
  return false;
}

// The first word selects the setting: "effort" takes a second word, and anything else except
// "show" is tried as a display mode. A mistyped subcommand therefore ends in the error from
// set_display.
Result<bool> cmd_reasoning(CommandContext& ctx) {
  auto w = words_of(ctx.args);
  if (w.empty() || w[0] == "show") {
    auto r = reasoning::store::load_config();
    line(ctx.out, "");
    line(ctx.out, fmt::format("{} \u2014 display {} \u00b7 effort {}", bold("Reasoning"), cyan(r.display), cyan(r.effort)));
    line(ctx.out, "  /reasoning off|summary|full          set display");
    line(ctx.out, fmt::format("  /reasoning effort {}   set effort", kEfforts));
    line(ctx.out, "");
    return false;
  }
  // Must stay ahead of the set_display call below, which would otherwise receive "effort" as a
  // display mode.
  if (w[0] == "effort") {
    if (w.size() < 2) {
      print_error_form(ctx.out, fmt::format("usage: /reasoning effort {}", kEfforts));
      return false;
    }
    if (auto r = reasoning::keys::set_effort(w[1]); !r) {
      print_error_form(ctx.out, r.error());
      return false;
    }
    line(ctx.out, fmt::format("{} {}", green("Reasoning effort:"), w[1]));
    line(ctx.out, "");
    return false;
  }
  if (auto r = reasoning::keys::set_display(w[0]); !r) {
    print_error_form(ctx.out, r.error());
    return false;
  }
  line(ctx.out, fmt::format("{} {}", green("Reasoning display:"), w[0]));
  line(ctx.out, "");
  return false;
}

// Works on the whole argument text rather than on single words, so "show" counts only when it
// stands alone; "show x" goes to the parser.
Result<bool> cmd_toolchoice(CommandContext& ctx) {
  namespace tc = provider::tool_choice;
  if (!ctx.args || *ctx.args == "show") {
    line(ctx.out, "");
    line(ctx.out, fmt::format("{} \u2014 {} (session-scoped)", bold("Tool choice"), cyan(choice_text(tc::get(), " "))));
    line(ctx.out, "  /toolchoice none|auto|required|<tool-name>");
    line(ctx.out, "");
    return false;
  }
  auto parsed = tc::parse(*ctx.args);
  if (!parsed) {
    print_error_form(ctx.out, parsed.error());
    return false;
  }
  // Set only after a successful parse, so a rejected argument leaves the current choice as it was.
  // The confirmation prints the typed text because parsed has been moved from.
  tc::set(std::move(*parsed));
  line(ctx.out, fmt::format("{} {}", green("Tool choice:"), *ctx.args));
  line(ctx.out, "");
  return false;
}

// The whole argument text is the preset name, so a name may contain spaces. The word "show" is
// taken by the listing.
Result<bool> cmd_preset(CommandContext& ctx) {
  if (!ctx.args || *ctx.args == "show") {
    auto presets = provider::preset::load();
    std::vector<std::string> names;
    for (const auto& [name, p] : presets) names.push_back(name);
    line(ctx.out, "");
    line(ctx.out, fmt::format("{} \u2014 {}", bold("Presets"),
                              names.empty() ? std::string("(none \u2014 create ~/.vek/presets.toml)") : join(names, ", ")));
    line(ctx.out, "  /preset <name>  applies a bundle; see /request for the resolved set");
    line(ctx.out, "");
    return false;
  }
  auto presets = provider::preset::load();
  // The iterator points into the local presets map, which has to outlive the uses of it->first and
  // it->second below.
  auto it = presets.find(std::string(*ctx.args));
  if (it == presets.end()) {
    print_error_form(ctx.out, fmt::format("no preset named '{}' (try /preset with no arg)", *ctx.args));
    return false;
  }
  // A preset can take effect in part: rejected entries are listed on a second line, and the
  // command still ends as handled.
  auto applied = provider::preset::apply(it->second);
  line(ctx.out, fmt::format("{} applied {}", green(fmt::format("Preset '{}':", it->first)), join(applied.applied, ", ")));
  if (!applied.rejected.empty()) line(ctx.out, fmt::format("{} {}", red("  skipped:"), join(applied.rejected, ", ")));
  line(ctx.out, "");
  return false;
}

// Only reads the current values and ignores any argument text.
Result<bool> cmd_request(CommandContext& ctx) {
  auto s = sampling::flags::snapshot();
  auto format = provider::output_format::get();
  // Any kind other than Text and Json is shown as "schema".
  std::string_view format_text = format.kind == provider::OutputFormat::Kind::Text   ? "text"
                                 : format.kind == provider::OutputFormat::Kind::Json ? "json"
                                                                                     : "schema";
  uint8_t display = reasoning::flags::display();
  // Any value other than kOff and kFull is shown as "summary".
  std::string_view display_text = display == reasoning::flags::kOff ? "off" : display == reasoning::flags::kFull ? "full" : "summary";
  line(ctx.out, "");
  line(ctx.out, fmt::format("{} (per-request, session-live)", bold("Resolved request controls")));
  line(ctx.out, "");
  line(ctx.out, fmt::format("  temperature      {}", sampling::float_text(s.temperature)));
  line(ctx.out, fmt::format("  top_p            {}", opt_text(s.top_p, "default")));
  line(ctx.out, fmt::format("  top_k            {}", opt_text(s.top_k, "default")));
  line(ctx.out, fmt::format("  presence_penalty {}", opt_text(s.presence_penalty, "default")));
  line(ctx.out, fmt::format("  tool_choice      {}", choice_text(provider::tool_choice::get(), "")));
  line(ctx.out, fmt::format("  output_format    {}", format_text));
  line(ctx.out, fmt::format("  reasoning.effort  {}", reasoning::flags::effort()));
  line(ctx.out, fmt::format("  reasoning.display {}", display_text));
  line(ctx.out, "");
  return false;
}

// All words are parsed before the single save call, so an error in a later word writes nothing.
// "/defaults provider ollama foo" reports foo and leaves the saved provider alone.
Result<bool> cmd_defaults(CommandContext& ctx) {
  auto& out = ctx.out;
  if (!ctx.args) {
    line(out, yellow("Current defaults:"));
    line(out, fmt::format("  provider: {}", ctx.config.config.provider.default_));
    line(out, fmt::format("  model: {}", ctx.config.config.provider.model));
    line(out, yellow("Usage:"));
    line(out, "  /defaults provider <id>                 - set default provider (e.g., anthropic, ollama)");
    line(out, "  /defaults model <name>                  - set default model (e.g., claude-3-5-sonnet-20241022)");
    line(out, "  /defaults provider <id> model <name>    - set both at once");
    line(out, "  /defaults ... --local                   - save to .vek/config.toml (local)");
    line(out, "  /defaults ... --global                  - save to ~/.vek/config.toml (global)");
    line(out, "  /settings set <key> <value>             - edit other settings");
    line(out, "");
    // This line tells the user what save_defaults will do with an empty local value, so the two
    // must agree on the target.
    line(out, fmt::format("  Without --local or --global, saves to {} config.",
                          config::has_project_config(ctx.config) ? "local" : "global"));
    line(out, "");
    return false;
  }
  auto w = words_of(ctx.args);
  if (w.empty()) {
    line(out, fmt::format("{} /defaults provider <id> | model <name>", yellow("Usage:")));
    line(out, "");
    return false;
  }
  std::optional<std::string> provider_id, model;
  // Three states: true for --local, false for --global, empty when neither was given.
  std::optional<bool> local;
  // For "provider ollama --local", i = 0 takes ollama and skips to 1, then i = 2 sets local to
  // true. When a keyword or scope flag is repeated, the last one wins.
  for (size_t i = 0; i < w.size(); ++i) {
    if (w[i] == "provider" || w[i] == "model") {
      // Has to run before w[i + 1] is read, as a keyword may be the last word.
      if (i + 1 >= w.size()) {
        print_error_form(out, fmt::format("{} requires a value", w[i]));
        return false;
      }
      // A reference to the chosen variable, so the assignment below fills provider_id or model
      // itself.
      auto& slot = w[i] == "provider" ? provider_id : model;
      slot = std::string(w[i + 1]);
      // Steps over the value, so it is not examined as a keyword in the next round.
      ++i;
    } else if (w[i] == "--local" || w[i] == "--global") {
      local = w[i] == "--local";
    } else {
      print_error_form(out, fmt::format("unknown argument: {}", w[i]));
      return false;
    }
  }
  // A setting the user did not name is passed as an empty optional.
  auto saved = config::save_defaults(ctx.config, provider_id, model, local);
  if (!saved) {
    line(out, fmt::format("{} {}", red("Failed to save defaults:"), saved.error().display()));
    line(out, "");
    return false;
  }
  line(out, fmt::format("{} {}", green("Saved to:"), saved->string()));
  line(out, "");
  return false;
}

}  // namespace vek::commands
