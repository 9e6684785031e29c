/*
 * Runs a web search against an HTTP service that the user describes in a TOML file. A call reads
 * that file, checks the endpoint's host against the sandbox policy, adds the query and an optional
 * key, and follows redirects on the same host. The JSON answer then goes to extract_hits, which
 * finds the result list by the configured path and yields title and URL pairs for a numbered text.
 * The key can sit in the URL or be echoed by the service, so texts that may contain it pass
 * through scrub before they are returned.
 */
#include "tool/web_search.hpp"


#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http/client.hpp"
#include "http/url.hpp"
#include "record/record.hpp"
#include "sandbox/egress.hpp"
#include "sandbox/policy.hpp"
#include "tool/helpers.hpp"
#include "tool/registry.hpp"
#include "util/env.hpp"
#include "util/home.hpp"
#include "util/text_file.hpp"
#include "util/tool_child.hpp"
#include "util/utf8.hpp"
#include "util/json_depth.hpp"

namespace vek::tool::web_search {

namespace {

constexpr std::chrono::seconds kRequestTimeout{30};
// Redirects and not requests are counted: hops 0 to 10 are sent, which makes at most 11 requests.
constexpr int kMaxRedirects = 10;
constexpr size_t kMaxConfig = size_t{1} << 20;
constexpr size_t kMaxAnswer = size_t{16} << 20;

const record::Codec<WebSearchConfig>& config_codec() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. Only the two fields that say where the key goes are optional.
  static const auto codec = record::Record<WebSearchConfig>("WebSearchConfig")
                                .field("endpoint", &WebSearchConfig::endpoint, record::string())
                                .field("api_key_env", &WebSearchConfig::api_key_env, record::string())
                                .field("query_param", &WebSearchConfig::query_param, record::string())
                                .field("result_path", &WebSearchConfig::result_path, record::string())
                                .field("title_key", &WebSearchConfig::title_key, record::string())
                                .field("url_key", &WebSearchConfig::url_key, record::string())
                                .field("api_key_param", &WebSearchConfig::api_key_param, record::optional(record::string()))
                                .field("api_key_header", &WebSearchConfig::api_key_header,
                                       record::optional(record::string()))
                                .codec();
  return codec;
}

// Encodes for a form query: a space becomes "+", and bytes outside the plain set become "%" and
// two hex digits, so "a b&c" gives "a+b%26c".
std::string form_escape(std::string_view s) {
  std::string out;
  // Read as unsigned, so that bytes from 0x80 up format as two hex digits: the UTF-8 bytes of an
  // accented e give "%C3%A9".
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '*') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string with_param(std::string url, std::string_view name, std::string_view value) {
  const size_t hash = url.find('#');
  std::string fragment;
  if (hash != std::string::npos) {
    fragment = url.substr(hash);
    url.resize(hash);
  }
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += form_escape(name) + "=" + form_escape(value);
  return url + fragment;
}

// A text with every occurrence of the key (as sent and as written in a
// URL) hidden.
std::string scrub(std::string text, const std::string& key) {
  // Needed because an empty search text is found at position 0 each time, and the replacing loop
  // below would not end.
  if (key.empty()) return text;
  // A key sent as a header appears as it is, while one in a URL appears escaped: "a/b" is also
  // looked for as "a%2Fb".
  for (const std::string& form : {key, form_escape(key)}) {
    if (form.empty()) continue;
    for (size_t at; (at = text.find(form)) != std::string::npos;) text.replace(at, form.size(), "[key hidden]");
  }
  return text;
}

std::string_view without_www(std::string_view host) { return host.starts_with("www.") ? host.substr(4) : host; }

}  // namespace

// Reads the file anew on each call, so an edit takes effect with the next search. Each failure
// comes back as a text for the caller to show.
std::expected<WebSearchConfig, std::string> load_config() {
  auto home = util::home_dir();
  if (!home) return std::unexpected(std::string("home directory not found"));
  const std::filesystem::path path = *home / ".vek" / "tools" / "websearch.toml";
  // The reader's texts begin with the path: "cannot read <path>: <why>".
  auto text = util::read_text_file(path, kMaxConfig);
  if (!text) return std::unexpected(fmt::format("cannot read {}", text.error().message()));
  auto tree = record::parse_toml(*text);
  // Only the place of a syntax error is named: the file may hold secrets.
  if (!tree) {
    const record::Mark m = tree.error().mark;
    return std::unexpected(fmt::format("invalid {}: TOML syntax error at line {} column {}", path.string(), m.line, m.column));
  }
  auto config = record::read(config_codec(), *tree);
  if (!config) return std::unexpected(fmt::format("invalid {}: {}", path.string(), config.error().text()));
  return *config;
}

