#include "bootstrap/bootstrap.hpp"

#include "catalog/wiring.hpp"
#include "hooks/run.hpp"
#include "insights/insights.hpp"
#include "log/sink.hpp"
#include "log/tap.hpp"
#include "log/trace.hpp"
#include "mcp/manager.hpp"
#include "memory/runtime.hpp"
#include "provider/reasoning.hpp"
#include "provider/sampling.hpp"
#include "provider/weight_stream.hpp"
#include "teacher/teacher.hpp"
#include "workspace/project_root.hpp"

namespace vek::bootstrap {

namespace {

// The engine's events go to the session's event log.
class SinkTap : public engine::TapSeam {
 public:
  explicit SinkTap(log::sink::SharedSink sink) : sink_(std::move(sink)) {}
  void append(const engine::EmbedEvent& event) override { log::tap::append(sink_, event); }
  void append_narration(std::string_view line) override {
    (void)sink_->append(log::LogEvent{log::LogEvent::Teaching{std::string(line)}});
  }

 private:
  log::sink::SharedSink sink_;
};

}  // namespace

permissions::PermissionMode effective_mode(const permissions::PermissionRules::Loaded& loaded,
                                           std::string_view configured,
                                           const std::optional<std::string>& command_line) {
  return permissions::mode_at_start(loaded, configured, command_line);
}

InsightsFlags load_insights() { return insights::store::load_config(); }

BootContext bootstrap(const config::LoadedConfig& loaded, provider::ProviderPtr provider, const cli::Cli& cli) {
  const config::AppConfig& config = loaded.config;
  const std::filesystem::path& workdir = loaded.workdir;

  auto rules = permissions::PermissionRules::load_with_source(workdir);
  rules.rules.mode = effective_mode(rules, config.security.permission_mode, cli.permission_mode);

  std::string provider_name = config.provider.default_;
  std::string model_name = provider->model();

  BootContext ctx;
  // The MCP servers' tools join the registry the engine builds.
  mcp::install_client();
  ctx.engine = std::make_unique<engine::Engine>(std::move(provider), std::move(rules.rules), workdir, config.identity);

  ctx.session = session::Session::create(workdir);
  if (!ctx.session.branch) {
    if (auto root = util::git::find_git_root(workdir)) ctx.session.branch = util::git::get_branch(*root);
  }
  session::metadata::stamp_provider_model(ctx.session, provider_name, model_name);

  InsightsFlags insights = load_insights();
  log::sink::SharedSink sink;
  if (insights.logging) sink = log::tap::open_for_session(ctx.session.id);
  log::trace::set_sink(sink);
  insights::apply_flags(insights);
  teacher::flags::apply(teacher::store::load_config());

  reasoning::flags::apply(reasoning::store::load_config());
  sampling::flags::set(sampling::store::load_config());
  provider::weight_stream::flags::seed(config);

  ctx.engine->set_tap(sink ? std::make_shared<SinkTap>(sink) : nullptr);
  ctx.engine->set_hooks(hooks::engine_hooks());
  // The narrator asks the flags at every event, so a settings change made
  // during the session applies from the next event on.
  ctx.engine->set_narrator([](const engine::EmbedEvent& event) -> std::optional<std::string> {
    if (!teacher::flags::ENABLED.load(std::memory_order_relaxed)) return std::nullopt;
    return teacher::narrate::narrate(event, teacher::flags::TERSE.load(std::memory_order_relaxed));
  });
  // A memory folder that cannot be opened leaves the run without memory.
  if (auto memory = memory::MemoryRuntime::open(config.memory); memory && *memory) ctx.engine->set_memory(*memory);
  // The model catalog answers context windows and the image model choice.
  catalog::wiring::install();
  catalog::wiring::attach(*ctx.engine);
  return ctx;
}

}  // namespace vek::bootstrap
