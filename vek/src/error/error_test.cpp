/*
 * Pins the exact display text of each error kind and the code an errno error carries. The expected
 * strings are complete, so any change of a prefix or separator shows up here.
 */
#include "error/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace vek {
namespace {

TEST(ErrorDisplay, EachKindHasItsFixedText) {
  struct Case {
    Error error;
    const char* text;
  };
  // ENOENT passes through both layers: os_error_text adds "(os error 2)" and display() puts "io: "
  // in front.
  const Case cases[] = {
      {Error::cli("unknown argument: -x"), "unknown argument: -x"},
      {Error::config("failed to parse config 'a': b"), "failed to parse config 'a': b"},
      {Error::provider("timeout"), "provider error: timeout"},
      {Error::tool("input", "bad value"), "tool error [input]: bad value"},
      {Error::permission_denied("write /etc"), "permission denied: write /etc"},
      {Error::io_errno(ENOENT), "io: No such file or directory (os error 2)"},
      {Error::json_in("/h/p.json", "expected value at line 1 column 1"),
       "failed to parse JSON in /h/p.json: expected value at line 1 column 1"},
      {Error::json("EOF while parsing"), "json: EOF while parsing"},
      {Error::http("connection refused"), "http: connection refused"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.text);
    // Formatting goes through the fmt formatter, which must agree with display().
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
}

TEST(ErrorDisplay, IoKeepsItsCode) {
  Error e = Error::io_errno(EACCES);
  EXPECT_EQ(e.kind(), Error::Kind::Io);
  EXPECT_EQ(e.code().value(), EACCES);
}

}  // namespace
}  // namespace vek