// Keeps the order of the service and gives back at most limit hits. A missing list is an error,
// while a list without usable entries is an empty result.
std::expected<std::vector<Hit>, std::string> extract_hits(const nlohmann::json& answer, const std::string& result_path,
                                                          const std::string& title_key, const std::string& url_key,
                                                          size_t limit) {
  // The path is a JSON pointer whose leading slash may be left out: "web/results" is read as
  // "/web/results", the member results of the member web.
  const std::string pointer = result_path.starts_with("/") ? result_path : "/" + result_path;
  const nlohmann::json* list = nullptr;
  // The pointer constructor throws on malformed text, such as a "~" not followed by 0 or 1. That
  // is reported like a path that leads nowhere.
  try {
    const nlohmann::json::json_pointer ptr(pointer);
    // Points into answer without copying, so the list is usable only while answer lives.
    if (answer.contains(ptr)) list = &answer.at(ptr);
  } catch (const std::exception&) {
    list = nullptr;
  }
  if (!list) return std::unexpected(fmt::format("result_path '{}' not found in response", result_path));
  if (!list->is_array()) return std::unexpected(fmt::format("result_path '{}' is not an array", result_path));
  std::vector<Hit> hits;
  for (const nlohmann::json& item : *list) {
    if (hits.size() >= limit) break;
    // Entries that are no objects or lack a URL string are passed over without counting towards
    // the limit; a missing title only gets a placeholder.
    if (!item.is_object()) continue;
    auto url = item.find(url_key);
    if (url == item.end() || !url->is_string()) continue;
    auto title = item.find(title_key);
    hits.emplace_back(title != item.end() && title->is_string() ? title->get<std::string>() : "(no title)",
                      url->get<std::string>());
  }
  return hits;
}

std::string WebSearchTool::description() const {
  return "Search the web using the HTTP provider configured in ~/.vek/tools/websearch.toml. Returns result titles "
         "and URLs.";
}

std::optional<std::string> WebSearchTool::search_hint() const { return "search the web via configured HTTP provider"; }

std::string_view WebSearchTool::schema_text() const {
  return R"J({"properties":{)J"
         R"J("count":{"description":"Max results to return (default 10, max 50).","type":"integer"},)J"
         R"J("query":{"description":"Search query.","type":"string"}},"required":["query"],"type":"object"})J";
}

nlohmann::json WebSearchTool::input_schema() const { return nlohmann::json::parse(schema_text()); }

