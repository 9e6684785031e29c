// Fuzz target for reading tool calls out of model output.
//
// The extractor must never crash or hang on arbitrary text, every call it
// returns has a name and arguments that are JSON text, and the calls written
// for the response read back as a JSON array of the same length.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "server/front/tool_calls.h"
#include "server/json/json.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "tool_calls_fuzz: %s\n  %s\n", what, detail.c_str());
  std::abort();
}

void check_calls(const std::vector<vnxp::ToolCall>& calls) {
  for (const vnxp::ToolCall& c : calls) {
    if (c.name.empty()) fail("call without a name", c.id);
    try {
      vnxp::json::parse(c.arguments);
    } catch (const std::exception& e) {
      fail("arguments are not JSON text", c.arguments + " (" + e.what() + ")");
    }
  }
  std::string written = vnxp::message_tool_calls_json(calls);
  try {
    vnxp::json::Value v = vnxp::json::parse(written);
    if (v.kind != vnxp::json::Kind::Array || v.size() != calls.size())
      fail("written calls read back with another count", written);
  } catch (const std::exception& e) {
    fail("written calls are not JSON text", written + " (" + e.what() + ")");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);

  std::vector<vnxp::ToolCall> calls = vnxp::extract_tool_calls(text);
  check_calls(calls);

  for (const char* choice : {"auto", "required", "none"}) {
    vnxp::ToolChoiceResult r = vnxp::enforce_tool_choice(calls, choice, "");
    if (r.calls.size() > calls.size()) fail("tool choice added calls", choice);
  }
  if (!calls.empty()) {
    vnxp::ToolChoiceResult r = vnxp::enforce_tool_choice(calls, "required", calls.front().name);
    if (r.violated || r.calls.empty()) fail("forced tool that was called counts as violated", calls.front().name);
  }

  std::string stripped = vnxp::strip_tool_call_blocks(text);
  if (stripped.size() > text.size()) fail("stripping made the text longer", stripped);

  // Input that is JSON goes through the prompt side as well: tool
  // definitions written the template way, and the tools block.
  try {
    vnxp::json::Value v = vnxp::json::parse(text);
    vnxp::template_json(v);
    vnxp::json::Value tools = v;
    if (v.kind != vnxp::json::Kind::Array) {
      tools = vnxp::json::Value::make_array();
      tools.push(v);
    }
    vnxp::tools_header(v["messages"], tools, "auto", "");
    vnxp::tools_header(tools, tools, "required", "f");
  } catch (const std::exception&) {
  }
  return 0;
}
