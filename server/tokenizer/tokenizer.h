// Text to token ids and back, for the loaded model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "server/json/json.h"

namespace vnxp {

// A byte range [begin, end) of a text.
struct ByteRange {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Shared, immutable and safe to use from several threads at once; copies
// share one implementation.
class Tokenizer {
 public:
  struct Impl;

  // Reads `tokenizer.json`; throws std::runtime_error on any failure.
  static Tokenizer from_file(const std::string& path);
  static Tokenizer from_json(const json::Value& doc);

  // Added (special) tokens are recognised anywhere in `text`: for text the
  // server itself writes, such as a rendered chat template.
  std::vector<int> encode(const std::string& text) const;
  // Added tokens are recognised only outside `untrusted`: the byte ranges
  // of `text` that came from a user, a tool or a web page. The rest of the
  // text is tokenized exactly as by the overload above.
  std::vector<int> encode(const std::string& text, std::span<const ByteRange> untrusted) const;
  // No added token is recognised anywhere.
  std::vector<int> encode_plain(const std::string& text) const;

  // Bytes of the ids' text; special tokens come out as their text. The result
  // may end inside a UTF-8 character when the ids end inside one.
  std::string decode(const std::vector<int>& ids) const;

  // Id of an added token's content, or -1.
  int added_token_id(const std::string& content) const;

  // No token stands for more bytes of text than this (normalisation
  // included), so a text of n bytes takes at least n / this many tokens:
  // a prompt too long for the context is known before it is tokenized.
  // 0 when no tokenizer is loaded.
  std::size_t max_bytes_per_token() const;

  bool loaded() const { return impl != nullptr; }

  std::shared_ptr<const Impl> impl;
  std::int32_t eos_id = -1;
};

struct TokenizerCheck {
  bool ok = true;
  std::string message;
  std::int32_t max_id = -1;
  std::int32_t vocab_rows = 0;
};

// Checks a parsed tokenizer.json and tokenizer_config.json against the
// model's number of vocabulary rows; never throws for their content.
TokenizerCheck validate_tokenizer(const json::Value& tokenizer, const json::Value& tokenizer_config, int vocab_rows);

}  // namespace vnxp