ToolOutput WebSearchTool::call(nlohmann::json input, const std::filesystem::path&) const {
  auto query = helpers::get_str(input, "query");
  if (!query) return ToolOutput::error(query.error().display());
  size_t limit = 10;
  // Tested with contains first, because operator[] on a JSON object that is not const would insert
  // a missing key.
  if (input.is_object() && input.contains("count")) {
    const nlohmann::json& c = input["count"];
    // Negative, fractional and non-numeric counts leave the default of 10. The unsigned test comes
    // first, so values too large for int64_t are not read as signed.
    if (c.is_number_unsigned() || (c.is_number_integer() && c.get<int64_t>() >= 0)) {
      const uint64_t n = c.get<uint64_t>();
      // Clamps to 1 to 50: 0 gives 1 and 80 gives 50. The bounds and the default repeat what the
      // schema text tells the model, so change them together.
      limit = n == 0 ? 1 : n > 50 ? 50 : static_cast<size_t>(n);
    }
  }
  auto config = load_config();
  if (!config) return ToolOutput::error(std::move(config.error()));
  auto endpoint = http::parse_url(config->endpoint);
  if (!endpoint) return ToolOutput::error(fmt::format("invalid endpoint URL: {}", endpoint.error()));
  if (!sandbox::allows_network_host(endpoint->host))
    return ToolOutput::error(fmt::format("network access denied for host '{}' (sandbox policy)", endpoint->host));

  std::string key;
  util::tool_child::mark_secret(config->api_key_env);
  // A key that is not valid UTF-8 counts as absent, like an unset variable, and the search then
  // goes out without a key.
  if (auto value = util::env::get(config->api_key_env); value && util::utf8::valid(*value)) key = *value;

  std::string url = with_param(config->endpoint, config->query_param, *query);
  http::Headers headers;
  if (!key.empty()) {
    // The parameter wins over the header when both are configured. With neither, the key goes into
    // the query as "api_key".
    if (config->api_key_param) {
      url = with_param(url, *config->api_key_param, key);
    } else if (config->api_key_header) {
      headers.emplace_back(*config->api_key_header, key);
    } else {
      url = with_param(url, "api_key", key);
    }
  }

  http::ClientOptions options;
  options.total_timeout = kRequestTimeout;
  options.direct = true;
  options.web_only = true;
  auto client = http::Client::create(std::move(options));
  if (!client) return ToolOutput::error(fmt::format("HTTP client error: {}", client.error().message));

  // Every hop is vetted and pinned; redirects stay on the configured host,
  // so the key never reaches another one.
  for (int hop = 0;; ++hop) {
    if (hop > kMaxRedirects) return ToolOutput::error("search request failed: too many redirects");
    auto target = http::parse_url(url);
    if (!target) return ToolOutput::error(scrub(fmt::format("invalid endpoint URL: {}", target.error()), key));
    // Checked at the top of each pass, before an address is looked up or a request is sent. The
    // first pass compares the endpoint with itself; later ones test the redirect target. A change
    // of scheme is refused too, so a key meant for https does not go out over http.
    if (without_www(target->host) != without_www(endpoint->host) || target->scheme != endpoint->scheme)
      return ToolOutput::error(fmt::format("search request failed: the service redirected to another host ('{}')",
                                           target->host));
    auto addresses = sandbox::egress::resolve_public(target->bare_host(), target->effective_port());
    if (!addresses) return ToolOutput::error(std::move(addresses.error()));
    http::Request request;
    request.method = "GET";
    request.url = target->text;
    // Copied and not moved, because the next hop needs the same headers again.
    request.headers = headers;
    request.pinned = {sandbox::egress::pin_for(target->host, target->effective_port(), *addresses)};
    auto response = (*client)->send(std::move(request));
    if (!response) return ToolOutput::error(scrub(fmt::format("search request failed: {}", response.error().message), key));
    const int status = response->status();
    if (status >= 300 && status <= 399) {
      auto location = response->header("Location");
      if (!location) return ToolOutput::error(fmt::format("search request failed: redirect without Location header"));
      // Relative targets are resolved against the URL of this hop. The result is used as given:
      // the query and a key in the URL are not added again, while a key in the headers goes along.
      auto next = http::resolve_url(*target, *location);
      if (!next) return ToolOutput::error(scrub(fmt::format("search request failed: invalid redirect URL: {}", next.error()), key));
      url = next->text;
      continue;
    }
    std::string body;
    for (;;) {
      auto chunk = response->read_chunk();
      if (!chunk || !*chunk) break;
      // Compared before appending, so the buffer stays within the cap and a larger answer is
      // refused, not cut.
      if (body.size() + (*chunk)->size() > kMaxAnswer)
        return ToolOutput::error(fmt::format("search request failed: answer larger than {} bytes", kMaxAnswer));
      body += **chunk;
    }
    // Comes after the body is read, because the error text quotes it. The service may echo the
    // request there, hence the scrub.
    if (status < 200 || status > 299)
      return ToolOutput::error(scrub(fmt::format("search API returned {}: {}", http::status_display(status), util::utf8::lossy(body)), key));
    // Nesting is judged on the raw text, before a tree is built from it.
    if (auto deep = util::json_nesting_fault(body)) return ToolOutput::error("invalid JSON response: " + *deep);
    // The last argument turns exceptions off, so bad input gives a discarded value that the next
    // line tests.
    nlohmann::json answer = nlohmann::json::parse(body, nullptr, false);
    if (answer.is_discarded()) return ToolOutput::error("invalid JSON response: the answer is not JSON");
    auto hits = extract_hits(answer, config->result_path, config->title_key, config->url_key, limit);
    if (!hits) return ToolOutput::error(std::move(hits.error()));
    // Finding nothing is a normal answer and not a tool error.
    if (hits->empty()) return ToolOutput::ok(fmt::format("No results for \"{}\".", *query));
    std::string text;
    for (size_t i = 0; i < hits->size(); ++i) {
      if (i) text += "\n\n";
      // Each hit takes two lines, such as "1. Title" with the indented URL below, and a blank line
      // parts it from the next.
      text += fmt::format("{}. {}\n   {}", i + 1, (*hits)[i].first, (*hits)[i].second);
    }
    // Result titles and URLs come from the service and can contain the key as well.
    return ToolOutput::ok(scrub(std::move(text), key));
  }
}

namespace {
// Registers the tool during static initialisation; its constructor must therefore not rely on work
// done in main.
ToolRegistrar web_search_registrar([]() -> ToolPtr { return std::make_unique<WebSearchTool>(); });
}  // namespace

}  // namespace vek::tool::web_search
