#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "tool/tool.hpp"

// The `quadrel_pane` tool: starts a provider in one pane of the Quadrel
// workspace through the orchestrator socket server.
namespace vek::tool::quadrel {

// What the orchestrator server offers the pane tool. The server installs
// itself while it runs.
class PaneSink {
 public:
  virtual ~PaneSink() = default;
  // Whether the server still runs.
  virtual bool running() const = 0;
  // Writes one command line to every connected client; the number of
  // clients that took it.
  virtual size_t broadcast(const std::string& line) = 0;
};

void set_pane_sink(std::shared_ptr<PaneSink> sink);

// A fresh command id, "orch-<nanoseconds since the Unix epoch>". Ids of one
// process always grow, even when the clock reads the same or goes back.
std::string next_command_id();

// Checks the pane and provider names and sends the start command to the
// connected clients. A command no client took is an error, not "queued".
ToolOutput dispatch_pane_start(PaneSink& sink, std::string_view target, std::string_view provider);

}  // namespace vek::tool::quadrel
