/*
 * Gathers the models of local servers, the lms tool and the crucible slot folders as ModelEntry
 * records, and picks the engine for a picker group. A server's answer passes from served_models
 * through live_entry into live_entries; the tool's output passes from lmstudio_models to
 * lmstudio_entries. Input that does not fit gives an empty list or a skipped item instead of an
 * error. No result is kept here between calls, so each call asks the server, tool, disk or
 * settings again.
 */
#include "catalog/discovery.hpp"

#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "catalog/formats.hpp"
#include "http/client.hpp"
#include "local/backends.hpp"
#include "local/settings.hpp"
#include "tui/text.hpp"
#include "util/env.hpp"
#include "util/home.hpp"
#include "util/process.hpp"
#include "util/utf8.hpp"
#include "util/json_depth.hpp"

namespace vek::catalog::discovery {
namespace {

using nlohmann::json;

// A model list is a few kilobytes; anything near this is not one.
constexpr std::size_t kMaxListingBytes = 1u << 20;
// The most models taken from one server's list, and the longest id.
constexpr std::size_t kMaxServedModels = 512;
// Counted in bytes, not characters: an id of 100 three-byte characters is 300 bytes long and is
// left out.
constexpr std::size_t kMaxIdBytes = 256;
constexpr auto kProbeLimit = std::chrono::seconds(3);

// File names are bytes and need not be UTF-8, so the text can differ from the real path where a
// byte had to be replaced.
std::string path_text(const std::filesystem::path& p) { return util::utf8::lossy(p.native()); }

// `rel` inside the home folder, else inside the working folder.
std::filesystem::path home_or_dot(std::string_view rel) {
  auto path = util::home_path(rel);
  return path ? std::move(*path) : std::filesystem::path(".") / rel;
}

}  // namespace

std::vector<LocalEndpoint> endpoints() {
  return {{"http://127.0.0.1:1234", "LM Studio"}, {local::default_base_url(), "MLX"}};
}

std::vector<ServedModel> served_models(std::string_view base_url) {
  std::vector<ServedModel> out;
  // Trailing slashes go first, so a base with or without them gives a single slash before v1.
  std::string url(base_url);
  while (url.ends_with('/')) url.pop_back();
  url += "/v1/models";
  http::ClientOptions options;
  options.connect_timeout = kProbeLimit;
  options.total_timeout = kProbeLimit;
  // Local servers only: a proxy named by the environment must not see them.
  options.direct = true;
  auto res = http::Client(std::move(options)).send({.method = "GET", .url = url});
  if (!res) return out;
  // Whatever the status: an error page simply does not read as a list.
  std::string body;
  for (;;) {
    auto chunk = res->read_chunk();
    // A failed read drops what has arrived so far, so half a list is never parsed; an empty chunk
    // value is the normal end of the body.
    if (!chunk) return out;
    if (!*chunk) break;
    // Tested before the append, so the body itself never grows past the limit.
    if (body.size() + (*chunk)->size() > kMaxListingBytes) return out;
    body += **chunk;
  }
  if (util::json_nesting_fault(body)) return out;
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next line must
  // test before any lookup.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return out;
  auto data = j.find("data");
  if (data == j.end() || !data->is_array()) return out;
  for (const auto& m : *data) {
    // The limit counts accepted models: rows skipped below do not use it up.
    if (out.size() >= kMaxServedModels) break;
    if (!m.is_object()) continue;
    auto id = m.find("id");
    if (id == m.end() || !id->is_string()) continue;
    // An id is printed and sent back as it came: one holding control
    // characters (terminal escapes) or no valid text is not a model id.
    const auto& text = id->get_ref<const std::string&>();
    if (text.empty() || text.size() > kMaxIdBytes || !util::utf8::valid(text) || has_control(text)) continue;
    bool vision = false;
    // Only a JSON true counts. A missing capabilities object, or a "vision" that is the string
    // "true", leaves the flag false.
    if (auto caps = m.find("capabilities"); caps != m.end() && caps->is_object()) {
      auto v = caps->find("vision");
      vision = v != caps->end() && v->is_boolean() && v->get<bool>();
    }
    out.push_back({id->get<std::string>(), vision});
  }
  return out;
}

bool has_control(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, a byte from 0x80 up would be negative and pass the "below 0x20" test,
    // so without the cast any accented letter would count as a control character.
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // C1 controls, U+0080 to U+009F, are C2 80 to C2 9F in UTF-8.
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80)
      return true;
  }
  return false;
}

