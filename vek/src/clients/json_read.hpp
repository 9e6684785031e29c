#pragma once

// Reading streamed payloads as typed records. Include only from sources: it
// pulls in the full JSON library.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/json_depth.hpp"

namespace vek::http {
class Response;
}

namespace vek::clients::json_read {

using nlohmann::json;

// One JSON document; nothing when the text is not exactly one document, an
// object in it repeats a member name or it nests deeper than
// util::kMaxPeerJsonDepth.
std::optional<json> parse_strict(std::string_view text);

// The parser's complaint about a text that is not one JSON document, in
// the plain form "expected value at line 1 column 1" (or the nesting
// refusal); empty when it parses.
std::string parse_error_text(std::string_view text);

// A field of a record that may be an object (by name) or an array (by
// position). Absent and null both give nothing.
const json* field(const json& record, std::string_view name, size_t position);

// A record must be an object or an array of at most `fields` members.
bool is_record(const json& value, size_t fields);

// Typed optional reads; false means the member has the wrong type.
bool opt_string(const json* v, std::optional<std::string>& out);
bool opt_u64(const json* v, std::optional<uint64_t>& out);
bool opt_bool(const json* v, std::optional<bool>& out);

// Encodes text as a JSON string literal.
std::string quoted(std::string_view text);

// Compact JSON text; invalid UTF-8 is replaced instead of throwing.
std::string dump(const json& value);

// What a host says went wrong, from an error event or an error answer's
// body: `error.message`, a string `error`, or a string `message`; else the
// text itself, trimmed. Invalid UTF-8 is replaced; at most `limit` bytes
// are kept (cut on a character boundary).
std::string host_message(std::string_view body, size_t limit = 2000);
// Text from a host, trimmed, invalid UTF-8 replaced, cut to `limit` bytes.
std::string bounded_text(std::string_view text, size_t limit = 2000);
// The same for an already parsed value (nothing when it names none).
std::optional<std::string> host_message_of(const json& value);
// The host's message from the rest of an error answer's body, of which at
// most 64 KiB are read; empty when the body cannot be read.
std::string host_message_of(http::Response& answer);

}  // namespace vek::clients::json_read
