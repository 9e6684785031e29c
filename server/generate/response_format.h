// The OpenAI-style "response_format" request member and a check of a
// finished answer against it.
#pragma once

#include <cstdint>
#include <string>

#include "server/json/json.h"

namespace vnxp {

struct ResponseFormat {
  enum Kind : uint32_t { none = 0, json_object = 1, json_schema = 2 };
  uint32_t kind = none;
  json::Value schema;  // for json_schema: response_format.json_schema.schema (null when absent)
};

// Reads the request body's "response_format"; anything not recognised gives
// kind none. Never throws for content.
ResponseFormat parse_response_format(const json::Value& body);

// Whether the answer text satisfies the format: any text for none, a JSON
// object for json_object, and one passing schema_ok for json_schema.
bool validate_output(const std::string& text, const ResponseFormat& format);

// A shallow check: required member names, then the "type" of each listed
// property present in the value. Nested schemas are not looked at.
bool schema_ok(const json::Value& value, const json::Value& schema);

}  // namespace vnxp
