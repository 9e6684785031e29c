/*
 * Builds a tokenizer from parsed JSON and turns text into ids and ids back into text. `from_json`
 * asks the component registries for a normalizer, pre-tokenizer, model and decoder, fills the
 * added-token tables and computes the bytes-per-token bound. The public methods then only read
 * that finished state through a shared pointer to const. Encoding cuts added tokens out of the raw
 * text and sends each stretch between them through normalizer, pre-tokenizer and model in that
 * order; decoding joins model tokens into runs and hands each run to the decoder.
 * `validate_tokenizer` stands apart and inspects the JSON documents without building anything.
 */
#include "server/tokenizer/tokenizer.h"

#include <algorithm>
#include <bitset>
#include <climits>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "server/tokenizer/component.h"

namespace vnxp::tok {
// Each component unit defines one of these; referring to them keeps the units
// (and so their registrars) in a program linked from the static library.
extern int link_model_bpe, link_norm_nfc, link_norm_sequence, link_pretok_bytelevel, link_pretok_digits,
    link_pretok_sequence, link_pretok_split;
}  // namespace vnxp::tok

namespace vnxp {

// A const array at namespace scope has internal linkage by default. This declaration gives it
// external linkage, so the compiler has to emit the table, and with it the references that pull
// the component units into the link.
extern int* const kTokenizerComponentUnits[];
int* const kTokenizerComponentUnits[] = {&tok::link_model_bpe,        &tok::link_norm_nfc,
                                         &tok::link_norm_sequence,    &tok::link_pretok_bytelevel,
                                         &tok::link_pretok_digits,    &tok::link_pretok_sequence,
                                         &tok::link_pretok_split};

namespace {

// `is_transparent`, together with `std::equal_to<>`, lets the map be searched with a string_view,
// so the added-token search builds no temporary string for each candidate.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

// Filled once by `from_json` and reached only as const afterwards. The normalizer, pre-tokenizer
// and decoder may be null, meaning that step is skipped; the model is used without a null test.
struct Tokenizer::Impl {
  std::unique_ptr<tok::INormalizer> normalizer;
  std::unique_ptr<tok::IPreTokenizer> pre_tokenizer;
  std::unique_ptr<tok::ITokenModel> model;
  std::unique_ptr<tok::IDecoder> decoder;
  std::unordered_map<std::string, int, StringHash, std::equal_to<>> added_by_content;
  std::unordered_map<int, std::string> added_by_id;
  // For the added-token search: the distinct content lengths, longest first,
  // and the bytes a content can start with.
  std::vector<std::size_t> lengths;
  // Lets the search reject most positions with one bit test instead of one hash lookup for each
  // length.
  std::bitset<256> first_bytes;
  std::size_t max_bytes_per_token = 0;

  struct Match {
    std::size_t begin;
    std::size_t end;
    int id;
  };

  // Leftmost added token at or after `pos` and before `limit`, the longest
  // where several start at the same byte.
  bool find_added(const std::string& text, std::size_t pos, std::size_t limit, Match& m) const {
    for (std::size_t i = pos; i < limit; ++i) {
      if (!first_bytes.test(static_cast<unsigned char>(text[i]))) continue;
      // Lengths run from longest to shortest, so the first hit is the longest. With contents
      // `<a>`, `<a><b>` and ` sp ` the lengths are 6, 4, 3, and `<a><b>` matches at 6 before `<a>`
      // is tried.
      for (std::size_t len : lengths) {
        // A content that would cross `limit` is passed over, but a shorter one may still fit,
        // hence continue and not break.
        if (i + len > limit) continue;
        auto it = added_by_content.find(std::string_view(text).substr(i, len));
        if (it != added_by_content.end()) {
          m = {i, i + len, it->second};
          return true;
        }
      }
    }
    return false;
  }

  // Appends the ids of one stretch holding no recognised added token. Empty text is dropped both
  // before and after normalization, so the model is not called for it.
  void encode_segment(const std::string& segment, std::vector<int>& out) const {
    if (segment.empty()) return;
    std::string text = normalizer ? normalizer->normalize(segment) : segment;
    if (text.empty()) return;
    // Without a pre-tokenizer the model receives the whole normalized stretch as a single piece.
    if (!pre_tokenizer) {
      auto ids = model->encode(text);
      out.insert(out.end(), ids.begin(), ids.end());
      return;
    }
    for (const tok::Piece& p : pre_tokenizer->pre_tokenize(text)) {
      auto ids = model->encode(p.text);
      out.insert(out.end(), ids.begin(), ids.end());
    }
  }

