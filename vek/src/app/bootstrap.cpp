/*
 * Prepares one agent run and hands it back as a BootContext. bootstrap loads the permission rules,
 * builds the engine around the provider it is given, creates the session, then sets up logging,
 * provider settings, hooks and the catalog. Switches read from insights.toml in the home folder go
 * into process-wide variables, and one sink serves both the trace module and the engine's events.
 * The session has to exist before the log, because the log is opened by session id.
 */
#include "app/bootstrap.hpp"

#include "catalog/wiring.hpp"
#include "hooks/run.hpp"
#include "log/sink.hpp"
#include "mcp/manager.hpp"
#include "log/tap.hpp"
#include "log/trace.hpp"
#include "provider/reasoning.hpp"
#include "provider/sampling.hpp"
#include "provider/text_util.hpp"
#include "provider/weight_stream.hpp"
#include "record/record.hpp"
#include "util/home.hpp"
#include "workspace/project_root.hpp"

namespace vek::app::bootstrap {

namespace {

// The engine's events go to the session's event log.
class SinkTap : public engine::TapSeam {
 public:
  // The sink is shared with the trace module, so both write to the same log. It must not be null,
  // since append_narration dereferences it unchecked.
  explicit SinkTap(log::sink::SharedSink sink) : sink_(std::move(sink)) {}
  void append(const engine::EmbedEvent& event) override { log::tap::append(sink_, event); }
  // The view is copied into the event, so the caller's text need not outlive the call. The result
  // of the write is dropped: narration goes on whatever it was.
  void append_narration(std::string_view line) override {
    (void)sink_->append(log::LogEvent{log::LogEvent::Teaching{std::string(line)}});
  }

 private:
  log::sink::SharedSink sink_;
};

// The codec is built once, on first use. The last argument of a field is its value when the key is
// absent: a table with just debug = true still has logging on and the other switches off.
const record::Codec<InsightsFlags>& insights_codec() {
  static const auto codec = record::Record<InsightsFlags>("InsightsConfig")
                                .field("debug", &InsightsFlags::debug, record::boolean(), false)
                                .field("trace_provider", &InsightsFlags::trace_provider, record::boolean(), false)
                                .field("trace_tools", &InsightsFlags::trace_tools, record::boolean(), false)
                                .field("trace_backend", &InsightsFlags::trace_backend, record::boolean(), false)
                                .field("logging", &InsightsFlags::logging, record::boolean(), true)
                                .field("console", &InsightsFlags::console, record::boolean(), false)
                                .field("console_autoexport", &InsightsFlags::console_autoexport,
                                       record::boolean(), false)
                                .field("track_tokens", &InsightsFlags::track_tokens, record::boolean(), false)
                                .field("track_context", &InsightsFlags::track_context, record::boolean(), false)
                                .field("track_duration", &InsightsFlags::track_duration, record::boolean(), false)
                                .codec();
  return codec;
}

// Mirrors the shape of the file, where the switches sit in an insights table and not at the top
// level.
struct InsightsFile {
  InsightsFlags insights;
};

}  // namespace

permissions::PermissionMode effective_mode(const permissions::PermissionRules::Loaded& loaded,
                                           std::string_view configured,
                                           const std::optional<std::string>& command_line) {
  return permissions::mode_at_start(loaded, configured, command_line);
}

// The settings are optional: with no home folder, no readable file or text that does not decode,
// the caller gets a default InsightsFlags and no error is reported.
InsightsFlags load_insights() {
  auto home = util::home_dir();
  if (!home) return {};
  auto text = provider::text::read_utf8_file(*home / ".vek" / "insights.toml");
  if (!text) return {};
  static const auto file_codec = record::Record<InsightsFile>("File")
                                     .field("insights", &InsightsFile::insights, insights_codec(), InsightsFlags{})
                                     .codec();
  auto file = record::read_text(file_codec, *text, record::Source::Toml);
  if (!file) return {};
  return file->insights;
}

BootContext bootstrap(const config::LoadedConfig& loaded, provider::ProviderPtr provider, const cli::Cli& cli) {
  const config::AppConfig& config = loaded.config;
  const std::filesystem::path& workdir = loaded.workdir;

  auto rules = permissions::PermissionRules::load_with_source(workdir);
  // Decided from the loaded rules, the configured mode and the command line, and stored before the
  // rules are moved into the engine below.
  rules.rules.mode = effective_mode(rules, config.security.permission_mode, cli.permission_mode);

  std::string provider_name = config.provider.default_;
  // Taken now because the provider is moved into the engine, after which this pointer can no
  // longer be asked.
  std::string model_name = provider->model();

  BootContext ctx;
  // The MCP servers' tools join the registry the engine builds.
  mcp::install_client();
  ctx.engine = std::make_unique<engine::Engine>(std::move(provider), std::move(rules.rules), workdir, config.identity);

  ctx.session = session::Session::create(workdir);
  // A branch the session already carries is kept. Outside a git repository there is no root, and
  // the branch stays unset.
  if (!ctx.session.branch) {
    if (auto root = util::git::find_git_root(workdir)) ctx.session.branch = util::git::get_branch(*root);
  }
  session::metadata::stamp_provider_model(ctx.session, provider_name, model_name);

  InsightsFlags insights = load_insights();
  log::sink::SharedSink sink;
  // With logging off the sink stays null, and that null is still passed on to the trace module.
  if (insights.logging) sink = log::tap::open_for_session(ctx.session.id);
  log::trace::set_sink(sink);
  log::debug_flag::DEBUG = insights.debug;
  log::debug_flag::PROVIDER = insights.trace_provider;
  log::debug_flag::TOOLS = insights.trace_tools;
  log::debug_flag::BACKEND = insights.trace_backend;
  log::console::CONSOLE = insights.console;

  reasoning::flags::apply(reasoning::store::load_config());
  sampling::flags::set(sampling::store::load_config());
  provider::weight_stream::flags::seed(config);

  // Without a sink the engine gets a null tap, not a SinkTap with nothing to write to.
  ctx.engine->set_tap(sink ? std::make_shared<SinkTap>(sink) : nullptr);
  ctx.engine->set_hooks(hooks::engine_hooks());
  // The model catalog answers context windows and the image model choice.
  catalog::wiring::install();
  catalog::wiring::attach(*ctx.engine);
  return ctx;
}

}  // namespace vek::app::bootstrap
