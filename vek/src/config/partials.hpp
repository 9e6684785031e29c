/*
 * Holds what a single overlay file sets, with absence kept apart from every real value. Sections
 * and fields are optional separately, so a file may name a section and set just one field in it.
 * read_overlay_file fills a PartialAppConfig, restrict_project_overlay may reset fields in it, and
 * apply_partial moves what is left into the AppConfig.
 */
#pragma once

// The all-optional mirror of AppConfig that overlay files (~/.vek/config.*
// and <project>/.vek/config.*) are read into. An absent field leaves the
// configuration's value as it is.

#include <optional>

#include "config/app_config.hpp"

namespace vek::config {

template <class T>
using Opt = std::optional<T>;

struct PartialProviderConfig {
  // The trailing underscore is there because `default` is a C++ keyword; messages call the key
  // provider.default.
  Opt<std::string> default_;
  Opt<std::string> model;
};

struct PartialIdentityConfig {
  Opt<std::string> name;
  Opt<std::string> tagline;
  Opt<std::string> identity_response;
  // A present list replaces the configured one whole, even when it is empty.
  Opt<std::vector<std::string>> system_rules;
  Opt<std::vector<std::string>> chat_only_rules;
  Opt<bool> hide_provider;
};

struct PartialPerformanceConfig {
  Opt<std::uint64_t> startup_budget_ms;
  Opt<std::size_t> max_parallel_tools;
  Opt<std::size_t> stream_buffer_bytes;
};

struct PartialSecurityConfig {
  Opt<std::string> permission_mode;
  // Three states: absent, false and true. Testing the optional asks only whether the file set it;
  // the setting itself needs a dereference.
  Opt<bool> require_explicit_write_approval;
  Opt<bool> enable_command_policy;
};

struct PartialSessionConfig {
  Opt<bool> persist;
  Opt<float> auto_compact_ratio;
};

struct PartialCheckpointConfig {
  Opt<bool> enabled;
  Opt<std::uint64_t> max_file_mb;
};

struct PartialMlxConfig {
  Opt<std::string> backend;
  Opt<std::string> host;
  Opt<std::uint16_t> port;
  Opt<std::string> model;
  Opt<bool> autostart;
  Opt<bool> auto_unload;
  Opt<bool> auto_stop_server;
  Opt<std::uint32_t> ttl_seconds;
};

struct PartialSearchConfig {
  Opt<std::string> backend;
};

struct PartialTipsConfig {
  Opt<bool> enabled;
  Opt<std::string> mode;
  Opt<bool> on_start;
  Opt<bool> during_chat;
  Opt<std::uint32_t> turn_cooldown;
};

// A level of its own, so that memory.paths can be present while its root is absent or has been
// reset.
struct PartialMemoryPaths {
  Opt<std::filesystem::path> root;
};

struct PartialBackendToggle {
  Opt<bool> enabled;
};

struct PartialMemoryConfig {
  Opt<bool> enabled;
  Opt<bool> capture;
  Opt<bool> inject;
  Opt<bool> auto_generate;
  Opt<std::string> scope;
  Opt<std::uint64_t> inject_limit;
  Opt<std::uint64_t> distill_threshold;
  Opt<std::uint64_t> truncate_buffer;
  Opt<std::uint64_t> max_distill_failures;
  Opt<std::string> write_mode;
  Opt<PartialMemoryPaths> paths;
  // Merged by name, not replaced, so a file may list just the back ends it changes.
  Opt<std::map<std::string, PartialBackendToggle>> backends;
};

struct PartialTrainingConfig {
  Opt<std::string> self_update_mode;
  Opt<bool> auto_consume_data;
};

struct PartialAppConfig {
  Opt<PartialProviderConfig> provider;
  Opt<PartialIdentityConfig> identity;
  Opt<PartialPerformanceConfig> performance;
  Opt<PartialSecurityConfig> security;
  Opt<PartialSessionConfig> session;
  Opt<PartialCheckpointConfig> checkpoint;
  Opt<PartialMlxConfig> mlx;
  Opt<PartialSearchConfig> search;
  Opt<PartialTipsConfig> tips;
  Opt<PartialMemoryConfig> memory;
  Opt<PartialTrainingConfig> training;
  Opt<std::vector<std::string>> user_context;
  // Also merged key by key, unlike user_context above, which is replaced as a whole.
  Opt<ToggleMap> toggles;
};

}  // namespace vek::config
