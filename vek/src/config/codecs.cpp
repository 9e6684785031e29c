/*
 * Describes how the configuration structs map to keyed text, in two parallel families: whole
 * sections, and overlay sections whose fields are each wrapped in optional. Small builder
 * functions return one codec per section, and two accessors assemble these into a codec for the
 * whole configuration and one for the overlay. Each accessor keeps its codec in a function-local
 * static, so the builders run on the first call and later calls share the result. read_app_config
 * runs text through the first of them and turns a structured error into a plain message. A new
 * setting normally needs a field in both families, with the same key.
 */
#include "config/codecs.hpp"

namespace vek::config {
namespace {

using record::boolean;
using record::list;
using record::map_of;
using record::optional;
using record::Record;
using record::string;

// Carries a path as its string form: the first function turns the string into a path, the second
// turns the path back. Neither expands "~", makes the path absolute or checks that it exists, so a
// relative ".vek/memory" stays relative.
record::Codec<std::filesystem::path> path_codec() {
  return record::mapped<std::filesystem::path, std::string>(
      record::path(), [](std::string s) { return std::filesystem::path(std::move(s)); },
      [](const std::filesystem::path& p) { return p.string(); });
}

// The 64-bit codec under the name "usize", used for the two performance counts that are
// std::size_t in the struct. The other 64-bit settings, which are std::uint64_t there, use
// record::u64() without a name.
record::Codec<std::uint64_t> usize() { return record::u64("usize"); }

// ---- whole sections ----

record::Codec<ProviderConfig> provider_codec() {
  // The key in the text is "default", while the member needs the trailing underscore because
  // default is a C++ keyword. An empty model is a valid value and means that none is chosen, so it
  // is not the same as a missing key.
  return Record<ProviderConfig>("ProviderConfig")
      .field("default", &ProviderConfig::default_, string())
      .field("model", &ProviderConfig::model, string())
      .codec();
}

record::Codec<IdentityConfig> identity_codec() {
  return Record<IdentityConfig>("IdentityConfig")
      .field("name", &IdentityConfig::name, string())
      .field("tagline", &IdentityConfig::tagline, string())
      .field("identity_response", &IdentityConfig::identity_response, string())
      .field("system_rules", &IdentityConfig::system_rules, list(string()))
      .field("chat_only_rules", &IdentityConfig::chat_only_rules, list(string()))
      .field("hide_provider", &IdentityConfig::hide_provider, boolean())
      .codec();
}

// None of these fields is given a fallback here, and the zeros in PerformanceConfig are only C++
// initial values, not recommended settings.
record::Codec<PerformanceConfig> performance_codec() {
  return Record<PerformanceConfig>("PerformanceConfig")
      .field("startup_budget_ms", &PerformanceConfig::startup_budget_ms, record::u64())
      .field("max_parallel_tools", &PerformanceConfig::max_parallel_tools, usize())
      .field("stream_buffer_bytes", &PerformanceConfig::stream_buffer_bytes, usize())
      .codec();
}

// permission_mode is taken as any string. A misspelt mode is therefore not caught at this point;
// its meaning is decided where the value is used.
record::Codec<SecurityConfig> security_codec() {
  return Record<SecurityConfig>("SecurityConfig")
      .field("permission_mode", &SecurityConfig::permission_mode, string())
      .field("require_explicit_write_approval", &SecurityConfig::require_explicit_write_approval,
             boolean())
      .field("enable_command_policy", &SecurityConfig::enable_command_policy, boolean())
      .codec();
}

// The ratio goes through the 32-bit codec to match the float member. Precision matters to the
// defaulted operator==: 0.8 held as a double does not equal 0.8f, while the same text narrowed to
// float does.
record::Codec<SessionConfig> session_codec() {
  return Record<SessionConfig>("SessionConfig")
      .field("persist", &SessionConfig::persist, boolean())
      .field("auto_compact_ratio", &SessionConfig::auto_compact_ratio, record::f32())
      .codec();
}

// max_file_mb has a fallback of its own, so a checkpoint section that holds only "enabled: true"
// gets 50. The number repeats the initializer in CheckpointConfig, which serves when the whole
// section is absent; change both together, or the two cases will differ.
record::Codec<CheckpointConfig> checkpoint_codec() {
  return Record<CheckpointConfig>("CheckpointConfig")
      .field("enabled", &CheckpointConfig::enabled, boolean())
      .field("max_file_mb", &CheckpointConfig::max_file_mb, record::u64(), std::uint64_t{50})
      .codec();
}

// The integer widths follow the struct: port is 16 bits, so its range is 0 to 65535 and 70000
// cannot be represented, while ttl_seconds is 32 bits.
record::Codec<MlxConfig> mlx_codec() {
  return Record<MlxConfig>("MlxConfig")
      .field("backend", &MlxConfig::backend, string())
      .field("host", &MlxConfig::host, string())
      .field("port", &MlxConfig::port, record::u16())
      .field("model", &MlxConfig::model, string())
      .field("autostart", &MlxConfig::autostart, boolean())
      .field("auto_unload", &MlxConfig::auto_unload, boolean())
      .field("auto_stop_server", &MlxConfig::auto_stop_server, boolean())
      .field("ttl_seconds", &MlxConfig::ttl_seconds, record::u32())
      .codec();
}

record::Codec<SearchConfig> search_codec() {
  return Record<SearchConfig>("SearchConfig").field("backend", &SearchConfig::backend, string()).codec();
}

record::Codec<TipsConfig> tips_codec() {
  return Record<TipsConfig>("TipsConfig")
      .field("enabled", &TipsConfig::enabled, boolean())
      .field("mode", &TipsConfig::mode, string())
      .field("on_start", &TipsConfig::on_start, boolean())
      .field("during_chat", &TipsConfig::during_chat, boolean())
      .field("turn_cooldown", &TipsConfig::turn_cooldown, record::u32())
      .codec();
}

record::Codec<MemoryConfig> memory_codec() {
  // These two locals are codecs, not configuration values. They describe the nested structs and
  // are handed to the section's record below.
  auto paths = Record<MemoryPaths>("MemoryPaths").field("root", &MemoryPaths::root, path_codec()).codec();
  auto toggle =
      Record<BackendToggle>("BackendToggle").field("enabled", &BackendToggle::enabled, boolean()).codec();
  // backends falls back to an empty map, so a section without that key simply has no toggles. The
  // names in the map are free-form keys; only the shape of each entry is fixed, by the toggle
  // codec.
  return Record<MemoryConfig>("MemoryConfig")
      .field("enabled", &MemoryConfig::enabled, boolean())
      .field("capture", &MemoryConfig::capture, boolean())
      .field("inject", &MemoryConfig::inject, boolean())
      .field("auto_generate", &MemoryConfig::auto_generate, boolean())
      .field("scope", &MemoryConfig::scope, string())
      .field("inject_limit", &MemoryConfig::inject_limit, record::u64())
      .field("distill_threshold", &MemoryConfig::distill_threshold, record::u64())
      .field("truncate_buffer", &MemoryConfig::truncate_buffer, record::u64())
      .field("max_distill_failures", &MemoryConfig::max_distill_failures, record::u64())
      .field("write_mode", &MemoryConfig::write_mode, string())
      .field("paths", &MemoryConfig::paths, paths)
      .field("backends", &MemoryConfig::backends, map_of(toggle), {})
      .codec();
}

record::Codec<TrainingConfig> training_codec() {
  return Record<TrainingConfig>("TrainingConfig")
      .field("self_update_mode", &TrainingConfig::self_update_mode, string())
      .field("auto_consume_data", &TrainingConfig::auto_consume_data, boolean())
      .codec();
}

// ---- overlay sections ----

record::Codec<PartialProviderConfig> partial_provider_codec() {
  // With optional, "not mentioned" stays distinct from a value that happens to be empty: an
  // overlay that leaves out model holds nothing there, while one that writes an empty string holds
  // that string.
  return Record<PartialProviderConfig>("PartialProviderConfig")
      .field("default", &PartialProviderConfig::default_, optional(string()))
      .field("model", &PartialProviderConfig::model, optional(string()))
      .codec();
}

record::Codec<PartialIdentityConfig> partial_identity_codec() {
  using P = PartialIdentityConfig;
  // The optional sits around the whole list, not around its items. An absent system_rules and an
  // empty one are therefore different values, and a list that is present is a complete list rather
  // than a set of additions.
  return Record<P>("PartialIdentityConfig")
      .field("name", &P::name, optional(string()))
      .field("tagline", &P::tagline, optional(string()))
      .field("identity_response", &P::identity_response, optional(string()))
      .field("system_rules", &P::system_rules, optional(list(string())))
      .field("chat_only_rules", &P::chat_only_rules, optional(list(string())))
      .field("hide_provider", &P::hide_provider, optional(boolean()))
      .codec();
}

record::Codec<PartialPerformanceConfig> partial_performance_codec() {
  using P = PartialPerformanceConfig;
  return Record<P>("PartialPerformanceConfig")
      .field("startup_budget_ms", &P::startup_budget_ms, optional(record::u64()))
      .field("max_parallel_tools", &P::max_parallel_tools, optional(usize()))
      .field("stream_buffer_bytes", &P::stream_buffer_bytes, optional(usize()))
      .codec();
}

record::Codec<PartialSecurityConfig> partial_security_codec() {
  using P = PartialSecurityConfig;
  return Record<P>("PartialSecurityConfig")
      .field("permission_mode", &P::permission_mode, optional(string()))
      .field("require_explicit_write_approval", &P::require_explicit_write_approval,
             optional(boolean()))
      .field("enable_command_policy", &P::enable_command_policy, optional(boolean()))
      .codec();
}

record::Codec<PartialSessionConfig> partial_session_codec() {
  using P = PartialSessionConfig;
  return Record<P>("PartialSessionConfig")
      .field("persist", &P::persist, optional(boolean()))
      .field("auto_compact_ratio", &P::auto_compact_ratio, optional(record::f32()))
      .codec();
}

// Unlike the whole section, max_file_mb has no fallback of 50 here. With one, an overlay that says
// only "enabled: true" would also appear to set the size limit, and could hide a different limit
// chosen elsewhere.
record::Codec<PartialCheckpointConfig> partial_checkpoint_codec() {
  using P = PartialCheckpointConfig;
  return Record<P>("PartialCheckpointConfig")
      .field("enabled", &P::enabled, optional(boolean()))
      .field("max_file_mb", &P::max_file_mb, optional(record::u64()))
      .codec();
}

// The keys and number widths match mlx_codec, so a value that fits in an overlay also fits in the
// full section.
record::Codec<PartialMlxConfig> partial_mlx_codec() {
  using P = PartialMlxConfig;
  return Record<P>("PartialMlxConfig")
      .field("backend", &P::backend, optional(string()))
      .field("host", &P::host, optional(string()))
      .field("port", &P::port, optional(record::u16()))
      .field("model", &P::model, optional(string()))
      .field("autostart", &P::autostart, optional(boolean()))
      .field("auto_unload", &P::auto_unload, optional(boolean()))
      .field("auto_stop_server", &P::auto_stop_server, optional(boolean()))
      .field("ttl_seconds", &P::ttl_seconds, optional(record::u32()))
      .codec();
}

record::Codec<PartialSearchConfig> partial_search_codec() {
  using P = PartialSearchConfig;
  return Record<P>("PartialSearchConfig").field("backend", &P::backend, optional(string())).codec();
}

record::Codec<PartialTipsConfig> partial_tips_codec() {
  using P = PartialTipsConfig;
  return Record<P>("PartialTipsConfig")
      .field("enabled", &P::enabled, optional(boolean()))
      .field("mode", &P::mode, optional(string()))
      .field("on_start", &P::on_start, optional(boolean()))
      .field("during_chat", &P::during_chat, optional(boolean()))
      .field("turn_cooldown", &P::turn_cooldown, optional(record::u32()))
      .codec();
}

// Absence is possible at several depths: the section, paths within it, and root within paths can
// each be missing. Code that reads the root must test each level before going to the next.
record::Codec<PartialMemoryConfig> partial_memory_codec() {
  using P = PartialMemoryConfig;
  auto paths = Record<PartialMemoryPaths>("PartialMemoryPaths")
                   .field("root", &PartialMemoryPaths::root, optional(path_codec()))
                   .codec();
  // enabled is optional inside each entry too, so an overlay can name a backend without stating
  // whether it is on.
  auto toggle = Record<PartialBackendToggle>("PartialBackendToggle")
                    .field("enabled", &PartialBackendToggle::enabled, optional(boolean()))
                    .codec();
  return Record<P>("PartialMemoryConfig")
      .field("enabled", &P::enabled, optional(boolean()))
      .field("capture", &P::capture, optional(boolean()))
      .field("inject", &P::inject, optional(boolean()))
      .field("auto_generate", &P::auto_generate, optional(boolean()))
      .field("scope", &P::scope, optional(string()))
      .field("inject_limit", &P::inject_limit, optional(record::u64()))
      .field("distill_threshold", &P::distill_threshold, optional(record::u64()))
      .field("truncate_buffer", &P::truncate_buffer, optional(record::u64()))
      .field("max_distill_failures", &P::max_distill_failures, optional(record::u64()))
      .field("write_mode", &P::write_mode, optional(string()))
      .field("paths", &P::paths, optional(paths))
      .field("backends", &P::backends, optional(map_of(toggle)))
      .codec();
}

record::Codec<PartialTrainingConfig> partial_training_codec() {
  using P = PartialTrainingConfig;
  return Record<P>("PartialTrainingConfig")
      .field("self_update_mode", &P::self_update_mode, optional(string()))
      .field("auto_consume_data", &P::auto_consume_data, optional(boolean()))
      .codec();
}

}  // namespace

const record::Codec<AppConfig>& app_config_codec() {
  // A fallback given here stands for a whole missing section. mlx uses defaults() because a plain
  // MlxConfig{} has port 0 and empty strings. memory passes the function itself: its root depends
  // on the home folder, and this codec is built once, so a stored value would freeze the folder
  // found at that moment. provider, identity, performance, security and session are listed without
  // a fallback.
  static const auto codec =
      Record<AppConfig>("AppConfig")
          .field("provider", &AppConfig::provider, provider_codec())
          .field("identity", &AppConfig::identity, identity_codec())
          .field("performance", &AppConfig::performance, performance_codec())
          .field("security", &AppConfig::security, security_codec())
          .field("session", &AppConfig::session, session_codec())
          .field("checkpoint", &AppConfig::checkpoint, checkpoint_codec(), CheckpointConfig{})
          .field("mlx", &AppConfig::mlx, mlx_codec(), MlxConfig::defaults())
          .field("search", &AppConfig::search, search_codec(), SearchConfig::defaults())
          .field("tips", &AppConfig::tips, tips_codec(), TipsConfig::defaults())
          .field_or("memory", &AppConfig::memory, memory_codec(), std::function<MemoryConfig()>(&MemoryConfig::defaults))
          .field("training", &AppConfig::training, training_codec(), TrainingConfig::defaults())
          .field("user_context", &AppConfig::user_context, list(string()), {})
          .field("toggles", &AppConfig::toggles, map_of(string()), {})
          .field("toggles_by_model", &AppConfig::toggles_by_model, map_of(map_of(string())), {})
          .codec();
  return codec;
}

const record::Codec<PartialAppConfig>& partial_app_config_codec() {
  using P = PartialAppConfig;
  // An overlay needs no section defaults, since an absent section stays empty. toggles_by_model is
  // not among these keys, so this codec does not carry per-model toggles.
  static const auto codec = Record<P>("PartialAppConfig")
                                .field("provider", &P::provider, optional(partial_provider_codec()))
                                .field("identity", &P::identity, optional(partial_identity_codec()))
                                .field("performance", &P::performance, optional(partial_performance_codec()))
                                .field("security", &P::security, optional(partial_security_codec()))
                                .field("session", &P::session, optional(partial_session_codec()))
                                .field("checkpoint", &P::checkpoint, optional(partial_checkpoint_codec()))
                                .field("mlx", &P::mlx, optional(partial_mlx_codec()))
                                .field("search", &P::search, optional(partial_search_codec()))
                                .field("tips", &P::tips, optional(partial_tips_codec()))
                                .field("memory", &P::memory, optional(partial_memory_codec()))
                                .field("training", &P::training, optional(partial_training_codec()))
                                .field("user_context", &P::user_context, optional(list(string())))
                                .field("toggles", &P::toggles, optional(map_of(string())))
                                .codec();
  return codec;
}

// JSON input is switched to the YAML reader, which can take it because JSON syntax is practically
// a subset of YAML; other sources pass through unchanged. On failure the caller gets only the
// error's text. The result has a different error type from cfg, so the value is moved out and
// wrapped again, which avoids copying the whole configuration with its strings, lists and maps.
std::expected<AppConfig, std::string> read_app_config(std::string_view text, record::Source source) {
  if (source == record::Source::Json) source = record::Source::Yaml;
  auto cfg = record::read_text(app_config_codec(), text, source);
  if (!cfg) return std::unexpected(cfg.error().text());
  return std::move(*cfg);
}

}  // namespace vek::config
