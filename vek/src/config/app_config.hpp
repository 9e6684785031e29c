#pragma once

// The agent's whole configuration: eleven sections, the user's context rules
// and the settings-toggle maps. Every field is a plain owned value, so a copy
// is a deep copy. Field order is the order of reading and writing.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vek::config {

// The local model served when nothing else names one.
inline constexpr const char* kDefaultLocalModel = "mlx-community/Qwen2.5-Coder-1.5B-Instruct-4bit";

struct ProviderConfig {
  std::string default_;  // key "default": the provider to start with
  std::string model;     // empty: no model chosen
  bool operator==(const ProviderConfig&) const = default;
};

struct IdentityConfig {
  std::string name;
  std::string tagline;
  std::string identity_response;
  std::vector<std::string> system_rules;
  std::vector<std::string> chat_only_rules;
  bool hide_provider = true;
  static IdentityConfig defaults();
  bool operator==(const IdentityConfig&) const = default;
};

struct PerformanceConfig {
  std::uint64_t startup_budget_ms = 0;
  std::size_t max_parallel_tools = 0;
  std::size_t stream_buffer_bytes = 0;
  bool operator==(const PerformanceConfig&) const = default;
};

struct SecurityConfig {
  std::string permission_mode;  // stored as written; read by the engine bootstrap
  bool require_explicit_write_approval = false;
  bool enable_command_policy = false;
  bool operator==(const SecurityConfig&) const = default;
};

struct SessionConfig {
  bool persist = true;
  float auto_compact_ratio = 0.8f;
  bool operator==(const SessionConfig&) const = default;
};

struct CheckpointConfig {
  bool enabled = false;
  // Files larger than this many megabytes are left out of snapshots.
  std::uint64_t max_file_mb = 50;
  bool operator==(const CheckpointConfig&) const = default;
};

// The local inference server.
struct MlxConfig {
  std::string backend;
  std::string host;
  std::uint16_t port = 0;
  std::string model;
  bool autostart = true;
  bool auto_unload = false;
  bool auto_stop_server = false;
  std::uint32_t ttl_seconds = 0;
  static MlxConfig defaults();
  bool operator==(const MlxConfig&) const = default;
};

struct SearchConfig {
  std::string backend = "auto";
  static SearchConfig defaults() { return {}; }
  bool operator==(const SearchConfig&) const = default;
};

struct TipsConfig {
  bool enabled = true;
  std::string mode = "shuffle";
  bool on_start = true;
  bool during_chat = true;
  std::uint32_t turn_cooldown = 2;
  static TipsConfig defaults() { return {}; }
  bool operator==(const TipsConfig&) const = default;
};

struct MemoryPaths {
  std::filesystem::path root;
  bool operator==(const MemoryPaths&) const = default;
};

struct BackendToggle {
  bool enabled = false;
  bool operator==(const BackendToggle&) const = default;
};

struct MemoryConfig {
  bool enabled = false;
  bool capture = false;
  bool inject = false;
  bool auto_generate = false;
  std::string scope;
  std::uint64_t inject_limit = 0;
  std::uint64_t distill_threshold = 0;
  std::uint64_t truncate_buffer = 0;
  std::uint64_t max_distill_failures = 0;
  std::string write_mode;
  MemoryPaths paths;
  std::map<std::string, BackendToggle> backends;
  // Asks for the home folder on each call: root is <home>/.vek/memory, or
  // the relative ".vek/memory" when no home folder is known.
  static MemoryConfig defaults();
  bool operator==(const MemoryConfig&) const = default;
};

struct TrainingConfig {
  std::string self_update_mode = "manual";
  bool auto_consume_data = true;
  static TrainingConfig defaults() { return {}; }
  bool operator==(const TrainingConfig&) const = default;
};

using ToggleMap = std::map<std::string, std::string>;

struct AppConfig {
  ProviderConfig provider;
  IdentityConfig identity;
  PerformanceConfig performance;
  SecurityConfig security;
  SessionConfig session;
  CheckpointConfig checkpoint;
  MlxConfig mlx;
  SearchConfig search;
  TipsConfig tips;
  MemoryConfig memory;
  TrainingConfig training;
  std::vector<std::string> user_context;
  ToggleMap toggles;                               // toggle key -> state
  std::map<std::string, ToggleMap> toggles_by_model;  // "provider/model" -> toggles

  // The built-in configuration; touches no file.
  static AppConfig builtin();
  AppConfig clone() const { return *this; }
  bool operator==(const AppConfig&) const = default;
};

}  // namespace vek::config