  // Added tokens are split off the raw text first, then every plain stretch
  // between them is normalized, pre-tokenized and encoded on its own.
  std::vector<int> encode(const std::string& text, std::span<const ByteRange> untrusted, bool match_added) const {
    // The parts of `text` in which added tokens are searched: the complement of `untrusted`,
    // ascending and disjoint. It stays empty when `match_added` is false, so the whole text
    // becomes one plain stretch.
    std::vector<ByteRange> trusted;
    if (match_added) {
      std::vector<ByteRange> skip(untrusted.begin(), untrusted.end());
      // Callers may pass ranges in any order. The sweep below needs them by ascending begin.
      std::sort(skip.begin(), skip.end(), [](const ByteRange& a, const ByteRange& b) { return a.begin < b.begin; });
      std::size_t at = 0;
      for (const ByteRange& r : skip) {
        // Clamping to the text size lets a range run past the end: for 5 bytes of text and the
        // range {2, 500}, only [0, 2) is searched.
        std::size_t b = std::min(r.begin, text.size());
        if (b > at) trusted.push_back({at, b});
        // Taking the maximum keeps `at` from moving back when a range lies inside or overlaps an
        // earlier one.
        at = std::max(at, std::min(r.end, text.size()));
      }
      if (at < text.size()) trusted.push_back({at, text.size()});
    }
    std::vector<int> out;
    // Start of the text not yet encoded. It is kept across ranges, so range borders alone do not
    // split a plain stretch; only a matched token does.
    std::size_t plain_from = 0;
    for (const ByteRange& r : trusted) {
      std::size_t pos = r.begin;
      Match m;
      // The search stops at the end of the range, so a token that reaches into an excluded part is
      // not matched.
      while (pos < r.end && find_added(text, pos, r.end, m)) {
        encode_segment(text.substr(plain_from, m.begin - plain_from), out);
        out.push_back(m.id);
        pos = plain_from = m.end;
      }
    }
    // The rest after the last match, or the whole text when nothing matched.
    encode_segment(text.substr(plain_from), out);
    return out;
  }

