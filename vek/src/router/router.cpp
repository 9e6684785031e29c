/*
 * Keeps a registry of adapters, uses them to probe declared endpoints into a pool of nodes, and
 * picks the best-scoring eligible node for a job whose provider is "auto". route_job_on loads the
 * pool on first use, picks, rewrites the provider and queues the task under its label; route_done
 * removes that label again, so queue lengths weigh on later picks. VekRouter takes no lock itself:
 * route_job and route_done hold the shared mutex, even while the first load is probing.
 */
#include "router/router.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include <fmt/format.h>

#include "router/report.hpp"

namespace vek::router {
namespace {

// A local static exists from its first use, so registrars in other files can run during static
// initialization in whatever order.
std::atomic<const AdapterRegistrar::Node*>& adapter_head() {
  static std::atomic<const AdapterRegistrar::Node*> head{nullptr};
  return head;
}

uint32_t lanes_of(const Caps& caps) { return std::max<uint32_t>(caps.lanes, 1); }

bool has_tag(const Caps& caps, const std::string& tag) {
  return std::find(caps.tags.begin(), caps.tags.end(), tag) != caps.tags.end();
}

bool eligible(const Need& need, const Caps& caps) {
  if (!caps.online || !has_tag(caps, need.tag)) return false;
  if (need.needs_tools && !caps.tools) return false;
  // A limit of 0 means none is known and lets every floor through.
  return caps.floor_limit == 0 || need.floor <= caps.floor_limit;
}

}  // namespace

AdapterRegistrar::AdapterRegistrar(const AdapterDef& def) : node_{&def, nullptr} {
  auto& head = adapter_head();
  node_.next = head.load();
  // A failed exchange writes the current head into node_.next, so the loop needs no body. The list
  // links to the registrar's own node, which must therefore outlive every lookup.
  while (!head.compare_exchange_weak(node_.next, &node_)) {
  }
}

const AdapterDef* find_adapter(std::string_view name) {
  for (const auto* n = adapter_head().load(); n; n = n->next)
    if (n->def->name == name) return n->def;
  return nullptr;
}

// For example, 50 tokens per second, enough memory, 0 ms latency, a cost of 1 and one waiting
// request give 0.5 + 0.8 + 0.4 - 0.3 - 0.5 = 0.9.
float DefaultPolicy::score(const Need& need, const Caps& caps, uint32_t queued) const {
  // An unreadable speed (NaN) counts as the cap. Written out rather than
  // with std::fmin, which is libm's: the program loads no libm at start.
  const float tps = caps.decode_tps / 100.0f;
  const float speed = std::isnan(tps) || tps > 2.0f ? 2.0f : tps;
  float memory = caps.free_mem_bytes > uint64_t{need.floor} ? 0.8f : 0.0f;
  float responsive = (need.latency_sensitive ? 0.8f : 0.4f) * (1.0f / (static_cast<float>(caps.latency_ms) + 1.0f));
  float cost = -0.3f * caps.cost_per_mtok;
  float load = -0.5f * static_cast<float>(queued);
  return speed + memory + responsive + cost + load;
}

std::expected<void, QueueFull> admit(Node& node, const std::string& task, const std::string& key) {
  auto& q = node.queue;
  // The first `lanes` entries of the queue count as running and the rest as waiting. With 2 lanes
  // up to 8 may wait, so the eleventh entry is refused.
  const size_t lanes = lanes_of(node.caps);
  const size_t limit = 4 * lanes;
  const size_t waiting = q.size() > lanes ? q.size() - lanes : 0;
  if (waiting >= limit)
    return std::unexpected(
        QueueFull{node.declared.id, static_cast<uint32_t>(waiting), static_cast<uint32_t>(limit)});
  uint32_t rank = 0;
  // The rank is the number of requests this key already has waiting.
  for (size_t i = lanes; i < q.size(); ++i) rank += q[i].key == key ? 1 : 0;
  // Waiting requests go round-robin across keys: each key's n-th before any
  // key's (n+1)-th.
  auto at = q.end();
  // With waiting ranks 0, 1, 2 of one key, the first request of another key has rank 0 and goes in
  // before the 1. Starting at `lanes` keeps running entries in place.
  for (size_t i = lanes; i < q.size(); ++i) {
    if (q[i].rank > rank) {
      at = q.begin() + static_cast<std::ptrdiff_t>(i);
      break;
    }
  }
  q.insert(at, Entry{task, key, rank});
  return {};
}

VekRouter::VekRouter() : policy_(std::make_unique<DefaultPolicy>()) {}

void VekRouter::reload() { reload_from(load_descriptors()); }

void VekRouter::reload_from(const std::vector<Declared>& endpoints) {
  for (const auto& d : endpoints) {
    const AdapterDef* def = find_adapter(d.adapter);
    std::unique_ptr<Adapter> adapter = def && def->make ? def->make() : nullptr;
    if (!adapter) {
      report(fmt::format("router: no adapter '{}' for {}", d.adapter, d.id));
      continue;
    }
    auto caps = adapter->probe(d);
    if (caps) {
      add(d, std::move(*caps));
      continue;
    }
    report(fmt::format("router: probe {} failed: {}", d.id, caps.error().display()));
    // Kept as never eligible, unless it is wanted only while it answers.
    if (!d.online_only) add(d, Caps{});
  }
  // Set even if every probe failed, so later jobs do not probe the whole pool again.
  loaded_ = true;
}

void VekRouter::add(Declared declared, Caps caps) {
  std::vector<Entry> queue;
  auto it = std::find_if(nodes_.begin(), nodes_.end(), [&](const Node& n) { return n.declared.id == declared.id; });
  if (it != nodes_.end()) {
    // The queue outlives a new probe of the same id, so tasks already tracked still count and can
    // still be ended. The node itself moves to the back, which matters for equal scores.
    queue = std::move(it->queue);
    nodes_.erase(it);
  }
  nodes_.push_back(Node{std::move(declared), std::move(caps), std::move(queue)});
}

// The pointer leads into nodes_, which add changes, so it must not be kept across a reload.
const Node* VekRouter::node(const std::string& id) const {
  for (const auto& n : nodes_)
    if (n.declared.id == id) return &n;
  return nullptr;
}

Result<Pick> VekRouter::pick(const Need& need) const {
  const Node* best = nullptr;
  float best_score = 0.0f;
  for (const auto& n : nodes_) {
    if (!eligible(need, n.caps)) continue;
    const uint64_t lanes = lanes_of(n.caps);
    const uint64_t after = n.queue.size() + 1;
    // Counts the new request as well: with 2 lanes and 3 entries queued, 4 - 2 = 2 would wait.
    const auto queued = static_cast<uint32_t>(after > lanes ? after - lanes : 0);
    const float s = policy_->score(need, n.caps, queued);
    // Equal scores keep the row met first; NaN never displaces one.
    if (!best || s > best_score) {
      best = &n;
      best_score = s;
    }
  }
  if (!best) return Unexpected(Error::cli("router: no eligible endpoint for need (pool empty or all gated out)"));
  return Pick{best->declared.id, best->declared.provider,
              best->caps.models.empty() ? std::string() : best->caps.models.front(), best->declared.url,
              best->caps.lanes >= 2 ? Tier::Throughput : Tier::Illusion};
}

void VekRouter::track_start(const std::string& task, const std::string& endpoint_id) {
  for (auto& n : nodes_) {
    if (n.declared.id != endpoint_id) continue;
    // A full queue leaves the request uncounted; it still runs.
    (void)admit(n, task, endpoint_id);
    return;
  }
}

// Searches all nodes, since the label does not say where the task was placed; every entry with
// that label goes.
void VekRouter::track_end(const std::string& task) {
  for (auto& n : nodes_) std::erase_if(n.queue, [&](const Entry& e) { return e.task == task; });
}

Shared& global() {
  static Shared shared;
  return shared;
}

Need worker_need() { return Need{"worker", 0, false, false}; }

Result<std::optional<std::string>> route_job_on(VekRouter& router, std::string& provider, std::string& model,
                                                 std::string_view task) {
  if (provider != "auto") return std::optional<std::string>();
  if (!router.loaded()) router.reload();
  auto pick = router.pick(worker_need());
  if (!pick) return Unexpected(pick.error());
  report(fmt::format("router: {} -> {} [{}] model {}", task, pick->id, to_string(pick->tier), pick->model));
  // Changed only after a successful pick, so an error leaves the caller's provider and model as
  // they were. A model the caller named is kept.
  provider = pick->provider;
  if (model.empty()) model = pick->model;
  std::string label(task);
  router.track_start(label, pick->id);
  return std::optional<std::string>(std::move(label));
}

Result<std::optional<std::string>> route_job(std::string& provider, std::string& model, std::string_view task) {
  // Tested before locking, so a job with a named provider never waits for another job's probing.
  if (provider != "auto") return std::optional<std::string>();
  auto& shared = global();
  std::lock_guard l(shared.mutex);
  return route_job_on(shared.router, provider, model, task);
}

void route_done(const std::optional<std::string>& ticket) {
  // Jobs that were not routed carry no ticket and have nothing to release.
  if (!ticket) return;
  auto& shared = global();
  std::lock_guard l(shared.mutex);
  shared.router.track_end(*ticket);
}

}  // namespace vek::router
