/*
 * Measures one endpoint with a fixed series of HTTP requests and turns the answers into a Caps.
 * probe fetches the model list first, because the completions that follow must name a model, then
 * runs two timed completions, a tool-call request, a lanes request and a memory reading, one after
 * another. Each request builds its own client with its step's time limit, and answers pass a size
 * check and a nesting check before they are parsed. A static registrar at the end enters the
 * adapter in the router's registry.
 */
#include "router/metal.hpp"

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http/client.hpp"
#include "util/text_file.hpp"
#include "util/json_depth.hpp"

namespace vek::router::metal {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kApi = "/v1";
// Answers of a probe are small; a larger one is not a server of this kind.
constexpr size_t kMaxBody = size_t{4} << 20;

constexpr std::string_view kDecodePrompt = "Count from one to fifty, digits only.";
constexpr std::string_view kPrefillSentence = "The quick brown fox jumps over the lazy vek. ";
// 20 copies of the 45-byte sentence give a 900-byte prompt, so reading it outweighs the single
// token asked for in return.
constexpr int kPrefillRepeats = 20;

// The result is a view into the caller's text; a base made only of slashes becomes empty.
std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The total time is an option of the client, not of the request, so steps with different limits
// cannot share one client.
http::Outcome<http::ClientHandle> client_for(const Limits& limits, std::chrono::milliseconds total) {
  http::ClientOptions o;
  o.connect_timeout = limits.connect;
  o.total_timeout = total;
  o.web_only = true;
  return http::Client::create(std::move(o));
}

// The whole body, at most kMaxBody bytes.
http::Outcome<std::string> read_body(http::Response& response) {
  std::string body;
  for (;;) {
    auto chunk = response.read_chunk();
    if (!chunk) return std::unexpected(chunk.error());
    // A chunk that was read but holds no value is the end of the body; a failed read was returned
    // above.
    if (!*chunk) return body;
    // Tested before appending, so body never grows past the limit; an answer of exactly kMaxBody
    // bytes is still accepted.
    if (body.size() + (*chunk)->size() > kMaxBody) {
      http::TransportError e;
      e.message = fmt::format("answer larger than {} bytes", kMaxBody);
      e.body = true;
      return std::unexpected(std::move(e));
    }
    body += **chunk;
  }
}

// The body as JSON; the error names the position, never the body's text.
std::expected<json, std::string> parse(std::string_view body) {
  // Nesting is checked on the raw text, before the parser builds anything from it.
  if (auto deep = util::json_nesting_fault(body)) return std::unexpected("not JSON we read: " + *deep);
  try {
    return json::parse(body);
  } catch (const json::parse_error& e) {
    return std::unexpected(fmt::format("not JSON (error at byte {})", e.byte));
  }
}

// One request with a JSON body and a JSON answer; nothing on any failure.
std::optional<json> post_json(const Limits& limits, std::chrono::milliseconds total, const std::string& url,
                              const json& body) {
  auto client = client_for(limits, total);
  if (!client) return std::nullopt;
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}};
  // The default handler of dump throws on text that is not valid UTF-8; replace writes U+FFFD
  // instead, which keeps this function to its one way of failing, an empty result.
  req.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  auto res = (*client)->send(std::move(req));
  if (!res) return std::nullopt;
  // The status is not consulted: an error answer with a JSON body comes back like any other, and
  // callers judge it by the fields they find.
  auto text = read_body(*res);
  if (!text) return std::nullopt;
  auto doc = parse(*text);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

json user_message(std::string_view content) {
  return json::array({json{{"role", "user"}, {"content", content}}});
}

struct Ping {
  float prompt_tokens = 0;
  float completion_tokens = 0;
  float seconds = 0;
};

// One timed completion; the time covers the whole exchange.
std::optional<Ping> ping(const Limits& limits, std::string_view base, const std::string& model,
                         std::string_view prompt, uint32_t max_tokens) {
  json body{{"model", model},
            {"messages", user_message(prompt)},
            {"max_tokens", max_tokens},
            {"temperature", 0.0},
            {"stream", false}};
  // The clock starts before post_json builds its client, so connecting, generating, reading and
  // parsing are all part of the seconds.
  const auto start = Clock::now();
  auto doc = post_json(limits, limits.calibrate, probe_url(base, "/v1/chat/completions"), body);
  const float seconds = std::chrono::duration<float>(Clock::now() - start).count();
  if (!doc || !doc->is_object()) return std::nullopt;
  auto usage = doc->find("usage");
  if (usage == doc->end() || !usage->is_object()) return std::nullopt;
  // Takes integer counts only: 64 gives 64.0, while 200.5, -1, a string or a missing key gives
  // nothing, and one missing count discards the whole measurement.
  auto count = [&](const char* key) -> std::optional<float> {
    auto it = usage->find(key);
    if (it == usage->end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) return static_cast<float>(it->get<uint64_t>());
    auto v = it->get<int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<float>(v);
  };
  auto p = count("prompt_tokens");
  auto c = count("completion_tokens");
  if (!p || !c) return std::nullopt;
  return Ping{*p, *c, seconds};
}