  std::string decode(const std::vector<int>& ids) const {
    std::string out;
    // Collected before decoding because one character's bytes may be spread over several tokens,
    // and the decoder should see them together.
    std::string pending;  // token strings of consecutive model tokens
    auto flush = [&] {
      if (pending.empty()) return;
      out += decoder ? decoder->decode(pending) : pending;
      pending.clear();
    };
    for (int id : ids) {
      auto it = added_by_id.find(id);
      if (it != added_by_id.end()) {
        // Added tokens are text as written, not byte-level symbols.
        flush();
        out += it->second;
      } else {
        pending += model->decode({id});
      }
    }
    flush();
    return out;
  }
};

Tokenizer Tokenizer::from_file(const std::string& path) { return from_json(json::parse_file(path)); }

Tokenizer Tokenizer::from_json(const json::Value& doc) {
  auto impl = std::make_shared<Impl>();
  impl->added_by_content.max_load_factor(1.0f);
  impl->added_by_id.max_load_factor(1.0f);
  if (doc["normalizer"].kind != json::Kind::Null)
    impl->normalizer = tok::Registry<tok::INormalizer>::instance().make(doc["normalizer"]);
  if (doc["pre_tokenizer"].kind != json::Kind::Null)
    impl->pre_tokenizer = tok::Registry<tok::IPreTokenizer>::instance().make(doc["pre_tokenizer"]);
  // The model is the one component that must be present: without it the registry is asked for an
  // empty type and throws.
  impl->model = tok::Registry<tok::ITokenModel>::instance().make(doc["model"]);
  if (doc["decoder"].kind != json::Kind::Null)
    impl->decoder = tok::Registry<tok::IDecoder>::instance().make(doc["decoder"]);

  const json::Value& added = doc["added_tokens"];
  std::unordered_set<std::size_t> lengths;
  for (std::size_t i = 0; i < added.size(); ++i) {
    const json::Value& entry = added[i];
    const json::Value& idv = entry["id"];
    // Written as `!(number >= 0)` so that NaN is rejected too. The upper limit keeps the cast to
    // int in range.
    if (idv.kind != json::Kind::Number || !(idv.number >= 0) || idv.number > INT_MAX)
      throw std::runtime_error(fmt::format("tok: added token {} has no valid id", i));
    if (entry["content"].kind != json::Kind::String || entry["content"].string.empty())
      throw std::runtime_error(fmt::format("tok: added token {} has empty content", i));
    int id = static_cast<int>(idv.number);
    const std::string& content = entry["content"].string;
    // A repeated content keeps its last id for encoding, while its earlier ids still decode
    // through `added_by_id`. A repeated id decodes to its last content.
    impl->added_by_content[content] = id;
    impl->added_by_id[id] = content;
  }
  for (const auto& [content, id] : impl->added_by_content) {
    lengths.insert(content.size());
    impl->first_bytes.set(static_cast<unsigned char>(content[0]));
  }
  impl->lengths.assign(lengths.begin(), lengths.end());
  // Sorting through reverse iterators leaves the vector in descending order, which `find_added`
  // relies on and which makes `front()` below the longest length.
  std::sort(impl->lengths.rbegin(), impl->lengths.rend());

  // A vocabulary entry's text is at least as long as the bytes it stands
  // for (byte-level symbols take one or two bytes each for one byte), and
  // a character outside the vocabulary takes a token of its own (at most
  // four bytes). Composition can shorten text: NFC makes one three-byte
  // Hangul syllable of three three-byte jamo.
  std::size_t longest = 4;
  const json::Value& vocab = doc["model"]["vocab"];
  // The vocabulary may be an object keyed by token text or an array whose entries hold the text
  // first; whichever form is not used should add nothing here.
  for (const auto& [token, id] : vocab.object) longest = std::max(longest, token.size());
  for (const json::Value& entry : vocab.array)
    if (entry.kind == json::Kind::Array) longest = std::max(longest, entry[std::size_t{0}].string.size());
  if (!impl->lengths.empty()) longest = std::max(longest, impl->lengths.front());
  // The factor 3 covers composition: nine bytes of jamo can become a three-byte syllable, so a
  // token of 3 bytes may stand for 9 bytes of input.
  impl->max_bytes_per_token = impl->normalizer ? 3 * longest : longest;

  Tokenizer t;
  t.impl = std::move(impl);
  return t;
}

namespace {

// Encoding and decoding throw on a tokenizer that was not loaded, whereas `max_bytes_per_token`
// and `added_token_id` answer 0 and -1.
const Tokenizer::Impl& checked(const std::shared_ptr<const Tokenizer::Impl>& impl) {
  if (!impl) throw std::runtime_error("tok: no tokenizer loaded");
  return *impl;
}

}  // namespace

std::vector<int> Tokenizer::encode(const std::string& text) const { return checked(impl).encode(text, {}, true); }

std::vector<int> Tokenizer::encode(const std::string& text, std::span<const ByteRange> untrusted) const {
  return checked(impl).encode(text, untrusted, true);
}

std::vector<int> Tokenizer::encode_plain(const std::string& text) const {
  return checked(impl).encode(text, {}, false);
}

std::string Tokenizer::decode(const std::vector<int>& ids) const { return checked(impl).decode(ids); }

std::size_t Tokenizer::max_bytes_per_token() const { return impl ? impl->max_bytes_per_token : 0; }

int Tokenizer::added_token_id(const std::string& content) const {
  if (!impl) return -1;
  auto it = impl->added_by_content.find(content);
  return it == impl->added_by_content.end() ? -1 : it->second;
}

namespace {

// Saturates instead of casting a value out of range, which would be undefined behaviour. The
// negated comparisons also catch NaN, which gives INT32_MIN and so cannot raise a maximum.
std::int32_t to_i32(double d) {
  if (!(d > INT32_MIN - 1.0) || !(d < INT32_MAX + 1.0)) return d > 0 ? INT32_MAX : INT32_MIN;
  return static_cast<std::int32_t>(d);
}

}  // namespace

TokenizerCheck validate_tokenizer(const json::Value& tokenizer, const json::Value& tokenizer_config, int vocab_rows) {
  TokenizerCheck check;
  check.vocab_rows = vocab_rows;
  const json::Value& vocab = tokenizer["model"]["vocab"];
  for (const auto& [name, idv] : vocab.object) check.max_id = std::max(check.max_id, to_i32(idv.number));
  std::unordered_set<std::string> added;
  const json::Value& list = tokenizer["added_tokens"];
  for (std::size_t i = 0; i < list.size(); ++i) {
    check.max_id = std::max(check.max_id, to_i32(list[i]["id"].number));
    added.insert(list[i]["content"].string);
  }
  // Ids index rows from 0, so the largest allowed id is `vocab_rows - 1`: id 6 fits 7 rows but not
  // 6. A row count below 1 turns the check off.
  if (vocab_rows >= 1 && check.max_id >= vocab_rows) {
    check.ok = false;
    check.message = fmt::format("token id {} >= config vocab_size {} (embedding OOB)", check.max_id, vocab_rows);
    return check;
  }
  // Accepts a token given as a string or as an object with `content`. Other kinds and empty text
  // count as not configured and pass.
  auto check_one = [&](const json::Value& v, const char* label) {
    std::string text;
    if (v.kind == json::Kind::String) {
      text = v.string;
    } else if (v.kind == json::Kind::Object) {
      text = v["content"].string;
    } else {
      return;
    }
    if (text.empty() || added.count(text) || vocab.has(text)) return;
    check.ok = false;
    check.message = fmt::format("{} '{}' has no id in the tokenizer", label, text);
  };
  // These three calls run regardless of each other's result, so when several fail the message
  // names the last one.
  check_one(tokenizer_config["eos_token"], "eos_token");
  check_one(tokenizer_config["pad_token"], "pad_token");
  check_one(tokenizer_config["bos_token"], "bos_token");
  const json::Value& extra = tokenizer_config["additional_special_tokens"];
  // Stops at the first failure, and is not entered at all if a token above has already failed, so
  // that message is kept.
  for (std::size_t i = 0; i < extra.size() && check.ok; ++i) check_one(extra[i], "additional_special_token");
  return check;
}

}  // namespace vnxp
