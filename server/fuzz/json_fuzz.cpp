// Fuzz target for the JSON reader and writer.
//
// Every input is read both as a string and as a view over the exact bytes
// (so a read past the end shows up under AddressSanitizer). Both readers must
// agree, and a value that was read must be written as text that reads back
// to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "server/json/json.h"

namespace {

std::optional<std::string> read_and_dump(std::string_view text, bool as_view) {
  try {
    vnxp::json::Value v = as_view ? vnxp::json::parse_prefix(text) : vnxp::json::parse(std::string(text));
    return vnxp::json_dump(v);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

[[noreturn]] void fail(const char* what, const std::string& a, const std::string& b) {
  std::fprintf(stderr, "json_fuzz: %s\n  first:  %s\n  second: %s\n", what, a.c_str(), b.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::optional<std::string> from_string = read_and_dump(text, false);
  std::optional<std::string> from_view = read_and_dump(text, true);
  if (from_string.has_value() != from_view.has_value())
    fail("parse and parse_prefix disagree on success", from_string.value_or("<error>"), from_view.value_or("<error>"));
  if (!from_string) return 0;
  if (*from_string != *from_view) fail("parse and parse_prefix read different values", *from_string, *from_view);

  // The written text must read back, and writing it again gives the same text.
  std::optional<std::string> again = read_and_dump(*from_string, false);
  if (!again) fail("written text does not read back", *from_string, "<error>");
  if (*again != *from_string) fail("written text reads back as another value", *from_string, *again);

  // A string literal built with json_escape reads back as the same bytes.
  try {
    vnxp::json::Value s = vnxp::json::parse("\"" + vnxp::json_escape(std::string(text)) + "\"");
    if (s.kind != vnxp::json::Kind::String || s.string != text)
      fail("escaped string reads back differently", std::string(text), s.string);
  } catch (const std::exception&) {
    // Bytes the reader refuses inside strings (such as broken UTF-8).
  }
  return 0;
}
