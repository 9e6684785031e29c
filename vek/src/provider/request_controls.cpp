/*
 * Holds the process-wide tool choice and output format and turns them into the JSON that the APIs
 * expect. Each value has its own lock, and get() and set() copy or replace it whole. On top of the
 * tool choice lies an override per thread, which for_request() looks at first. The parse functions
 * return a value or a message and store nothing; a caller passes the result to set().
 */
#include "provider/request_controls.hpp"

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "provider/text_util.hpp"

namespace vek::provider {

using nlohmann::json;

JsonValue ToolChoice::openai_value() const {
  switch (kind) {
    case Kind::None: return json("none");
    case Kind::Auto: return json("auto");
    case Kind::Required: return json("required");
    case Kind::Named: return json{{"type", "function"}, {"function", {{"name", name}}}};
  }
  return json("auto");
}

// Same four cases as openai_value(), but each is an object here, and "required" is spelled "any".
JsonValue ToolChoice::anthropic_value() const {
  switch (kind) {
    case Kind::None: return json{{"type", "none"}};
    case Kind::Auto: return json{{"type", "auto"}};
    case Kind::Required: return json{{"type", "any"}};
    case Kind::Named: return json{{"type", "tool"}, {"name", name}};
  }
  return json{{"type", "auto"}};
}

std::optional<JsonValue> OutputFormat::openai_response_format() const {
  switch (kind) {
    case Kind::Text: return std::nullopt;
    case Kind::Json: return JsonValue(nlohmann::json{{"type", "json_object"}});
    case Kind::Schema:
      return JsonValue(nlohmann::json{{"type", "json_schema"},
                            {"json_schema", {{"name", "response"}, {"strict", true}, {"schema", schema.get()}}}});
  }
  return std::nullopt;
}

namespace {

std::shared_mutex g_choice_m;
ToolChoice g_choice;
std::shared_mutex g_format_m;
OutputFormat g_format;

// Needs no lock, as each thread sees its own copy.
thread_local std::optional<ToolChoice> t_override;

}  // namespace

namespace tool_choice {

ToolChoice get() {
  std::shared_lock l(g_choice_m);
  return g_choice;
}

void set(ToolChoice choice) {
  std::unique_lock l(g_choice_m);
  g_choice = std::move(choice);
}

// The fixed words are tested before the tool name, so a tool called "auto" cannot be chosen by
// text. Case counts: "Auto" is taken as a tool's name.
std::expected<ToolChoice, std::string> parse(std::string_view text) {
  auto fail = [&] {
    return std::unexpected(fmt::format("tool choice must be none|auto|required|<tool-name>, got {}", text));
  };
  if (text.empty()) return fail();
  if (text == "none") return ToolChoice::none();
  if (text == "auto") return ToolChoice::auto_choice();
  if (text == "required" || text == "any") return ToolChoice::required();
  // A slash command or an option-like word is a typing mistake, never a
  // tool's name.
  if (text.starts_with('/') || text.starts_with('-')) return fail();
  return ToolChoice::named(std::string(text));
}

// When an outer override is active on this thread it is kept in previous_, so overrides can nest.
RequestOverride::RequestOverride(ToolChoice choice) {
  if (get().kind != ToolChoice::Kind::Auto) return;
  previous_ = std::move(t_override);
  t_override = std::move(choice);
  active_ = true;
}

// Must run on the constructing thread, and nested objects must end in reverse order. An inactive
// object touches nothing; otherwise its empty previous_ would wipe an outer override.
RequestOverride::~RequestOverride() {
  if (active_) t_override = std::move(previous_);
}

ToolChoice for_request() {
  if (t_override) return *t_override;
  return get();
}

}  // namespace tool_choice

namespace output_format {

OutputFormat get() {
  std::shared_lock l(g_format_m);
  return g_format;
}

void set(OutputFormat format) {
  std::unique_lock l(g_format_m);
  g_format = std::move(format);
}

std::expected<OutputFormat, std::string> parse(std::string_view input) {
  std::string_view t = text::trim(input);
  if (t == "text") return OutputFormat::text();
  if (t == "json" || t == "json_object") return OutputFormat::json();
  if (t.starts_with("schema")) {
    // Skips the six letters of "schema"; no blank is needed before the JSON. With nothing after
    // the word, control falls through to the general message.
    std::string_view rest = text::trim(t.substr(6));
    if (!rest.empty()) {
      try {
        return OutputFormat::with_schema(JsonValue(json::parse(rest)));
      } catch (const json::exception& e) {
        return std::unexpected(fmt::format("schema must be valid JSON: {}", e.what()));
      }
    }
  }
  return std::unexpected(fmt::format("output format must be text|json|schema <json>, got {}", t));
}

}  // namespace output_format
}  // namespace vek::provider
