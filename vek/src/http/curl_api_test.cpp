/*
 * Checks that load_curl either fills the table or fails with a text that names the cause, and that
 * URLs can be parsed and resolved once curl() has supplied its table. The first test opens real
 * libcurl and zlib files by name, so both have to be installed.
 */
#include "http/curl_api.hpp"

#include <gtest/gtest.h>

#include "http/url.hpp"

namespace vek::http {
namespace {

TEST(CurlLoading, TheLibraryIsLoadedOrTheErrorSaysWhy) {
  struct Case {
    const char* file_name;
    const char* error;  // nullptr: loads
  };
  const Case cases[] = {
      {kCurlLibrary, nullptr},
      {"libvek-no-such-library.so.0", "cannot load libvek-no-such-library.so.0"},
      // A library that loads but is not libcurl.
      {"libz.so.1", "libz.so.1 has no function curl_global_init"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_name);
    auto table = load_curl(c.file_name);
    if (!c.error) {
      ASSERT_TRUE(table) << table.error();
      EXPECT_NE(table->easy_setopt, nullptr);
      EXPECT_NE(table->free, nullptr);
    } else {
      ASSERT_FALSE(table);
      EXPECT_TRUE(table.error().starts_with(c.error)) << table.error();
    }
  }
}

TEST(CurlLoading, UrlsAreReadThroughTheLoadedLibrary) {
  auto api = curl();
  ASSERT_TRUE(api) << api.error();
  auto url = parse_url("HTTPS://Example.COM:8443/a/b?q=1");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->host, "example.com");
  EXPECT_EQ(url->effective_port(), 8443);
  // The base path /a/b lies in the directory /a/, and ../ climbs from there to the root, which
  // gives /c.
  auto next = resolve_url(*url, "../c");
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->path, "/c");
  EXPECT_EQ(next->host, "example.com");
  EXPECT_FALSE(parse_url("not a url"));
}

}  // namespace
}  // namespace vek::http
