#pragma once

// The file forms of the conversation records, as typed-record codecs: the
// session file embeds them (for example `record::list(message_codec())`),
// and the JSON readers of message_json.hpp use the same rules.
//
// A tool call's input is stored as a table when TOML can hold it. An input
// that TOML cannot hold (a JSON null anywhere inside, or an integer beyond
// the signed 64-bit range) is stored instead as its JSON text under the key
// "input_json", so a session holding such a call still saves and reads back
// unchanged.

#include <vector>

#include "provider/message.hpp"
#include "record/record.hpp"

namespace vek::provider {

const record::Codec<ImageSource>& image_source_codec();
const record::Codec<ContentBlock>& content_block_codec();
const record::Codec<ApiMessage>& message_codec();
const record::Codec<std::vector<ApiMessage>>& messages_codec();

// A JSON value as a record tree (objects keep ascending key order) and back.
// `from_tree` turns non-finite floats into null and datetimes into text.
record::Value json_to_tree(const JsonValue& value);
JsonValue tree_to_json(const record::Value& tree);
// Whether TOML can hold the value as it is (no null, no integer beyond the
// signed 64-bit range, at any depth).
bool toml_can_hold(const JsonValue& value);

}  // namespace vek::provider
