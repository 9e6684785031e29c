#include "mcp/manager.hpp"

#include <set>

#include <fmt/format.h>

#include "tool/mcp_proxy.hpp"
#include "util/interrupt.hpp"

namespace vek::mcp {

namespace {

// A call configured without a bound still ends some time: a server that
// never answers must not hold the manager for ever.
constexpr std::chrono::seconds kLongestCall{3600};

std::chrono::milliseconds call_limit(uint64_t secs) {
  if (secs == 0 || secs > static_cast<uint64_t>(kLongestCall.count())) return kLongestCall;
  return std::chrono::seconds(secs);
}

bool same_config(const McpServerConfig& a, const McpServerConfig& b) {
  auto ta = config::render(ServerMap{{"s", a}});
  auto tb = config::render(ServerMap{{"s", b}});
  return ta && tb && *ta == *tb;
}

}  // namespace

std::expected<Transport*, std::string> McpInstance::ensure_started() {
  switch (state) {
    case McpState::Starting:
      return std::unexpected(fmt::format("server {} still starting", name));
    case McpState::Running:
      if (!transport) return std::unexpected("missing transport");
      return transport.get();
    case McpState::Failed:
      if (crashes >= kMaxCrashes) return std::unexpected(fmt::format("server {} exceeded max restarts", name));
      break;
    case McpState::NotStarted:
      break;
  }
  state = McpState::Starting;
  failure.clear();
  transport.reset();
  auto started = start_transport(config);
  if (!started) {
    ++crashes;
    state = McpState::Failed;
    failure = started.error();
    return std::unexpected(started.error());
  }
  transport = std::move(*started);
  state = McpState::Running;
  return transport.get();
}

void McpInstance::fail(std::string text) {
  transport.reset();
  ++crashes;
  state = McpState::Failed;
  failure = std::move(text);
}

McpManager::McpManager(ServerMap servers, ReportFn report) : report_(std::move(report)) {
  for (auto& [name, config] : servers) {
    McpInstance inst;
    inst.config = std::move(config);
    inst.name = name;
    instances_.emplace(name, std::move(inst));
  }
}

McpManager::~McpManager() {
  // The starts are bounded by their handshake limits; servers they started
  // are ended with the instances.
  starters_.clear();
}

void McpManager::report(std::string_view line) {
  if (report_) report_(line);
}

void McpManager::start_in_background() {
  std::lock_guard l(m_);
  for (auto& [name, inst] : instances_) {
    if (inst.state != McpState::NotStarted) continue;
    auto pending = std::make_shared<PendingStart>();
    inst.state = McpState::Starting;
    inst.pending = pending;
    starters_.emplace_back([pending, config = inst.config] {
      auto started = start_transport(config);
      std::lock_guard pl(pending->m);
      pending->result = std::move(started);
      pending->done = true;
      pending->cv.notify_all();
    });
  }
}

void McpManager::settle(McpInstance& inst) {
  if (!inst.pending) return;
  std::shared_ptr<PendingStart> pending = std::move(inst.pending);
  std::unique_lock pl(pending->m);
  pending->cv.wait(pl, [&] { return pending->done; });
  if (pending->result) {
    inst.transport = std::move(*pending->result);
    inst.state = McpState::Running;
    inst.failure.clear();
    return;
  }
  ++inst.crashes;
  inst.state = McpState::Failed;
  inst.failure = pending->result.error();
  report(fmt::format("MCP server '{}' did not start: {}", inst.name, inst.failure));
}

std::optional<McpManager::Status> McpManager::status(const std::string& name) {
  std::lock_guard l(m_);
  auto it = instances_.find(name);
  if (it == instances_.end()) return std::nullopt;
  return Status{it->second.state, it->second.failure, it->second.refused};
}

std::expected<McpInstance*, std::string> McpManager::instance(const std::string& name) {
  auto it = instances_.find(name);
  if (it == instances_.end()) return std::unexpected(fmt::format("unknown MCP server '{}'", name));
  return &it->second;
}

std::vector<std::string> McpManager::server_names() {
  std::lock_guard l(m_);
  std::vector<std::string> out;
  for (const auto& [name, inst] : instances_) out.push_back(name);
  return out;
}

std::vector<McpToolSpec> McpManager::list_tool_specs() {
  std::lock_guard l(m_);
  return list_locked();
}

std::vector<McpToolSpec> McpManager::list_locked() {
  std::vector<McpToolSpec> specs;
  size_t schema_bytes = 0;
  for (auto& [name, inst] : instances_) settle(inst);
  for (auto& [name, inst] : instances_) {
    // A server that failed is not started again for a listing (a call may
    // try it again): a server that never answers would hold every listing
    // for its handshake limit.
    if (inst.state == McpState::Failed) continue;
    auto t = inst.ensure_started();
    if (!t) continue;
    (*t)->take_tools_changed();
    RequestFate fate;
    auto listed = (*t)->send_request("tools/list", Json::object(), kRequestLimit, &fate);
    // A server that announced a change while answering is asked once more,
    // so the listing is the one after the change.
    if (listed && (*t)->take_tools_changed())
      listed = (*t)->send_request("tools/list", Json::object(), kRequestLimit, &fate);
    if (!listed) {
      // A server that went away or stopped answering is not left running.
      if ((fate.timed_out || fate.server_gone) && (*t)->is_stdio()) inst.fail(listed.error());
      // The user learns whose tools are missing, once per distinct failure.
      if (inst.listing_failure != listed.error()) {
        inst.listing_failure = listed.error();
        report(fmt::format("MCP server '{}' offers no tools: tools/list failed: {}", name, listed.error()));
      }
      continue;
    }
    inst.listing_failure.clear();
    if (!listed->is_object() || !(*listed)["tools"].is_array()) continue;
    auto& schemas = tool_schemas_[name];
    schemas.clear();
    inst.refused.clear();
    // A listing is the server's word: names are passed on once, schemas
    // only when they describe an object of arguments, and the count and
    // size are bounded so one server cannot swell every request.
    std::set<std::string> seen;
    size_t passed = 0;
    for (const auto& tool : (*listed)["tools"]) {
      if (!tool.is_object() || !tool.contains("name") || !tool["name"].is_string()) continue;
      std::string tool_name = tool["name"].get<std::string>();
      auto refuse = [&](std::string why) {
        if (inst.refused.size() < 64) inst.refused.push_back(fmt::format("{}: {}", tool_name, why));
      };
      bool printable = !tool_name.empty() && tool_name.size() <= 128;
      for (unsigned char c : tool_name) printable = printable && c >= 0x20 && c != 0x7f;
      if (!printable) {
        std::string shown = tool_name.substr(0, 40);
        for (auto& c : shown)
          if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
        if (inst.refused.size() < 64)
          inst.refused.push_back(fmt::format("{}: its name is empty, longer than 128 bytes or holds a control character",
                                             shown));
        continue;
      }
      if (!seen.insert(tool_name).second) {
        refuse("listed more than once; the first kept");
        continue;
      }
      auto s = tool.find("inputSchema");
      Json schema = s != tool.end() ? *s : Json{{"type", "object"}, {"properties", Json::object()}};
      if (!schema.is_object() || schema.value("type", Json()) != "object") {
        refuse("its inputSchema is not an object schema");
        continue;
      }
      if (passed >= kMaxToolsPerServer) {
        refuse(fmt::format("more than {} tools from one server", kMaxToolsPerServer));
        continue;
      }
      McpToolSpec spec;
      spec.server = name;
      spec.name = tool_name;
      auto d = tool.find("description");
      spec.description = d != tool.end() && d->is_string() ? d->get<std::string>() : "MCP tool";
      size_t bytes = protocol::dump(schema).size() + spec.description.size();
      if (schema_bytes + bytes > kMaxSchemaBytes) {
        refuse(fmt::format("the tools' schemas would pass {} KiB", kMaxSchemaBytes >> 10));
        continue;
      }
      schema_bytes += bytes;
      ++passed;
      spec.input_schema = std::move(schema);
      spec.trusted = inst.config.trusted;
      schemas[spec.name] = spec.input_schema;
      specs.push_back(std::move(spec));
    }
  }
  return specs;
}

std::expected<std::string, std::string> McpManager::call_tool(const std::string& server, const std::string& tool,
                                                               const Json& arguments, std::stop_token stop) {
  std::lock_guard l(m_);
  auto inst = instance(server);
  if (!inst) return std::unexpected(inst.error());
  McpInstance& in = **inst;
  if (auto ok = scope::decide(in.config, tool); !ok)
    return std::unexpected(fmt::format("MCP {}/{}: blocked \u2014 {}", server, tool, ok.error()));
  // Argument checks against the schema of the last listing, unless the
  // server said its tools changed since.
  if (in.transport && in.transport->take_tools_changed()) tool_schemas_.erase(server);
  if (auto s = tool_schemas_.find(server); s != tool_schemas_.end()) {
    if (auto schema = s->second.find(tool); schema != s->second.end()) {
      if (auto ok = validate::check(schema->second, arguments); !ok)
        return std::unexpected(fmt::format("MCP {}/{}: invalid call \u2014 {}", server, tool, ok.error()));
    }
  }
  uint64_t secs = timeout::resolve(in.config, tool);
  settle(in);
  auto t = in.ensure_started();
  if (!t) return std::unexpected(t.error());
  RequestFate fate;
  fate.stop = std::move(stop);
  Json params = with_progress_token(Json{{"arguments", arguments}, {"name", tool}}, fmt::format("vek-{}", ++calls_));
  auto reply = (*t)->send_request("tools/call", params, call_limit(secs), &fate);
  if (!reply) {
    if (fate.cancelled)
      return std::unexpected(fmt::format("MCP {}/{}: cancelled \u2014 the user interrupted the call", server, tool));
    // Only a call that ran out of time or lost its server marks the server
    // failed; an error reply is the tool's answer and leaves it running.
    if (fate.timed_out && (*t)->is_stdio()) {
      std::string e = reply.error();
      in.fail(e);
      std::string bound = secs == 0 ? fmt::format("{}s", kLongestCall.count()) : fmt::format("{}s", secs);
      return std::unexpected(fmt::format("MCP {}/{}: exceeded its {} bound and was killed ({})", server, tool, bound, e));
    }
    if (fate.server_gone && (*t)->is_stdio()) in.fail(reply.error());
    return std::unexpected(reply.error());
  }
  return format_tool_result(*reply);
}

std::expected<Json, std::string> McpManager::test_server(const std::string& name) {
  std::lock_guard l(m_);
  auto inst = instance(name);
  if (!inst) return std::unexpected(inst.error());
  settle(**inst);
  auto t = (*inst)->ensure_started();
  if (!t) return std::unexpected(t.error());
  return (*t)->send_request("tools/list", Json::object(), kRequestLimit);
}

std::expected<void, std::string> McpManager::restart(const std::string& name) {
  std::lock_guard l(m_);
  auto inst = instance(name);
  if (!inst) return std::unexpected(inst.error());
  settle(**inst);
  (*inst)->transport.reset();
  (*inst)->crashes = 0;
  (*inst)->state = McpState::NotStarted;
  (*inst)->failure.clear();
  tool_schemas_.erase(name);
  return {};
}

void McpManager::reconcile(ServerMap servers) {
  std::lock_guard l(m_);
  for (auto it = instances_.begin(); it != instances_.end();) {
    auto now = servers.find(it->first);
    if (now == servers.end() || !same_config(now->second, it->second.config)) {
      settle(it->second);
      tool_schemas_.erase(it->first);
      it = instances_.erase(it);  // drops the transport: the server is ended
    } else {
      ++it;
    }
  }
  for (auto& [name, config] : servers) {
    if (instances_.contains(name)) continue;
    McpInstance inst;
    inst.config = std::move(config);
    inst.name = name;
    instances_.emplace(name, std::move(inst));
  }
}

std::expected<RefreshReport, std::string> McpManager::refresh(const std::string& name) {
  std::vector<std::string> before;
  {
    std::lock_guard l(m_);
    if (auto s = tool_schemas_.find(name); s != tool_schemas_.end())
      for (const auto& [tool, schema] : s->second) before.push_back(tool);
    tool_schemas_.erase(name);
    // Asked for by the user: a server that failed is tried once more (its
    // failures still count towards the limit).
    if (auto it = instances_.find(name); it != instances_.end()) {
      settle(it->second);
      if (it->second.state == McpState::Failed && it->second.crashes < kMaxCrashes)
        it->second.state = McpState::NotStarted;
    }
  }
  reconcile(config::load_servers());
  std::vector<std::string> after;
  for (const auto& spec : list_tool_specs())
    if (spec.server == name) after.push_back(spec.name);
  if (after.empty()) {
    std::lock_guard l(m_);
    if (!instances_.contains(name)) return std::unexpected(fmt::format("unknown MCP server '{}'", name));
  }
  return RefreshReport::diff(before, after);
}

McpManager& manager() {
  static McpManager m = [] {
    auto loaded = config::load_servers_reporting();
    for (const auto& problem : loaded.problems) tool::mcp::post_notice(fmt::format("MCP: {}", problem));
    return McpManager(std::move(loaded.servers), [](std::string_view line) { tool::mcp::post_notice(line); });
  }();
  return m;
}

namespace {

class ManagerClient final : public tool::mcp::Client {
 public:
  std::vector<tool::mcp::McpToolSpec> list_tool_specs() override {
    std::vector<tool::mcp::McpToolSpec> out;
    for (auto& s : manager().list_tool_specs())
      out.push_back({std::move(s.server), std::move(s.name), std::move(s.description), std::move(s.input_schema),
                     s.trusted});
    return out;
  }
  std::expected<std::string, std::string> call_tool(const std::string& server, const std::string& tool,
                                                    const nlohmann::json& arguments) override {
    // The call runs on the tool call's thread, where the turn's stop token
    // is bound: Ctrl-C ends the wait.
    return manager().call_tool(server, tool, arguments, util::interrupt::bound());
  }
};

}  // namespace

void install_client() {
  tool::mcp::set_client(std::make_shared<ManagerClient>());
  manager().start_in_background();
}

}  // namespace vek::mcp
