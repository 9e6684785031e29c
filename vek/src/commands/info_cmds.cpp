// /config, /tools, /login, /doctor, /insights.

#include <ostream>

#include "insights/insights.hpp"
#include "commands/builtin.hpp"
#include "commands/info.hpp"
#include "config/loaded_config.hpp"
#include "config/writers.hpp"
#include "engine/engine.hpp"
#include "tool/computer_tools.hpp"
#include "tool/registry.hpp"
#include "ui/info.hpp"

namespace vek::commands {

// A comma goes before a digit when the number of digits left, that one included, is a multiple of
// three. For 1234567 this is so at i = 1 (six left) and i = 4 (three left). The test i > 0 keeps
// 123456 from starting with a comma.
std::string commas(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  // Room for the digits and the most commas they can need: 7 + 2 = 9 for seven digits.
  out.reserve(digits.size() + digits.size() / 3);
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

bool computer_use_enabled(const Services& services) {
  return services.computer_enabled ? services.computer_enabled() : tool::computer::enabled();
}

// The TOML is rendered before anything is written, so a failure returns its error and leaves the
// output empty.
Result<bool> cmd_config(CommandContext& ctx) {
  auto toml = config::render_toml(ctx.config.config);
  if (!toml) return Unexpected(toml.error());
  ctx.out << ui::config_text(ctx.config, *toml);
  return false;
}

Result<bool> cmd_tools(CommandContext& ctx) {
  std::optional<bool> computer;  // read once, only when a computer tool is listed
  auto registry = tool::Registry::build();
  for (const auto& t : registry.tools()) {
    std::string name = t->name();
    // Tools with this prefix are left out while computer use is off; the others are listed
    // whatever the settings.
    if (name.starts_with("computer.")) {
      if (!computer) computer = computer_use_enabled(ctx.services);
      if (!*computer) continue;
    }
    line(ctx.out, fmt::format("  {:<10} {}", name, t->description()));
  }
  return false;
}

// Prints fixed text only; it neither reads these variables nor checks whether one is set.
Result<bool> cmd_login(CommandContext& ctx) {
  line(ctx.out, "Auth: set one of these env vars before launching:");
  line(ctx.out, "  ANTHROPIC_API_KEY   \u2014 Anthropic Claude");
  line(ctx.out, "  OPENROUTER_API_KEY  \u2014 OpenRouter (any model)");
  line(ctx.out, "  OPENAI_API_KEY      \u2014 OpenAI GPT");
  line(ctx.out, "  GROQ_API_KEY        \u2014 Groq fast inference");
  line(ctx.out, "  Or: vek -p ollama   \u2014 local models, no key needed");
  line(ctx.out, "");
  return false;
}

Result<bool> cmd_doctor(CommandContext& ctx) {
  if (!ctx.services.doctor) return not_available(ctx, ctx.command);
  // The result tells two cases apart: an error means the doctor itself could not finish, a number
  // is how many checks failed. Zero adds no line here.
  auto failed = ctx.services.doctor(ctx.out);
  if (!failed)
    line(ctx.out, red(fmt::format("Doctor failed: {}", failed.error().display())));
  else if (*failed > 0)
    line(ctx.out, yellow(fmt::format("{} check(s) failed", *failed)));
  return false;
}

// Shows the flags as loaded from the store at this moment and changes none of them.
Result<bool> cmd_insights(CommandContext& ctx) {
  auto flags = insights::store::load_config();
  auto& os = ctx.out;
  // "on" gets one more space so that it fills the same three columns as "off" and the names line
  // up.
  auto toggle = [&](bool on, std::string_view name) {
    line(os, fmt::format("  {}  insights.{}", on ? green("on") + " " : dim("off"), name));
  };
  line(os, "");
  line(os, fmt::format("{} \u2014 observability toggles (view over /settings insights.*)", bold("Insights")));
  line(os, "");
  line(os, fmt::format(" {} (master gate = insights.debug)", cyan("Debug / trace")));
  toggle(flags.debug, "debug");
  toggle(flags.trace_provider, "trace_provider");
  toggle(flags.trace_tools, "trace_tools");
  toggle(flags.trace_backend, "trace_backend");
  line(os, fmt::format(" {}", cyan("Logging / console")));
  toggle(flags.logging, "logging");
  toggle(flags.console, "console");
  toggle(flags.console_autoexport, "console_autoexport");
  line(os, fmt::format(" {}", cyan("Tracking")));
  toggle(flags.track_tokens, "track_tokens");
  toggle(flags.track_context, "track_context");
  toggle(flags.track_duration, "track_duration");

  // With all three tracking flags off, the usage part is left out entirely.
  if (flags.track_tokens || flags.track_context || flags.track_duration) {
    auto [u, at] = ctx.engine.usage().get();
    line(os, "");
    line(os, fmt::format(" {} (last turn)", cyan("Live usage")));
    // Zero input tokens stand for "no turn yet". The hint appears only when token tracking is on;
    // with context tracking alone, a zero count prints no context line.
    if (flags.track_tokens && u.input_tokens == 0) {
      line(os, fmt::format("  {}", dim("no turn recorded yet \u2014 send a message first")));
    } else {
      if (flags.track_tokens)
        line(os, fmt::format("{:<16}{} in / {} out  (cache {} r / {} w)", "  tokens", commas(u.input_tokens),
                             commas(u.output_tokens), commas(u.cache_read_tokens), commas(u.cache_write_tokens)));
      if (flags.track_context && u.input_tokens > 0) {
        // A window of zero means its size is unknown, and the test also keeps it out of the
        // division. 50,000 tokens in a window of 200,000 print as 25.0%.
        if (u.context_window > 0)
          line(os, fmt::format("{:<16}{} / {}  ({:.1f}%)", "  context", commas(u.input_tokens),
                               commas(u.context_window),
                               static_cast<double>(u.input_tokens) / static_cast<double>(u.context_window) * 100.0));
        else
          line(os, fmt::format("{:<16}{} (window unknown)", "  context", commas(u.input_tokens)));
        // The limit is a fixed count that does not depend on the window; exactly 150,000 does not
        // warn yet.
        if (u.input_tokens > 150000)
          line(os, fmt::format("  {}", yellow("[!] over 150k tokens \u2014 consider /compact or a fresh session")));
      }
    }
    // Duration has its own source and its own "no turn" line, so it is printed whichever token
    // branch ran. 1500 ms print as 1.50s.
    if (flags.track_duration) {
      if (auto ms = ctx.engine.usage().duration_ms())
        line(os, fmt::format("{:<16}{:.2f}s (last turn wall time)", "  duration", static_cast<double>(*ms) / 1000.0));
      else
        line(os, fmt::format("  {}", dim("duration      no turn recorded yet")));
    }
  }
  line(os, "");
  line(os, fmt::format(" Toggle: {}   Traces \u2192 ~/.vek/logs/<session>.jsonl", dim("/settings set insights.<key> on")));
  line(os, "");
  return false;
}

}  // namespace vek::commands
