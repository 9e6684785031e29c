/*
 * Turns a model folder's template into one or two compiled programs plus the special tokens they
 * are given, and renders prompts from them. load_chat_template reads the files and passes the
 * template and the configuration to compile_chat_template, whose result is shared as const, so
 * requests render from it without changing it. render_template_prompt rewrites contents that hold
 * images, gathers the variables and runs the chosen program, keeping track of which bytes of the
 * prompt came from the request. probe_chat_template is a trial run of that same path, so it needs
 * a compiled template.
 */
#include "server/front/chat_template.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vnxp {

namespace {

// Chat templates are a few kilobytes; anything far larger is not one. A
// tokenizer_config.json lists every added token and can run to megabytes.
constexpr std::size_t kMaxTemplateBytes = 1u << 20;
constexpr std::size_t kMaxConfigBytes = 64u << 20;

// Reads a regular file of at most `limit` bytes; false when it does not exist.
bool read_bounded(const std::string& path, std::size_t limit, std::string& out) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the regular-file check
  // below then turns it down.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // Only ENOENT counts as absent. A file that is there but cannot be opened, for lack of
    // permission say, throws, so it is not mistaken for a model without one.
    if (errno == ENOENT) return false;
    throw std::runtime_error(path + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw std::runtime_error(path + " is not a regular file");
  }
  if (static_cast<std::size_t>(st.st_size) > limit) {
    ::close(fd);
    throw std::runtime_error(path + " is larger than " + std::to_string(limit >> 20) + " MiB");
  }
  out.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The size checked above was that of the moment of fstat. A file that grows while it is read
    // is stopped here, at most one buffer (64 KiB) past the limit.
    if (out.size() > limit) break;
  }
  ::close(fd);
  if (out.size() > limit) throw std::runtime_error(path + " is larger than " + std::to_string(limit >> 20) + " MiB");
  return true;
}

jinja::Template compile(const std::string& source, const std::string& what) {
  try {
    return jinja::Template(source);
  } catch (const jinja::TemplateError& e) {
    // "template uses ..." / "template: ..." become "chat template uses ...".
    std::string message = e.what();
    // Drops the 8 letters of "template" so that `what` fits in between: with ` "default"`,
    // "template uses x" becomes `chat template "default" uses x`.
    if (message.starts_with("template")) message.erase(0, 8);
    else message = ": " + message;
    throw jinja::TemplateError("chat template" + what + message);
  }
}

// The first entry with this name and a string template wins; malformed entries are passed over.
// The result points into `list`, so it is valid only while the list lives and is unchanged.
const json::Value* named_template(const json::Value& list, const char* name) {
  for (const json::Value& t : list.array)
    if (t["name"].kind == json::Kind::String && t["name"].string == name && t["template"].kind == json::Kind::String)
      return &t["template"];
  return nullptr;
}

}  // namespace

std::shared_ptr<const ChatTemplate> compile_chat_template(const json::Value& template_value,
                                                          const json::Value& tokenizer_config) {
  std::shared_ptr<ChatTemplate> out;
  if (template_value.kind == json::Kind::String) {
    // An empty string means no template, just as a null value does; callers must be ready for a
    // null pointer.
    if (template_value.string.empty()) return nullptr;
    out = std::make_shared<ChatTemplate>(ChatTemplate{compile(template_value.string, ""), std::nullopt, {}});
  } else if (template_value.kind == json::Kind::Array) {
    const json::Value* main = named_template(template_value, "default");
    const json::Value* tools = named_template(template_value, "tool_use");
    // "default" is required because it becomes `main`, which requests without tools always use.
    // "tool_use" may be missing, and templates under other names are ignored.
    if (!main) throw jinja::TemplateError("chat template: the list of named templates has no \"default\" template");
    out = std::make_shared<ChatTemplate>(ChatTemplate{compile(main->string, " \"default\""), std::nullopt, {}});
    if (tools) out->tool_use = compile(tools->string, " \"tool_use\"");
  } else if (template_value.kind == json::Kind::Null) {
    return nullptr;
  } else {
    throw jinja::TemplateError("chat template: \"chat_template\" is neither a string nor a list of named templates");
  }
  for (const char* key : {"bos_token", "eos_token", "unk_token", "sep_token", "pad_token", "cls_token", "mask_token"}) {
    const json::Value& v = tokenizer_config[key];
    // A token is written either as a plain string or as an object with its text in "content": both
    // "<s>" and {"content":"<s>"} give the variable the value "<s>". A token in neither form is
    // left out of the variables.
    if (v.kind == json::Kind::String) out->tokens.emplace_back(key, v);
    else if (v["content"].kind == json::Kind::String) out->tokens.emplace_back(key, v["content"]);
  }
  const json::Value& extra = tokenizer_config["additional_special_tokens"];
  if (extra.kind == json::Kind::Array) {
    json::Value list = json::Value::make_array();
    for (const json::Value& t : extra.array) {
      if (t.kind == json::Kind::String) list.push(t);
      else if (t["content"].kind == json::Kind::String) list.push(t["content"]);
    }
    // An array gives the variable even when no entry was usable, and the template then sees an
    // empty list; without an array the variable is not defined at all.
    out->tokens.emplace_back("additional_special_tokens", std::move(list));
  }
  return out;
}