// `text` with every control character (C0, C1, DEL) and invalid byte shown
// as U+FFFD.
std::string printable(std::string_view text) {
  // Invalid bytes are replaced first, so the loop below decodes valid UTF-8 only.
  std::string valid = util::utf8::lossy(text);
  std::string out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size();) {
    // next_char moves i past the character it reads; start keeps where it began, so the original
    // bytes can be copied unchanged. An ESC followed by "[31m" comes out as U+FFFD and "[31m".
    // Tabs and line breaks are below 0x20 and are replaced too.
    const size_t start = i;
    const char32_t cp = tui::next_char(valid, i);
    if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f)) out += "\uFFFD";
    // A format character that makes the text read other than it is
    // (a right-to-left override) is shown by its code, as the agent's own
    // texts show it.
    else if (tui::hidden_format(cp)) out += fmt::format("<U+{:04X}>", static_cast<uint32_t>(cp));
    else out.append(valid, start, i - start);
  }
  return out;
}

// These ids are as the server sent them, revision tail included, so they can differ from the
// model_id that live_entry gives the same model.
std::vector<std::string> served_ids(std::string_view base_url) {
  std::vector<std::string> out;
  for (auto& m : served_models(base_url)) out.push_back(std::move(m.id));
  return out;
}

std::string clean_served_id(std::string_view id) {
  constexpr std::string_view kTail = "-base";
  if (!id.ends_with(kTail)) return std::string(id);
  // For "foo-r12-base" the stem is "foo-r12", the last "-r" is at 3 and the digits are "12", which
  // leaves "foo". "foo-rc-base" has no digits there and stays whole.
  std::string_view stem = id.substr(0, id.size() - kTail.size());
  auto r = stem.rfind("-r");
  // A match at position 0 would leave an empty id, so "-r3-base" is returned as it is.
  if (r == std::string_view::npos || r == 0) return std::string(id);
  std::string_view digits = stem.substr(r + 2);
  if (digits.empty()) return std::string(id);
  for (char c : digits)
    if (c < '0' || c > '9') return std::string(id);
  return std::string(stem.substr(0, r));
}

ModelEntry live_entry(const ServedModel& served, std::string_view group) {
  std::string id = clean_served_id(served.id);
  // The values follow the field order of ModelEntry, so a field added or moved there must be
  // matched here. The two zeros mean unknown sizes; tool support is assumed, reasoning is not.
  return ModelEntry{id, id, std::string(group), 0, 0, true, served.vision, true, false, true};
}

// Servers are asked one after another, so their waits add up. Entries are not merged:
// "foo-r1-base" and "foo-r2-base" give two entries with the id "foo".
std::vector<ModelEntry> live_entries() {
  std::vector<ModelEntry> out;
  for (const auto& ep : endpoints())
    for (const auto& m : served_models(ep.base_url)) out.push_back(live_entry(m, ep.group));
  return out;
}

// The settings are resolved and the server tried at every call, so two calls in a row can differ
// when the server starts or stops between them.
bool var_nix_up() { return local::is_server_up(local::MlxSettings::resolve()); }

bool chose_var_nix(std::string_view group) {
  auto [factory_id, fallback] = formats::engines(formats::family_of_group(group));
  // Without a fallback there is no choice to make, so the server is not tried.
  if (!fallback) return false;
  if (local::MlxSettings::resolve().backend == local::BackendKind::MlxLm) return false;
  return var_nix_up();
}

