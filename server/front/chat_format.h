// Chat formats: the turn markers of a model, derived once from its chat
// template, and the prompt assembled from them.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/json/json.h"
#include "server/tokenizer/tokenizer.h"

namespace vnxp {

struct ChatTemplate;

// What a model with a vision tower reads as one image in its prompt: the
// image-pad text between the vision-start and vision-end texts (the pad is
// grown to the image's token count later). Empty for a model without one.
struct ImageMarkers {
  std::string start, pad, end;
  bool empty() const { return pad.empty(); }
};

struct ChatFormat {
  std::string bos_prefix;
  std::string user_open = "<|im_start|>user\n";
  std::string user_close = "<|im_end|>\n";
  std::string system_open = "<|im_start|>system\n";
  std::string system_close = "<|im_end|>\n";
  std::string assistant_open = "<|im_start|>assistant\n";
  std::string assistant_close = "<|im_end|>\n";
  // The model's own chat template; when set, prompts are rendered from it
  // and the turn markers above serve only folders without a template.
  std::shared_ptr<const ChatTemplate> chat_template = nullptr;
  ImageMarkers image_markers;
};

inline constexpr const char* kDefaultGenerationPrompt = "<|im_start|>assistant\n<think>\n";

// A prompt with the byte ranges whose text came from the request (message
// texts, tool definitions and calls). The tokenizer recognises special tokens
// only outside those ranges (Tokenizer::encode with `untrusted`).
struct PromptText {
  std::string text;
  std::vector<ByteRange> untrusted;

  void fixed(std::string_view s) { text += s; }
  void content(std::string_view s) {
    if (s.empty()) return;
    untrusted.push_back({text.size(), text.size() + s.size()});
    text += s;
  }
  void append(const PromptText& other) {
    for (const ByteRange& r : other.untrusted) untrusted.push_back({r.begin + text.size(), r.end + text.size()});
    text += other.text;
  }
};

std::string load_chat_template_src(const std::string& model_dir);
std::string load_generation_prompt(const std::string& model_dir);
std::string extract_generation_prompt(const std::string& template_src);

ChatFormat derive_chat_format(const std::string& generation_prompt, const std::string& eos_token,
                              const std::string& template_src, const std::string& bos_token);
void apply_header_family(ChatFormat& f, const std::string& generation_prompt, const std::string& eos_token,
                         const std::string& template_src = {});
void apply_inst_family(ChatFormat& f, const std::string& eos_token);
void apply_plain_role_family(ChatFormat& f, const std::string& eos_token);
bool template_emits_leading_bos(const std::string& template_src);
bool split_header(const std::string& generation_prompt, std::string& open, std::string& close);
// The generation prompt rule by family, applied after derive_chat_format.
std::string family_generation_prompt(const std::string& generation_prompt, const std::string& template_src);

// The request's messages as a prompt is rendered from them: a content given
// as an array of parts without an image becomes the text of its text parts
// (parts of other types dropped), and the "developer" role is the system
// role.
json::Value template_messages(const json::Value& messages);

// A content given as a list of parts, as a prompt takes it: the "text"
// parts' texts joined without separator, and each "image_url" part the
// image markers (the server's own text, outside the ranges that came from
// the request, so only these can become image positions). Other parts are
// dropped.
PromptText content_with_images(const json::Value& content, const ImageMarkers& markers);

// The text of a message's "content": the string itself, or the text parts of
// an array of content parts joined without separator; empty otherwise.
std::string content_text(const json::Value& content);

std::string apply_chat_template(const json::Value& messages, const json::Value& tools,
                                const std::string& generation_prompt, const std::string& tool_choice,
                                const std::string& forced_tool, const ChatFormat& format);
// The same prompt with the request's texts marked as untrusted.
PromptText render_chat_prompt(const json::Value& messages, const json::Value& tools,
                              const std::string& generation_prompt, const std::string& tool_choice,
                              const std::string& forced_tool, const ChatFormat& format);

std::string render_basic_message(const json::Value& message, const ChatFormat& format);
std::string render_assistant_message(const json::Value& message, const ChatFormat& format);
std::string render_tool_group(const json::Value& messages, std::size_t& index);

bool wants_no_think(const json::Value& body, const std::string& last_user_text);
std::string no_think_generation_prompt(const std::string& generation_prompt);
// The same for a model whose template writes its own closed reasoning section
// when thinking is switched off (as Qwen3's does after its generation prompt):
// that section is appended when the generation prompt does not open one.
std::string no_think_generation_prompt(const std::string& generation_prompt, const std::string& template_src);
std::string strip_no_think_tag(std::string text);
std::string strip_thinking(std::string text);

// The generation prompt without the reasoning block it leaves open (and the
// line breaks after that tag); unchanged when it leaves none open. For a
// model whose vocabulary has no think tokens (vocabulary_has_think):
// otherwise all it writes would count as reasoning and nothing would show.
std::string without_open_think(const std::string& generation_prompt);

// A whole answer's text divided as the streamed answer divides it: the
// reasoning block (open from the start when the prompt left it open, else
// one the text begins with) and the content after it. A block that never
// closes is all reasoning, except for a tool call written inside it, which
// starts the content.
struct ReasoningSplit {
  std::string reasoning;
  std::string content;
};
ReasoningSplit split_reasoning(const std::string& text, bool starts_in_think);

}  // namespace vnxp
