#pragma once

// libcurl, loaded when the first request or URL needs it rather than linked
// into the program: it brings some thirty shared libraries (TLS, Kerberos,
// LDAP, SSH, ...) whose loading would otherwise delay every start of `vek`,
// `vek --version` included. The curl headers serve for types and constants
// only; every call goes through this table.

#include <expected>
#include <string>

#include <curl/curl.h>

namespace vek::http {

struct CurlApi {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_strerror) url_strerror = nullptr;
  decltype(&::curl_free) free = nullptr;
};

// The file name libcurl is loaded from.
inline constexpr const char* kCurlLibrary = "libcurl.so.4";

// The process's table: loaded and initialised by the first caller (once,
// safe from any thread); the error says why libcurl is not available.
std::expected<const CurlApi*, std::string> curl();

// Opens `file_name` and fills a table from it, without initialising the
// library or touching the process's table (for tests).
std::expected<CurlApi, std::string> load_curl(const char* file_name);

}  // namespace vek::http
