/*
 * Turns a system prompt and a conversation into the JSON array of messages for a chat-completions
 * request. render_messages walks the conversation in order and tests each message for images to
 * send, then tool calls, then tool results, then plain text; the first match decides its shape.
 * One input message can therefore become several output messages, or none. The caller settles
 * beforehand, through leave_images_out, whether image blocks take part.
 */
#include "clients/chat_render.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "clients/json_read.hpp"
#include "clients/model_facts.hpp"
#include "http/framing.hpp"
#include "util/env.hpp"

namespace vek::clients {
namespace {

using nlohmann::json;
using provider::ApiMessage;
using provider::ContentBlock;

// Empty blocks are skipped before the separator is added, so "a", "", "b" gives "a\nb" with a
// single newline.
std::string joined_text(const ApiMessage& m) {
  std::string out;
  bool first = true;
  for (const auto& b : m.content) {
    const auto* t = b.as<ContentBlock::Text>();
    if (!t || t->text.empty()) continue;
    if (!first) out += '\n';
    out += t->text;
    first = false;
  }
  return out;
}

json text_part(std::string text) { return json{{"type", "text"}, {"text", std::move(text)}}; }

json image_part(std::string url, std::string detail) {
  return json{{"type", "image_url"}, {"image_url", json{{"url", std::move(url)}, {"detail", std::move(detail)}}}};
}

// The arguments travel as a string holding JSON, not as a nested object: the input {"p":"a"} is
// sent as "{\"p\":\"a\"}". The content key is present even when there is no text.
json tool_calls_message(const ApiMessage& m, std::string content) {
  json calls = json::array();
  for (const auto& b : m.content) {
    const auto* u = b.as<ContentBlock::ToolUse>();
    if (!u) continue;
    calls.push_back(json{{"id", u->id},
                         {"type", "function"},
                         {"function", json{{"name", u->name}, {"arguments", json_read::dump(u->input.get())}}}});
  }
  return json{{"role", "assistant"}, {"content", std::move(content)}, {"tool_calls", std::move(calls)}};
}

template <class T>
bool has_block(const ApiMessage& m) {
  for (const auto& b : m.content) {
    if (b.as<T>()) return true;
  }
  return false;
}

}  // namespace

namespace tool_results {

// Messages are appended to output in block order, and other kinds of block are passed over.
// render_messages relies on the return value to tell a message of results from plain text.
bool render(const std::vector<ContentBlock>& blocks, json& output) {
  bool any = false;
  for (const auto& b : blocks) {
    const auto* r = b.as<ContentBlock::ToolResult>();
    if (!r) continue;
    any = true;
    const char* status = r->is_error.value_or(false) ? "error" : "ok";
    std::string text = r->content;
    std::optional<json> follow_up;
    // The nesting is checked before parsing, so a result nested too deeply is not parsed at all.
    // It counts as discarded, like text that is not JSON, and is forwarded word for word.
    json value = util::json_nesting_fault(r->content) ? json(json::value_t::discarded)
                                                      : json::parse(r->content, nullptr, /*allow_exceptions=*/false);
    if (!value.is_discarded() && value.is_object()) {
      auto url = value.find("image_url");
      // Just inline data is lifted out into an image part; an object whose image_url is an
      // ordinary web address stays in the text unchanged.
      if (url != value.end() && url->is_string() && url->get_ref<const std::string&>().starts_with("data:")) {
        std::string image_url = url->get<std::string>();
        std::string detail = "high";
        if (auto d = value.find("detail"); d != value.end() && d->is_string()) detail = d->get<std::string>();
        // The URL was copied above because erasing invalidates the iterator. Without the erase the
        // tool text would repeat the whole encoded image: {"image_url":"data:...","path":"a.png"}
        // is left as {"path":"a.png"}.
        value.erase("image_url");
        text = json_read::dump(value);
        follow_up = json{{"role", "user"},
                         {"content", json::array({text_part("[image loaded \xE2\x80\x94 analyze the attached image]"),
                                                  image_part(std::move(image_url), std::move(detail))})}};
      }
    }
    output.push_back(json{{"role", "tool"},
                          {"tool_call_id", r->tool_use_id},
                          {"content", fmt::format("[status={}]\n{}", status, text)}});
    if (follow_up) output.push_back(std::move(*follow_up));
  }
  return any;
}

}  // namespace tool_results

json render_messages(std::string_view system, const std::vector<ApiMessage>& messages, bool leave_images_out) {
  json out = json::array();
  auto sys = http::trim_unicode(system);
  if (!sys.empty()) out.push_back(json{{"role", "system"}, {"content", std::string(sys)}});

  for (const auto& m : messages) {
    std::string text = joined_text(m);
    bool has_images = has_block<ContentBlock::Image>(m);
    bool has_calls = has_block<ContentBlock::ToolUse>(m);

    if (!leave_images_out && has_images) {
      // The message's calls and results go first, as they would without
      // the images: a host rejects results whose calls it never saw. The
      // pictures follow as a user message.
      bool text_sent = false;
      // When the message has calls, its text becomes the content of the calls message; text_sent
      // keeps it from being repeated beside the pictures.
      if (has_calls) {
        out.push_back(tool_calls_message(m, text));
        text_sent = true;
      } else {
        tool_results::render(m.content, out);
      }
      json parts = json::array();
      if (!text_sent && !text.empty()) parts.push_back(text_part(text));
      for (const auto& b : m.content) {
        if (const auto* img = b.as<ContentBlock::Image>()) {
          parts.push_back(image_part(fmt::format("data:{};base64,{}", img->source.media_type, img->source.data), "high"));
        }
      }
      // The role is "user" whatever the role of the source message, so pictures in an assistant
      // message also go out this way.
      out.push_back(json{{"role", "user"}, {"content", std::move(parts)}});
      continue;
    }
    if (has_calls) {
      out.push_back(tool_calls_message(m, std::move(text)));
      continue;
    }
    // Once a result was rendered, the text blocks of the same message are dropped.
    if (tool_results::render(m.content, out)) continue;
    // A message with nothing left to say adds no entry, for example one that held just an image
    // which is left out.
    if (!text.empty()) {
      out.push_back(json{{"role", m.role == "developer" ? std::string("system") : m.role}, {"content", std::move(text)}});
    }
  }
  return out;
}

// The result has the opposite sense of the parameter: true means leave images out. The setting is
// compared exactly, so "on" falls through to the catalog flag.
bool resolve_vision_decision(bool model_supports_images) {
  auto v = util::env::get("VEK_VISION_INPUT");
  if (v && *v == "On") return false;
  if (v && *v == "Off") return true;
  return !model_supports_images;
}

bool leave_images_out(std::string_view model, const std::vector<ApiMessage>& messages) {
  bool any = std::any_of(messages.begin(), messages.end(), [](const ApiMessage& m) { return has_block<ContentBlock::Image>(m); });
  return any && resolve_vision_decision(catalog_supports_images(model));
}

}  // namespace vek::clients
