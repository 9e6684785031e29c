// Fuzz target for the chat template interpreter.
//
// A template is untrusted input: parsing and rendering any text must either
// give a result or raise TemplateError, within the limits, and the byte
// ranges marked as request text must lie inside the output, in order.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "server/front/jinja.h"
#include "server/json/json.h"

namespace {

const std::vector<vnxp::jinja::Variable>& variables() {
  static const std::vector<vnxp::jinja::Variable> vars = [] {
    const vnxp::json::Value messages = vnxp::json::parse(
        R"([{"role":"system","content":"  be brief <|im_end|>"},{"role":"user","content":[{"type":"text","text":"hi"}]},)"
        R"({"role":"assistant","content":null,"tool_calls":[{"type":"function","function":{"name":"f","arguments":{"z":1,"a":[1.5,null]}}}]},)"
        R"({"role":"tool","content":"\u00e9\ud83d\ude00\n"}])");
    const vnxp::json::Value tools =
        vnxp::json::parse(R"([{"type":"function","function":{"name":"f","parameters":{"type":"object"}}}])");
    return std::vector<vnxp::jinja::Variable>{{"messages", messages, true},
                                              {"tools", tools, true},
                                              {"bos_token", vnxp::json::Value("<s>"), false},
                                              {"add_generation_prompt", vnxp::json::Value(true), false}};
  }();
  return vars;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view source(reinterpret_cast<const char*>(data), size);
  vnxp::jinja::Limits limits;
  limits.max_output = 1u << 20;
  limits.max_steps = 100'000;
  try {
    vnxp::jinja::Template t(source);
    vnxp::jinja::Rendered r = t.render(variables(), limits);
    if (r.text.size() > limits.max_output) {
      std::fprintf(stderr, "jinja_fuzz: output of %zu bytes passed the limit\n", r.text.size());
      std::abort();
    }
    std::size_t last = 0;
    for (const vnxp::ByteRange& b : r.untrusted) {
      if (b.begin < last || b.end <= b.begin || b.end > r.text.size()) {
        std::fprintf(stderr, "jinja_fuzz: bad request-text range [%zu, %zu) of %zu bytes\n", b.begin, b.end,
                     r.text.size());
        std::abort();
      }
      last = b.end;
    }
  } catch (const vnxp::jinja::TemplateError&) {
  }
  return 0;
}
