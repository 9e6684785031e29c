/*
 * Fetches a web page by GET and returns it as text with its status. The permission check judges
 * the host against the sandbox policy and the user's preapproved list; the call itself consults
 * neither, so the check has to come first. The call hands the URL to fetch, which sets up one
 * client and walks the redirect hops with it. A result with a 3xx status is not a page but a
 * notice that names another URL, and the call tells the two apart by the status alone.
 */
#include "tool/web_fetch.hpp"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http/client.hpp"
#include "http/url.hpp"
#include "record/record.hpp"
#include "sandbox/egress.hpp"
#include "sandbox/policy.hpp"
#include "tool/helpers.hpp"
#include "tool/html_reduce.hpp"
#include "tool/registry.hpp"
#include "util/home.hpp"
#include "util/text_file.hpp"
#include "util/utf8.hpp"

namespace vek::tool::web_fetch {

namespace {

// Counts redirects, not requests: the hop counter starts at 0 and fails above 10, so up to 11
// requests are sent and the eleventh redirect is refused.
constexpr int kMaxRedirects = 10;
constexpr std::chrono::seconds kRequestTimeout{30};
constexpr size_t kMaxHostsFile = size_t{1} << 20;

// Accepts a tab and the bytes 0x20 to 0x7E, and so also an empty value. It keeps control bytes and
// non-ASCII bytes of a header out of the texts built from it.
bool printable_header(std::string_view v) {
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (c != '\t' && (u < 0x20 || u > 0x7E)) return false;
  }
  return true;
}

std::string_view without_www(std::string_view host) {
  return host.starts_with("www.") ? host.substr(4) : host;
}

// The hops of one fetch: each vetted and pinned to its vetted addresses;
// a redirect within the host is followed after the answer that gave it is
// closed, so no connection is held open across hops.
std::expected<std::pair<uint16_t, std::string>, std::string> fetch_hops(const http::Client& client, std::string url) {
  for (int hops = 0;; ++hops) {
    if (hops > kMaxRedirects) return std::unexpected(std::string("too many redirects"));
    auto parsed = http::parse_url(url);
    if (!parsed) return std::unexpected(fmt::format("invalid URL: {}", parsed.error()));
    if (parsed->scheme != "http" && parsed->scheme != "https")
      return std::unexpected(fmt::format("fetch failed: unsupported scheme '{}'", parsed->scheme));
    const uint16_t port = parsed->effective_port();
    // Runs anew for each hop, even on the same host, because the pin below must carry the
    // addresses vetted for this very request.
    auto addresses = sandbox::egress::resolve_public(parsed->bare_host(), port);
    if (!addresses) return std::unexpected(addresses.error());

    http::Request request;
    request.method = "GET";
    request.url = parsed->text;
    request.pinned = {sandbox::egress::pin_for(parsed->host, port, *addresses)};
    auto response = client.send(std::move(request));
    if (!response) return std::unexpected(fmt::format("fetch failed: {}", response.error().message));
    const int status = response->status();

    if (status >= 300 && status <= 399) {
      const auto location = response->header("Location");
      if (!location || !printable_header(*location))
        return std::unexpected(std::string("redirect without Location header"));
      auto next = http::parse_url(*location);
      if (!next) next = http::resolve_url(*parsed, *location);
      if (!next) return std::unexpected(fmt::format("invalid redirect URL: {}", next.error()));
      if (is_permitted_redirect(parsed->text, next->text)) {
        url = next->text;
        continue;
      }
      // A redirect to elsewhere is a result and not an error: the new URL is handed back, so that
      // fetching it takes a new call with its own permission check.
      return std::pair<uint16_t, std::string>{
          static_cast<uint16_t>(status),
          fmt::format("REDIRECT DETECTED: The URL redirects to a different host.\n\nOriginal URL: {}\nRedirect URL: "
                      "{}\nStatus: {}\n\nPlease use web_fetch again with url: \"{}\"",
                      parsed->text, next->text, status, next->text)};
    }

    // A missing header and an unprintable one both become the empty string, and
    // content_type_allowed decides on that. The refusal text therefore quotes printable characters
    // only.
    std::string content_type = response->header("Content-Type").value_or("");
    if (!printable_header(content_type)) content_type.clear();
    if (!sandbox::egress::content_type_allowed(content_type))
      return std::unexpected(fmt::format("web_fetch rejected non-text Content-Type: '{}'", content_type));
    const bool html = content_type.find("text/html") != std::string::npos;

    std::string body;
    for (;;) {
      auto chunk = response->read_chunk();
      if (!chunk) return std::unexpected(fmt::format("failed to read body: {}", chunk.error().message));
      // Two layers are unpacked here: the outer one holds a read error, and an empty inner one
      // marks the end of the body.
      if (!*chunk) break;
      // Tested before appending, so the buffer does not grow past the cap. A body of exactly
      // kMaxBody bytes passes; one more byte fails the fetch instead of cutting the page.
      if (body.size() + (*chunk)->size() > kMaxBody)
        return std::unexpected(fmt::format("web_fetch aborted: response exceeds {}-byte cap", kMaxBody));
      body += **chunk;
    }
    // Invalid bytes are replaced first, so that the HTML reduction works on valid UTF-8.
    std::string text = util::utf8::lossy(body);
    if (html) text = html_reduce::html_to_text(text);
    // Statuses of 400 and above are no failure here: the text of a 404 page comes back together
    // with its status.
    return std::pair<uint16_t, std::string>{static_cast<uint16_t>(status), std::move(text)};
  }
}

}  // namespace

