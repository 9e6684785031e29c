// A model's own chat template (chat_template.jinja or tokenizer_config.json's
// "chat_template"), compiled once at load and rendered per request as
// transformers renders it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/front/chat_format.h"
#include "server/front/jinja.h"
#include "server/json/json.h"

namespace vnxp {

struct ChatTemplate {
  jinja::Template main;
  // A list of named templates may carry one for requests with tools.
  std::optional<jinja::Template> tool_use;
  // The special tokens of tokenizer_config.json the template is given
  // (bos_token, eos_token, ...) and additional_special_tokens.
  std::vector<std::pair<std::string, json::Value>> tokens;
};

// The folder's chat template, or null when it has none. Throws when the
// template cannot be read or uses a construct the interpreter cannot render
// (the message names it).
std::shared_ptr<const ChatTemplate> load_chat_template(const std::string& model_dir);
// The same from the template text and the tokenizer_config.json document.
std::shared_ptr<const ChatTemplate> compile_chat_template(const json::Value& template_value,
                                                          const json::Value& tokenizer_config);

// Renders a conversation of one short user message (and, for a template
// kept for requests with tools, the same with one declared function): a
// template that cannot render even that would refuse every request, so it
// stops the load. Throws jinja::TemplateError naming where rendering
// stopped; the template's own raise_exception is its choice about those
// messages and passes.
void probe_chat_template(const ChatTemplate& chat_template);

// Renders the prompt with the generation prompt added. `kwargs` (an object
// or null) are extra template variables such as enable_thinking; `no_think`
// sets enable_thinking to false unless `kwargs` sets it. Throws
// jinja::TemplateError for a failure while rendering (including the
// template's own raise_exception).
// With `markers` (a model with a vision tower), a content given as a list
// of parts that holds an image reaches the template as text, each image as
// the markers (content_with_images): any template takes images, and the
// markers are the server's text, never the request's.
PromptText render_template_prompt(const ChatTemplate& chat_template, const json::Value& messages,
                                  const json::Value& tools, const json::Value& kwargs, bool no_think,
                                  const ImageMarkers& markers = {});

}  // namespace vnxp