// Offers one function without parameters and asks outright for a call. A non-empty tool_calls
// array in the first choice is enough; the name and arguments of the call are not compared. A
// failed request also gives false, which keeps the endpoint from requests that need tools.
bool calls_tools(const Limits& limits, std::string_view base, const std::string& model) {
  json tool{{"type", "function"},
            {"function",
             {{"name", "get_time"},
              {"description", "Returns the current time."},
              {"parameters", {{"type", "object"}, {"properties", json::object()}}}}}};
  json body{{"model", model},
            {"messages", user_message("Call the get_time tool now. Do not answer in prose.")},
            {"tools", json::array({tool})},
            {"max_tokens", 64},
            {"temperature", 0.0},
            {"stream", false}};
  auto doc = post_json(limits, limits.tools, probe_url(base, "/v1/chat/completions"), body);
  if (!doc || !doc->is_object()) return false;
  auto choices = doc->find("choices");
  if (choices == doc->end() || !choices->is_array() || choices->empty()) return false;
  const json& first = choices->front();
  if (!first.is_object()) return false;
  auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return false;
  auto calls = message->find("tool_calls");
  return calls != message->end() && calls->is_array() && !calls->empty();
}

uint32_t observe_lanes(const Limits& limits, std::string_view base) {
  auto client = client_for(limits, limits.list);
  if (!client) return 0;
  http::Request req;
  req.method = "GET";
  req.url = probe_url(base, "/api/v1/models");
  auto res = (*client)->send(std::move(req));
  // Unlike post_json this insists on a success status, so a lanes-shaped document sent with a 404
  // counts as unknown.
  if (!res || !res->is_success()) return 0;
  auto text = read_body(*res);
  return text ? parse_lanes(*text) : 0;
}

struct ModelList {
  std::vector<std::string> models;
  uint32_t latency_ms = 0;
};

// Fails on a transport error, an oversized body or text that is not JSON. JSON of another shape is
// no failure: it gives an empty model list with the latency filled in.
Result<ModelList> probe_models(const Limits& limits, std::string_view base) {
  const std::string url = probe_url(base, "/v1/models");
  const auto start = Clock::now();
  auto client = client_for(limits, limits.list);
  if (!client) return Unexpected(Error::provider(fmt::format("router/metal: client build: {}", client.error().message)));
  http::Request req;
  req.method = "GET";
  req.url = url;
  auto res = (*client)->send(std::move(req));
  if (!res) return Unexpected(Error::provider(fmt::format("router/metal: {}: {}", url, res.error().message)));
  ModelList out;
  // Taken before the body is read, so a long model list does not add to the latency; building the
  // client does.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  out.latency_ms = static_cast<uint32_t>(ms);
  auto text = read_body(*res);
  if (!text) return Unexpected(Error::provider(fmt::format("router/metal: models json: {}", text.error().message)));
  auto doc = parse(*text);
  if (!doc) return Unexpected(Error::provider(fmt::format("router/metal: models json: {}", doc.error())));
  if (!doc->is_object()) return out;
  auto data = doc->find("data");
  if (data == doc->end() || !data->is_array()) return out;
  for (const auto& m : *data) {
    if (!m.is_object()) continue;
    auto id = m.find("id");
    // Entries without a string id are dropped, so the front of the list is a name that can be sent
    // in a request.
    if (id != m.end() && id->is_string()) out.models.push_back(id->get<std::string>());
  }
  return out;
}

}  // namespace

std::string probe_url(std::string_view base, std::string_view path) {
  std::string_view b = trim_slashes(base);
  const bool api_base = b.ends_with(kApi);
  // "/v1" must be a whole segment: "/v1/models" qualifies and adds only "/models" to the base,
  // while "/v10/models" would be joined as an ordinary path.
  if (path.starts_with(kApi) && (path.size() == kApi.size() || path[kApi.size()] == '/')) {
    // An API path: the base already names the API, with or without "/v1".
    return fmt::format("{}{}", b, path.substr(kApi.size()));
  }
  if (api_base) b.remove_suffix(kApi.size());
  return fmt::format("{}{}", b, path);
}