std::shared_ptr<const ChatTemplate> load_chat_template(const std::string& model_dir) {
  json::Value config;
  std::string config_text;
  if (read_bounded(model_dir + "/tokenizer_config.json", kMaxConfigBytes, config_text)) {
    try {
      config = json::parse(config_text);
    } catch (const std::exception& e) {
      throw std::runtime_error(model_dir + "/tokenizer_config.json: " + e.what());
    }
  }
  std::string source;
  // The separate file takes precedence over the "chat_template" member of the configuration, and
  // an empty file falls through to that member. The configuration is passed on in both cases,
  // since the special tokens come from it.
  if (read_bounded(model_dir + "/chat_template.jinja", kMaxTemplateBytes, source) && !source.empty())
    return compile_chat_template(json::Value(source), config);
  return compile_chat_template(config["chat_template"], config);
}

void probe_chat_template(const ChatTemplate& chat_template) {
  const json::Value messages = json::parse(R"([{"role":"user","content":"Hello"}])");
  const json::Value tools = json::parse(
      R"([{"type":"function","function":{"name":"get_time","description":"The time now",)"
      R"("parameters":{"type":"object","properties":{}}}}])");
  for (const json::Value* given : {&json::kNull, &tools}) {
    // Without a tool_use program the second pass would run `main` again, so only templates that
    // carry one are tried with tools.
    if (given == &tools && !chat_template.tool_use) break;
    try {
      // TemplateRaised is caught ahead of the general TemplateError; in the other order the
      // template's own refusal would be reported as a failure to render.
      render_template_prompt(chat_template, messages, *given, json::kNull, false);
    } catch (const jinja::TemplateRaised&) {
    } catch (const jinja::TemplateError& e) {
      std::string where;
      if (e.line > 0) where = " (at line " + std::to_string(e.line) + ", in the " + e.statement + " statement)";
      jinja::TemplateError out(std::string("chat template cannot render a conversation of one user message: ") +
                               e.what() + where);
      // The rethrown error is a new object, so the position has to be copied over for callers that
      // read the fields and not the message.
      out.line = e.line;
      out.statement = e.statement;
      throw out;
    }
  }
}

namespace {

bool has_image_part(const json::Value& content) {
  for (const json::Value& part : content.array)
    if (part["type"].kind == json::Kind::String && part["type"].string == "image_url") return true;
  return false;
}

}  // namespace

PromptText render_template_prompt(const ChatTemplate& chat_template, const json::Value& messages,
                                  const json::Value& tools, const json::Value& kwargs, bool no_think,
                                  const ImageMarkers& markers) {
  // Contents with images become text with the markers; for each, the byte
  // ranges of that text which came from the request.
  json::Value sent = messages;
  std::vector<std::pair<std::size_t, std::vector<ByteRange>>> rebuilt;
  // Without markers, lists of parts reach the template as they came. With them, only messages that
  // hold an image are rewritten, and a list of text parts alone stays a list.
  if (!markers.empty() && sent.kind == json::Kind::Array) {
    for (std::size_t i = 0; i < sent.array.size(); ++i) {
      json::Value& m = sent.array[i];
      if (m.kind != json::Kind::Object || m["content"].kind != json::Kind::Array || !has_image_part(m["content"]))
        continue;
      PromptText text = content_with_images(m["content"], markers);
      m.set("content", json::Value(std::move(text.text)));
      // The message is remembered by index, as its final address is not known until `vars` is
      // complete. This relies on template_messages keeping each message at its index.
      rebuilt.emplace_back(i, std::move(text.untrusted));
    }
  }
  // Like transformers: a tools list, even an empty one, is given as it is.
  const bool has_tools = tools.kind == json::Kind::Array;
  const jinja::Template& program = has_tools && chat_template.tool_use ? *chat_template.tool_use : chat_template.main;
  std::vector<jinja::Variable> vars;
  // The last member tells whether the value comes from the request: true for kwargs, messages and
  // tools, false for what is supplied here.
  for (const auto& [name, value] : chat_template.tokens) vars.push_back({name, value, false});
  bool thinking_given = false;
  if (kwargs.kind == json::Kind::Object) {
    for (const std::string& key : kwargs.order) {
      // These four names are filled in below, so a request cannot replace them through kwargs.
      if (key == "messages" || key == "tools" || key == "documents" || key == "add_generation_prompt") continue;
      auto it = kwargs.object.find(key);
      if (it == kwargs.object.end()) continue;
      // The key alone counts, whatever its value: {"enable_thinking":true} together with
      // `no_think` leaves thinking on.
      thinking_given = thinking_given || key == "enable_thinking";
      vars.push_back({key, it->second, true});
    }
  }
  if (no_think && !thinking_given) vars.push_back({"enable_thinking", json::Value(false), false});
  // An index and not a reference, because the push_back calls that follow may move the elements of
  // `vars`.
  const std::size_t messages_at = vars.size();
  vars.push_back({"messages", template_messages(sent), true});
  vars.push_back({"tools", has_tools ? tools : json::Value(), true});
  vars.push_back({"documents", json::Value(), false});
  vars.push_back({"add_generation_prompt", json::Value(true), false});
  // Addresses inside the variables as they are given (nothing is added to
  // `vars` after this).
  jinja::Variable& given = vars[messages_at];
  // For a rewritten content only the recorded ranges belong to the request, and the markers
  // between them do not. The pointer must lead into the copy held by `vars`, the one that render
  // reads.
  for (auto& [i, ranges] : rebuilt)
    given.partly_from_request.emplace_back(&given.value.array[i].object.find("content")->second, std::move(ranges));
  jinja::Rendered r = program.render(vars);
  PromptText p;
  p.text = std::move(r.text);
  p.untrusted = std::move(r.untrusted);
  return p;
}

}  // namespace vnxp
