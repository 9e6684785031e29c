/*
 * Turns the tools an MCP client lists into agent tools and forwards their calls to that client.
 * set_client puts the client in a process-wide slot, and a proxy reads the slot at call time
 * instead of holding the client, so replacing or clearing it also affects proxies already built.
 * The registrar at the end runs discovered_tools, which lists the specs, settles a distinct wire
 * name for each server and tool pair, and wraps every spec in a proxy. A separate mutex-guarded
 * store carries notices from post_notice to take_notices.
 */
#include "tool/mcp_proxy.hpp"

#include <exception>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "tool/wire_names.hpp"
#include "tool/registry.hpp"

namespace vek::tool::mcp {

namespace {

constexpr size_t kMaxNameBytes = 64;

struct ClientSlot {
  std::mutex m;
  std::shared_ptr<Client> client;
};

ClientSlot& slot() {
  static ClientSlot s;
  return s;
}

std::shared_ptr<Client> current_client() {
  // The lock covers only the copying of the pointer. The caller's copy keeps the client alive
  // through a blocking call even if set_client replaces it meanwhile.
  std::lock_guard l(slot().m);
  return slot().client;
}

// FNV-1a over both names with a separator byte that a name cannot start, so
// ("a", "bc") and ("ab", "c") hash apart.
uint32_t name_hash(std::string_view server, std::string_view tool) {
  uint64_t h = 14695981039346656037ull;
  auto mix = [&](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ull;
    }
  };
  mix(server);
  h ^= 0xff;
  h *= 1099511628211ull;
  mix(tool);
  // Folds the high half into the low one, so the 32 bits kept draw on all 64.
  return static_cast<uint32_t>(h ^ (h >> 32));
}

class McpProxyTool : public Tool {
 public:
  McpProxyTool(std::string name, McpToolSpec spec) : name_(std::move(name)), spec_(std::move(spec)) {}
  std::string name() const override { return name_; }
  const McpToolSpec& spec() const { return spec_; }
  std::string description() const override { return spec_.description; }
  nlohmann::json input_schema() const override { return spec_.input_schema; }
  ToolOutput call(nlohmann::json input, const std::filesystem::path&) const override {
    auto client = current_client();
    if (!client) return ToolOutput::error(fmt::format(fmt::runtime(kUnavailable), name_));
    try {
      auto answer = client->call_tool(spec_.server, spec_.tool, input);
      // An error the client returns is passed on unchanged; only exceptions get the "MCP task
      // failed" prefix, and none leaves this method.
      if (!answer) return ToolOutput::error(std::move(answer.error()));
      return ToolOutput::ok(std::move(*answer));
    } catch (const std::exception& e) {
      return ToolOutput::error(fmt::format("MCP task failed: {}", e.what()));
    } catch (...) {
      return ToolOutput::error("MCP task failed: unknown failure");
    }
  }

 private:
  std::string name_;
  McpToolSpec spec_;
};

}  // namespace

namespace {

struct Notices {
  std::mutex m;
  std::vector<std::string> lines;
};

Notices& notices() {
  static Notices n;
  return n;
}

}  // namespace

void post_notice(std::string_view line) {
  std::string shown;
  shown.reserve(line.size());
  for (char c : line) {
    auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass unchanged, which keeps UTF-8 text intact. Compared as a signed char
    // they would be negative and count as below 0x20.
    shown += u < 0x20 || u == 0x7f ? '?' : c;
  }
  auto& n = notices();
  std::lock_guard l(n.m);
  // With 64 lines waiting, the new line is dropped and the older ones stay.
  if (n.lines.size() < 64) n.lines.push_back(std::move(shown));
}

std::vector<std::string> take_notices() {
  auto& n = notices();
  std::lock_guard l(n.m);
  // Empties the store under the same lock that reads it, so a notice is handed out once.
  return std::exchange(n.lines, {});
}

std::optional<Origin> origin_of(const Tool& tool) {
  const auto* proxy = dynamic_cast<const McpProxyTool*>(&tool);
  if (!proxy) return std::nullopt;
  return Origin{proxy->spec().server, proxy->spec().tool, proxy->spec().trusted};
}

void set_client(std::shared_ptr<Client> client) {
  std::lock_guard l(slot().m);
  slot().client = std::move(client);
}

std::string hashed_tool_name(std::string_view server, std::string_view tool) {
  std::string suffix = fmt::format("_{:08x}", name_hash(server, tool));
  std::string base = tool::wire_names::sanitize(fmt::format("mcp__{}__{}", server, tool));
  // The suffix takes 9 bytes, which leaves 55 for the base: a 65-byte plain name is cut to 55 and
  // comes out at exactly 64.
  if (base.size() > kMaxNameBytes - suffix.size()) base.resize(kMaxNameBytes - suffix.size());
  return base + suffix;
}

std::string tool_name(std::string_view server, std::string_view tool) {
  std::string plain = fmt::format("mcp__{}__{}", server, tool);
  if (tool::wire_names::valid(plain)) return plain;
  return hashed_tool_name(server, tool);
}

std::vector<ToolPtr> discovered_tools(std::vector<McpToolSpec> specs) {
  // A name already given to another (server, tool) pair, as "mcp__a__b__c"
  // is for ("a", "b__c") and ("a__b", "c"), takes the hashed form. The same
  // pair listed twice keeps one name: it is one tool.
  std::map<std::string, std::pair<std::string, std::string>, std::less<>> owners;
  std::vector<ToolPtr> out;
  out.reserve(specs.size());
  for (auto& spec : specs) {
    std::string name = tool_name(spec.server, spec.tool);
    auto it = owners.find(name);
    if (it != owners.end() && it->second != std::pair(spec.server, spec.tool))
      name = hashed_tool_name(spec.server, spec.tool);
    // Must run before the moves below empty the name and spec. emplace leaves an existing entry
    // alone, so the first pair to take a name stays its owner.
    owners.emplace(name, std::pair(spec.server, spec.tool));
    out.push_back(std::make_unique<McpProxyTool>(std::move(name), std::move(spec)));
  }
  return out;
}

std::vector<ToolPtr> discovered_tools() {
  auto client = current_client();
  if (!client) return {};
  try {
    return discovered_tools(client->list_tool_specs());
  } catch (...) {
    // Listing never fails a registry: the servers' tools are left out.
    return {};
  }
}

namespace {

ContributorRegistrar mcp_contributor([] { return discovered_tools(); });

}  // namespace

}  // namespace vek::tool::mcp
