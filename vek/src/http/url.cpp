/*
 * Parses and resolves URLs with libcurl's own URL parser and copies the parts into a Url. Both
 * entry points fetch the curl functions, open a handle, set the text on it and let read() collect
 * the result. Failures come back as text.
 */
#include "http/url.hpp"

#include <charconv>
#include <memory>

#include "http/curl_api.hpp"
#include "util/ascii.hpp"

namespace vek::http {

namespace {

// Owns one parser handle for the length of a call; a copy would free it twice. Creation can fail
// and leave `h` null, so callers test it first.
struct UrlHandle {
  explicit UrlHandle(const CurlApi& api) : curl(api), h(api.url()) {}
  ~UrlHandle() {
    if (h) curl.url_cleanup(h);
  }
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;

  const CurlApi& curl;
  CURLU* h;
};

// A missing part and a failed lookup both give "". libcurl allocates the value, so it is copied
// and then released with libcurl's own free.
std::string part(const UrlHandle& u, CURLUPart what, unsigned flags = 0) {
  char* value = nullptr;
  if (u.curl.url_get(u.h, what, &value, flags) != CURLUE_OK || !value) return {};
  std::string out = value;
  u.curl.free(value);
  return out;
}

std::expected<Url, std::string> read(const UrlHandle& h) {
  Url url;
  url.scheme = util::ascii_lower(part(h, CURLUPART_SCHEME));
  url.user = part(h, CURLUPART_USER);
  url.password = part(h, CURLUPART_PASSWORD);
  url.host = util::ascii_lower(part(h, CURLUPART_HOST));
  const std::string port = part(h, CURLUPART_PORT);
  if (!port.empty()) {
    unsigned long p = 0;
    // Parsed into a wide type so that 65536 is rejected instead of wrapping to 0; the end check
    // catches trailing characters.
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (ec != std::errc() || end != port.data() + port.size() || p > 65535)
      return std::unexpected(std::string("port number out of range"));
    url.port = static_cast<uint16_t>(p);
  }
  url.path = part(h, CURLUPART_PATH);
  if (url.path.empty()) url.path.push_back('/');
  url.text = part(h, CURLUPART_URL);
  return url;
}

}  // namespace

uint16_t default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return 0;
}

// Tests whether a port is present, not its value, so a written 0 stays 0.
uint16_t Url::effective_port() const { return port ? *port : default_port(scheme); }

std::string Url::bare_host() const {
  // The size test also keeps front() and back() off an empty string.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::expected<Url, std::string> parse_url(std::string_view text) {
  auto api = curl();
  if (!api) return std::unexpected(api.error());
  UrlHandle u(**api);
  if (!u.h) return std::unexpected(std::string("out of memory"));
  const std::string s(text);
  // The flag admits schemes libcurl cannot transfer itself.
  const CURLUcode rc = u.curl.url_set(u.h, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::unexpected(std::string(u.curl.url_strerror(rc)));
  return read(u);
}

std::expected<Url, std::string> resolve_url(const Url& base, std::string_view reference) {
  auto api = curl();
  if (!api) return std::unexpected(api.error());
  UrlHandle u(**api);
  if (!u.h) return std::unexpected(std::string("out of memory"));
  if (u.curl.url_set(u.h, CURLUPART_URL, base.text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::unexpected(std::string("bad base URL"));
  const std::string s(reference);
  const CURLUcode rc = u.curl.url_set(u.h, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::unexpected(std::string(u.curl.url_strerror(rc)));
  return read(u);
}

}  // namespace vek::http
