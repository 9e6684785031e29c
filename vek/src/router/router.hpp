#pragma once

// The endpoint router: places subagents whose provider is `auto` on one of
// the declared endpoints (or the local engine's), spreading concurrent ones
// by each endpoint's speed, cost and load.
//
//   std::string provider = "auto", model;
//   auto routed = router::route_job(provider, model, "explore#0");   // provider and model now set
//   if (!routed) return fail(routed.error());
//   ... run the subagent ...
//   router::route_done(*routed);

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "router/endpoint.hpp"

namespace vek::router {

// Learns what an endpoint can do. The probe blocks until it is done; each of
// its requests has a time limit.
class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual Result<Caps> probe(const Declared& endpoint) = 0;
};

struct AdapterDef {
  std::string_view name;
  std::unique_ptr<Adapter> (*make)() = nullptr;  // may give nothing
};

// Adds a definition to the process-wide adapter registry at load time.
class AdapterRegistrar {
 public:
  explicit AdapterRegistrar(const AdapterDef& def);
  AdapterRegistrar(const AdapterRegistrar&) = delete;
  AdapterRegistrar& operator=(const AdapterRegistrar&) = delete;
  struct Node {
    const AdapterDef* def;
    const Node* next;
  };

 private:
  Node node_;
};

// The first registered definition named exactly `name`.
const AdapterDef* find_adapter(std::string_view name);

class Policy {
 public:
  virtual ~Policy() = default;
  virtual float score(const Need& need, const Caps& caps, uint32_t queued) const = 0;
};

// Speed (capped at 200 tokens/s), known free memory, responsiveness, minus
// cost and minus half a point per request that would wait.
class DefaultPolicy : public Policy {
 public:
  float score(const Need& need, const Caps& caps, uint32_t queued) const override;
};

// One counted request on an endpoint.
struct Entry {
  std::string task;
  std::string key;   // fairness key
  uint32_t rank = 0;  // how many waiting requests of the same key were ahead
};

struct Node {
  Declared declared;
  Caps caps;
  // The first max(lanes, 1) entries run, the rest wait.
  std::vector<Entry> queue;
};

struct QueueFull {
  std::string endpoint;
  uint32_t waiting = 0;
  uint32_t limit = 0;
};

// Counts `task` on `node` in its fair place, or refuses when 4 × lanes
// requests already wait.
std::expected<void, QueueFull> admit(Node& node, const std::string& task, const std::string& key);

class VekRouter {
 public:
  VekRouter();

  // Loads the descriptors and probes each endpoint, one after another;
  // problems are reported and the endpoint skipped (or kept as unavailable).
  void reload();
  // As reload, over a given list (the tests' road).
  void reload_from(const std::vector<Declared>& endpoints);
  bool loaded() const { return loaded_; }

  // Stores the endpoint under its id; a row of that id is replaced but keeps
  // its queue.
  void add(Declared declared, Caps caps);
  // The best eligible endpoint; changes nothing.
  Result<Pick> pick(const Need& need) const;
  // Counts a request on an endpoint; an unknown id or a full queue leaves
  // everything as it was.
  void track_start(const std::string& task, const std::string& endpoint_id);
  // Removes every entry labelled `task` from every queue.
  void track_end(const std::string& task);

  const Node* node(const std::string& id) const;
  // The rows in the order `pick` visits them: registration order, a
  // replaced row moving to the end.
  const std::vector<Node>& nodes() const { return nodes_; }

 private:
  std::vector<Node> nodes_;
  std::unique_ptr<Policy> policy_;
  bool loaded_ = false;
};

// The one router of the process and the lock that guards it.
struct Shared {
  std::mutex mutex;
  VekRouter router;
};
Shared& global();

// The need of every routed subagent: an endpoint that takes workers.
Need worker_need();

// Routes one subagent on `router` (the caller holds its lock): nothing
// happens unless `provider` is exactly "auto"; otherwise the router is
// loaded on first use, an endpoint picked, `provider` replaced by its
// provider and an empty `model` by its first model, and the request counted
// under `task`. The value is the label to give back to route_done, when one
// was counted.
Result<std::optional<std::string>> route_job_on(VekRouter& router, std::string& provider, std::string& model,
                                                 std::string_view task);
// The same on the process's router, under its lock.
Result<std::optional<std::string>> route_job(std::string& provider, std::string& model, std::string_view task);
// Uncounts what route_job counted.
void route_done(const std::optional<std::string>& ticket);

}  // namespace vek::router
