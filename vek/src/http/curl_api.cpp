/*
 * Looks up libcurl's functions by name at run time, gathers them in a table of pointers and
 * initialises the library once for the process. load_curl does the lookup alone and can be called
 * repeatedly; curl() wraps it in a function-local static, runs the global initialisation and keeps
 * either the table or the error text for later callers.
 */
#include "http/curl_api.hpp"

#include "util/env.hpp"
#include "util/shared_library.hpp"

namespace vek::http {

std::expected<CurlApi, std::string> load_curl(const char* file_name) {
  util::SharedLibrary lib(file_name);
  CurlApi api;
  lib.bind(api.global_init, "curl_global_init");
  lib.bind(api.easy_init, "curl_easy_init");
  lib.bind(api.easy_cleanup, "curl_easy_cleanup");
  lib.bind(api.easy_setopt, "curl_easy_setopt");
  lib.bind(api.easy_getinfo, "curl_easy_getinfo");
  lib.bind(api.easy_strerror, "curl_easy_strerror");
  lib.bind(api.multi_init, "curl_multi_init");
  lib.bind(api.multi_cleanup, "curl_multi_cleanup");
  lib.bind(api.multi_add_handle, "curl_multi_add_handle");
  lib.bind(api.multi_remove_handle, "curl_multi_remove_handle");
  lib.bind(api.multi_perform, "curl_multi_perform");
  lib.bind(api.multi_info_read, "curl_multi_info_read");
  lib.bind(api.multi_poll, "curl_multi_poll");
  lib.bind(api.slist_append, "curl_slist_append");
  lib.bind(api.slist_free_all, "curl_slist_free_all");
  lib.bind(api.url, "curl_url");
  lib.bind(api.url_cleanup, "curl_url_cleanup");
  lib.bind(api.url_set, "curl_url_set");
  lib.bind(api.url_get, "curl_url_get");
  lib.bind(api.url_strerror, "curl_url_strerror");
  lib.bind(api.free, "curl_free");
  // The bindings are checked together here, so a table is handed out only when lib.ok() still
  // holds after the last of them.
  if (!lib.ok()) return std::unexpected(lib.error());
  return api;
}

std::expected<const CurlApi*, std::string> curl() {
  struct Loaded {
    CurlApi api;
    std::string error;
  };
  // A function-local static: initialised once, other callers wait for it.
  static const Loaded loaded = [] {
    Loaded out;
    // The library and those it loads read the environment while they start;
    // the facade's lock keeps that from racing a change made elsewhere.
    util::env::locked([&] {
      auto table = load_curl(kCurlLibrary);
      if (!table) {
        out.error = table.error();
      } else if (table->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        out.error = "libcurl could not be initialised";
      } else {
        out.api = *table;
      }
    });
    return out;
  }();
  // The outcome is fixed by the first call: a failed load is kept as well, so later calls return
  // the same error without another try.
  if (!loaded.error.empty()) return std::unexpected("the HTTP library is not available (" + loaded.error + ")");
  return &loaded.api;
}

}  // namespace vek::http
