#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "provider/message.hpp"
#include "provider/request_controls.hpp"
#include "tool/tool.hpp"

// Hosted model APIs accept only tool names matching ^[a-zA-Z0-9_-]{1,64}$,
// while some of our tools carry dotted names ("computer.click"). Requests
// carry a valid stand-in for such names, and calls that come back under the
// stand-in are mapped to the tool's own name before anything runs them.
namespace vek::tool::wire_names {

// True for a name the APIs accept as it is.
bool valid(std::string_view name);
// Every byte outside [a-zA-Z0-9_-] becomes "_", cut to 64 bytes; "_" for
// the empty name.
std::string sanitize(std::string_view name);

// The stand-ins of one tool list. Built from every tool name the engine
// knows, in a fixed order, so the same name maps the same way in every
// request of a conversation. Two names that would share a stand-in are told
// apart by a numeric suffix.
class NameMap {
 public:
  explicit NameMap(std::vector<std::string> names);
  // The map of an engine's tools, in their order.
  static NameMap of_tools(const std::vector<tool::ToolPtr>& tools);

  // The name to send: the stand-in of a known name, the name itself when
  // valid, else its sanitized form.
  std::string to_wire(std::string_view name) const;
  // The tool's own name for a name the model used: a known own name stays,
  // a stand-in becomes its own name, anything else is left as it is.
  std::string from_wire(std::string_view name) const;
  // True when no known name needs a stand-in.
  bool identity() const { return mapped_.empty(); }

  // A copy of the list with stand-in names.
  std::vector<provider::ToolDef> tools(const std::vector<provider::ToolDef>& defs) const;
  // The same, but nothing when the map is the identity or every name in
  // the list goes out as it is (send the original then): a copy of the
  // list copies every schema.
  std::optional<std::vector<provider::ToolDef>> renamed_tools(const std::vector<provider::ToolDef>& defs) const;
  // The conversation with stand-ins in its tool-call blocks; nothing when no
  // block needs one (send the original then).
  std::optional<std::vector<provider::ApiMessage>> messages(const std::vector<provider::ApiMessage>& messages) const;
  // A named tool choice under its stand-in.
  provider::ToolChoice choice(provider::ToolChoice choice) const;

 private:
  std::vector<std::string> own_;
  // (own name, stand-in) for names that are not valid as they are.
  std::vector<std::pair<std::string, std::string>> mapped_;
};

}  // namespace vek::tool::wire_names
