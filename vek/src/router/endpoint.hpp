#pragma once

// Endpoints the router can place `auto` subagents on: what the user
// declares in one TOML file per endpoint, what a probe learns about it, and
// what a request asks of it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace vek::router {

// One declared endpoint (the `declared` table of a descriptor file).
struct Declared {
  std::string id;
  std::string url;       // base of its chat-completions API, e.g. "http://host:8765/v1"
  std::string adapter;   // the adapter that probes it
  std::string provider;  // the provider a routed subagent is switched to
  std::vector<std::string> tags;
  float cost_per_mtok = 0.0f;
  // A failed probe drops the endpoint instead of keeping it as unavailable.
  bool online_only = false;
};

// What a probe reports. A default value stands for a failed probe.
struct Caps {
  std::vector<std::string> tags;
  std::vector<std::string> models;  // in the order the endpoint listed them
  uint64_t free_mem_bytes = 0;      // 0: unknown
  float decode_tps = 0.0f;          // 0: unknown
  float prefill_tps = 0.0f;         // 0: unknown
  uint32_t floor_limit = 0;         // 0: no limit known
  uint32_t latency_ms = 0;
  uint32_t lanes = 0;  // requests run at once; 0: unknown, counted as 1
  float cost_per_mtok = 0.0f;
  bool tools = false;
  bool online = false;
};

// What one request asks of an endpoint.
struct Need {
  std::string tag;
  uint32_t floor = 0;
  bool needs_tools = false;
  bool latency_sensitive = false;
};

enum class Tier { Real, Throughput, Illusion };
std::string_view to_string(Tier tier);

struct Pick {
  std::string id;
  std::string provider;
  std::string model;
  std::string url;
  Tier tier = Tier::Illusion;
};

// Parses one descriptor file's text. The error is the reader's text (with
// its position), never the file's own content.
Result<Declared> parse_descriptor(std::string_view text);

// VEK_ENDPOINTS_DIR when set to valid text (used as given), else
// ~/.vek/endpoints (./.vek/endpoints without a home folder).
std::filesystem::path endpoints_dir();

// The local engine's endpoint, used when no descriptor could be loaded.
Declared builtin_endpoint();

// Every `*.toml` file of `dir` that reads and parses, in listing order; a
// file that does not is reported through `report` ("router: skipping ...")
// and left out. Without any, the built-in endpoint alone.
std::vector<Declared> load_descriptors_from(const std::filesystem::path& dir);
std::vector<Declared> load_descriptors();

}  // namespace vek::router