std::vector<std::string> load_preapproved_hosts() {
  auto home = util::home_dir();
  if (!home) return {};
  auto text = util::read_text_file(*home / ".vek" / "tools" / "webfetch.toml", kMaxHostsFile);
  if (!text) return {};
  auto tree = record::parse_toml(*text);
  if (!tree) return {};
  const record::Value* hosts = tree->find("hosts");
  if (!hosts || !hosts->is_seq()) return {};
  std::vector<std::string> out;
  for (const record::Value& v : hosts->items) {
    // One entry that is not a string voids the whole list, so a malformed file approves nothing.
    if (!v.is_string()) return {};
    out.push_back(v.text);
  }
  return out;
}

bool is_preapproved_host(std::string_view host, std::string_view path, const std::vector<std::string>& entries) {
  for (const std::string& entry : entries) {
    const size_t slash = entry.find('/');
    if (slash == std::string::npos) {
      if (host == entry) return true;
      continue;
    }
    const std::string_view entry_host = std::string_view(entry).substr(0, slash);
    const std::string_view entry_path = std::string_view(entry).substr(slash);
    if (host != entry_host) continue;
    if (path == entry_path) return true;
    // The entry must end at a path separator. With "example.org/api" the path "/api/v1" matches
    // but "/apis" does not, since its character at index 4 is "s". The size test comes first and
    // keeps that index in range.
    if (path.size() > entry_path.size() && path.starts_with(entry_path) && path[entry_path.size()] == '/') return true;
  }
  return false;
}

// Effective ports are compared, so a written :443 equals the https default. A step from http to
// https is not permitted, as the schemes differ, and a URL that does not parse gives false.
bool is_permitted_redirect(std::string_view from, std::string_view to) {
  auto a = http::parse_url(from);
  auto b = http::parse_url(to);
  if (!a || !b) return false;
  if (a->scheme != b->scheme) return false;
  if (a->effective_port() != b->effective_port()) return false;
  if (!b->user.empty() || !b->password.empty()) return false;
  return without_www(a->host) == without_www(b->host);
}

std::expected<std::pair<uint16_t, std::string>, std::string> fetch(std::string_view url) {
  http::ClientOptions options;
  options.total_timeout = kRequestTimeout;
  options.direct = true;
  options.web_only = true;
  auto client = http::Client::create(std::move(options));
  if (!client) return std::unexpected(fmt::format("HTTP client error: {}", client.error().message));
  return fetch_hops(**client, std::string(url));
}

std::string WebFetchTool::description() const {
  return "HTTP GET fetch. Same-host/www redirects auto-follow; cross-host redirects need a new call.";
}

std::optional<std::string> WebFetchTool::search_hint() const { return "fetch web page or documentation URL"; }

std::string_view WebFetchTool::schema_text() const {
  return R"J({"properties":{)J"
         R"J("prompt":{"description":"Context (echoed on cross-host redirect).","type":"string"},)J"
         R"J("url":{"description":"URL to fetch.","type":"string"}},"required":["url"],"type":"object"})J";
}

nlohmann::json WebFetchTool::input_schema() const { return nlohmann::json::parse(schema_text()); }

PermissionDecision WebFetchTool::check_permissions(const nlohmann::json& input) const {
  auto url = helpers::get_str(input, "url");
  if (!url) return PermissionDecision::ask("web_fetch requires a valid url");
  auto parsed = http::parse_url(*url);
  if (!parsed) return PermissionDecision::ask(fmt::format("invalid URL for web_fetch: {}", *url));
  // The policy comes before the preapproved list, so an entry in the user's file cannot open a
  // host that the sandbox denies.
  if (!sandbox::allows_network_host(parsed->host))
    return PermissionDecision::deny(fmt::format("network access denied for host '{}' (sandbox policy)", parsed->host));
  if (is_preapproved_host(parsed->host, parsed->path, load_preapproved_hosts())) return PermissionDecision::allow();
  return PermissionDecision::ask_unless_allowed(fmt::format("web_fetch wants to access domain:{}", parsed->host),
                                                {fmt::format("allow domain:{}", parsed->host)});
}

ToolOutput WebFetchTool::call(nlohmann::json input, const std::filesystem::path&) const {
  auto url = helpers::get_str(input, "url");
  if (!url) return ToolOutput::error(url.error().display());
  const std::string prompt = helpers::get_str(input, "prompt").value_or("");
  auto outcome = fetch(*url);
  if (!outcome) return ToolOutput::error(std::move(outcome.error()));
  auto& [status, text] = *outcome;
  // fetch_hops follows a redirect, fails on it or returns the notice, so a 3xx status here means
  // the notice. The prompt is used in this branch alone.
  if (status >= 300 && status <= 399) {
    if (!prompt.empty()) text += fmt::format("\n- prompt: \"{}\"", prompt);
    return ToolOutput::ok(std::move(text));
  }
  // The size is taken before the cut, so both the note and the first line report the full page.
  // The cut falls on a character boundary, which can leave slightly fewer than kMaxText bytes.
  const size_t full = text.size();
  if (full > kMaxText) {
    text = text.substr(0, util::utf8::boundary_before(text, kMaxText));
    text += fmt::format("\n... (page cut: {} of {} bytes shown)", text.size(), full);
  }
  return ToolOutput::ok(fmt::format("Received {} bytes ({})\n{}", full, status, text));
}

namespace {
// Constructed during static initialisation, which registers the tool without a call from
// elsewhere. The factory makes a new instance each time it runs.
ToolRegistrar web_fetch_registrar([]() -> ToolPtr { return std::make_unique<WebFetchTool>(); });
}  // namespace

}  // namespace vek::tool::web_fetch