uint32_t parse_lanes(std::string_view body) {
  auto doc = parse(body);
  if (!doc || !doc->is_object()) return 0;
  auto data = doc->find("data");
  if (data == doc->end() || !data->is_array()) return 0;
  uint64_t lanes = 0;
  for (const auto& m : *data) {
    if (!m.is_object()) continue;
    auto state = m.find("state");
    const bool has_state = state != m.end() && state->is_string();
    // Comes before the instance count, so a model marked not-loaded adds nothing even if it lists
    // instances.
    if (has_state && *state == "not-loaded") continue;
    // The array outranks the state: "loaded" with an empty array adds 0, with two entries 2.
    if (auto inst = m.find("loaded_instances"); inst != m.end() && inst->is_array()) {
      lanes += inst->size();
    } else if (has_state && *state == "loaded") {
      lanes += 1;
    }
  }
  // Summed in 64 bits and capped here, so a huge count cannot wrap to a small one.
  return static_cast<uint32_t>(std::min<uint64_t>(lanes, UINT32_MAX));
}

uint64_t free_mem_bytes(const std::filesystem::path& meminfo) {
  auto text = util::read_text_file(meminfo, size_t{1} << 16);
  if (!text) return 0;
  constexpr std::string_view kKey = "MemAvailable:";
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // The first line with the key decides; if its value is malformed the result is 0 and no later
    // line is tried.
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    uint64_t kib = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), kib);
    // from_chars accepts no minus sign for an unsigned target and reports a number beyond 64 bits,
    // so both end here as unknown.
    if (ec != std::errc{} || end == line.data()) return 0;
    std::string_view unit(end, static_cast<size_t>(line.data() + line.size() - end));
    while (!unit.empty() && (unit.front() == ' ' || unit.front() == '\t')) unit.remove_prefix(1);
    while (!unit.empty() && (unit.back() == ' ' || unit.back() == '\r')) unit.remove_suffix(1);
    // The largest accepted value is 18014398509481983; one more times 1024 is 2^64, which would
    // wrap to 0. As an example, 12345 kB gives 12641280 bytes.
    if (unit != "kB" || kib > UINT64_MAX / 1024) return 0;
    return kib * 1024;
  }
  return 0;
}

Result<Caps> MetalAdapter::probe(const Declared& endpoint) {
  const std::string_view base = endpoint.url;
  auto list = probe_models(limits_, base);
  if (!list) return Unexpected(list.error());
  // A copy, because the list is moved into caps further down. With no model listed, the requests
  // go out with an empty name.
  const std::string model = list->models.empty() ? std::string() : list->models.front();

  Caps caps;
  // 64 tokens generated in 2 seconds give 32 per second; a failed measurement leaves the rate at
  // 0, unknown.
  if (auto p = ping(limits_, base, model, kDecodePrompt, 64)) caps.decode_tps = p->completion_tokens / p->seconds;
  std::string prefill;
  prefill.reserve(kPrefillSentence.size() * kPrefillRepeats);
  for (int i = 0; i < kPrefillRepeats; ++i) prefill += kPrefillSentence;
  // With one token to generate, nearly all the time goes into reading: 200 prompt tokens in 0.5
  // seconds give 400 per second.
  if (auto p = ping(limits_, base, model, prefill, 1)) caps.prefill_tps = p->prompt_tokens / p->seconds;
  caps.tools = calls_tools(limits_, base, model);
  caps.lanes = observe_lanes(limits_, base);
  caps.free_mem_bytes = free_mem_bytes(meminfo_);
  caps.tags = endpoint.tags;
  caps.models = std::move(list->models);
  caps.floor_limit = 0;
  caps.latency_ms = list->latency_ms;
  caps.cost_per_mtok = endpoint.cost_per_mtok;
  // Reached once the model list was had, whatever the later steps gave; without it the router
  // would never pick the endpoint.
  caps.online = true;
  return caps;
}

namespace {

const AdapterDef kMetal{"metal", []() -> std::unique_ptr<Adapter> { return std::make_unique<MetalAdapter>(); }};
// The registry keeps the address of kMetal, so that must be a static object; standing above in the
// same file, it is also constructed first.
const AdapterRegistrar metal_registrar(kMetal);

}  // namespace

}  // namespace vek::router::metal