// With the built-in table, "LM Studio" leads to family llama and always to "lmstudio". "MLX" leads
// to family mlx: "mlx" if the MlxLm backend is set or the server is up, else "lmstudio".
std::string factory(std::string_view group) {
  auto [factory_id, fallback] = formats::engines(formats::family_of_group(group));
  if (!fallback) return factory_id;
  if (local::MlxSettings::resolve().backend == local::BackendKind::MlxLm) return factory_id;
  if (var_nix_up()) return factory_id;
  return *fallback;
}

std::filesystem::path lms_path() { return home_or_dot(".lmstudio/bin/lms"); }

std::vector<ModelEntry> lmstudio_entries(std::string_view json_text) {
  std::vector<ModelEntry> out;
  if (util::json_nesting_fault(json_text)) return out;
  json j = json::parse(json_text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return out;
  for (const auto& m : j) {
    if (!m.is_object()) continue;
    auto type = m.find("type");
    // Listed models of another type, or of none, are passed over.
    if (type == m.end() || !type->is_string() || type->get<std::string>() != "llm") continue;
    auto key = m.find("modelKey");
    if (key == m.end() || !key->is_string()) continue;
    ModelEntry e;
    e.model_id = key->get<std::string>();
    auto name = m.find("displayName");
    e.display_name = name != m.end() && name->is_string() ? name->get<std::string>() : e.model_id;
    auto format = m.find("format");
    // A missing format is looked up as "default", which is "Local" in the built-in table.
    e.provider = formats::group_for(format != m.end() && format->is_string() ? format->get<std::string>() : "default");
    auto ctx = m.find("maxContextLength");
    // A negative or fractional length is not an unsigned number, so the window stays 0, meaning
    // unknown.
    if (ctx != m.end() && ctx->is_number_unsigned()) e.ctx_window = ctx->get<std::uint64_t>();
    auto vision = m.find("vision");
    e.supports_images = vision != m.end() && vision->is_boolean() && vision->get<bool>();
    auto tools = m.find("trainedForToolUse");
    e.supports_tools = tools != m.end() && tools->is_boolean() && tools->get<bool>();
    e.available = true;
    e.local = true;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<ModelEntry> lmstudio_models(const std::filesystem::path& lms, std::chrono::milliseconds limit) {
  std::error_code ec;
  // Tested first so that no process is started when the tool is not installed.
  if (!std::filesystem::is_regular_file(lms, ec)) return {};
  util::ProcessSpec spec;
  spec.argv = {lms.string(), "ls", "--json"};
  spec.timeout = limit;
  spec.term_grace = std::chrono::milliseconds(200);
  spec.new_session = true;
  spec.max_output = kMaxListingBytes;
  auto run = util::run_process(spec);
  // Output cut off at the limit is dropped even after a successful exit, as it is no longer the
  // whole list.
  if (!run || !run->success() || run->out_truncated) return {};
  return lmstudio_entries(run->out);
}

std::filesystem::path crucible_final_lane() {
  auto root = util::env::get("VEK_CRUCIBLE_ROOT");
  // A variable that is set but empty counts as unset.
  std::filesystem::path base = root && !root->empty() ? std::filesystem::path(*root) : home_or_dot(".vek/crucible");
  return base / "3_final";
}

std::vector<ModelEntry> crucible_slots(const std::filesystem::path& final_lane) {
  std::vector<ModelEntry> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(final_lane, ec);
  if (ec) return out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto active = it->path() / "active";
    // Each slot has its own error code, so one that cannot be examined is skipped without ending
    // the listing.
    std::error_code sec;
    // status follows links, which is why a dangling "active" counts as absent. A plain file in the
    // lane drops out here too, since nothing can lie below it.
    auto st = std::filesystem::status(active, sec);
    if (sec || !std::filesystem::exists(st)) continue;
    std::string name = std::string(kCruciblePrefix) + path_text(it->path().filename());
    // For a slot folder "abc" the display name is "crucible:abc", while the model id is the path
    // of its "active" entry.
    out.push_back(ModelEntry{name, path_text(active), "mlx", 0, 0, true, false, true, false, true});
  }
  return out;
}

}  // namespace vek::catalog::discovery
