// The tokenizer components that `tokenizer.json` can name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/tokenizer/component.h"

namespace vnxp::tok {

class SplitPattern;

// Byte-pair model: merges adjacent symbols by rank until none applies.
struct BpePair {
  std::string first;
  std::string second;
  bool operator==(const BpePair&) const = default;
};

struct PairHash {
  std::size_t operator()(const BpePair& p) const {
    return std::hash<std::string>{}(p.first) ^ (std::hash<std::string>{}(p.second) << 32);
  }
};

class BpeModel : public ITokenModel {
 public:
  // Reads "vocab", "merges" (each entry either ["a","b"] or "a b") and
  // "ignore_merges". Throws on negative ids and malformed merge entries.
  explicit BpeModel(const json::Value& cfg);
  std::vector<int> encode(const std::string& piece) const override;
  std::string decode(const std::vector<int>& ids) const override;

  // Rank of a merge, -1 when the pair is not in the merge list.
  int rank(const std::string& first, const std::string& second) const;

 private:
  struct Merge {
    int rank;
    int id;  // id of the merged symbol
  };
  std::unordered_map<std::string, int> vocab_;
  std::vector<std::string> id_to_token_;
  std::unordered_map<BpePair, int, PairHash> merges_;
  // The same merges keyed by the two symbols' ids, for the merge loop.
  std::unordered_map<std::uint64_t, Merge> merge_ids_;
  bool ignore_merges_ = false;
};

class NfcNorm : public INormalizer {
 public:
  std::string normalize(const std::string& text) const override;
};

class SequenceNorm : public INormalizer {
 public:
  explicit SequenceNorm(const json::Value& cfg);
  std::string normalize(const std::string& text) const override;

 private:
  std::vector<std::unique_ptr<INormalizer>> steps_;
};

// Maps every byte to a printable character of the byte-level alphabet, after
// splitting with the GPT-2 pattern when "use_regex" asks for it.
class ByteLevelPreTok : public IPreTokenizer {
 public:
  explicit ByteLevelPreTok(const json::Value& cfg);
  ~ByteLevelPreTok() override;
  std::vector<Piece> pre_tokenize(const std::string& text) const override;

 private:
  bool add_prefix_space_ = false;
  std::unique_ptr<SplitPattern> split_;
};

class DigitsPreTok : public IPreTokenizer {
 public:
  explicit DigitsPreTok(const json::Value& cfg);
  std::vector<Piece> pre_tokenize(const std::string& text) const override;

 private:
  bool individual_digits_ = false;
};

class SequencePreTok : public IPreTokenizer {
 public:
  explicit SequencePreTok(const json::Value& cfg);
  std::vector<Piece> pre_tokenize(const std::string& text) const override;

 private:
  std::vector<std::unique_ptr<IPreTokenizer>> steps_;
};

// Splits by the regular expression or string of its "pattern" member.
class SplitPreTok : public IPreTokenizer {
 public:
  enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };
  explicit SplitPreTok(const json::Value& cfg);
  ~SplitPreTok() override;
  std::vector<Piece> pre_tokenize(const std::string& text) const override;

 private:
  std::unique_ptr<SplitPattern> pattern_;
  Behavior behavior_ = Behavior::Isolated;
  bool invert_ = false;
};

class ByteLevelDecoder : public IDecoder {
 public:
  std::string decode(const std::string& text) const override;
};

// Ordered spans of a text: the pattern's matches and the gaps between them.
struct Span {
  std::size_t begin;
  std::size_t end;
  bool match;
};

// A split pattern: a regular expression in the dialect tokenizer files use,
// run through RE2. RE2 has no look-around, so the one look-ahead these files
// use, whitespace not followed by a non-space (`\s+(?!\S)`), is matched by hand.
class SplitPattern {
 public:
  static std::unique_ptr<SplitPattern> regex(const std::string& pattern);
  static std::unique_ptr<SplitPattern> literal(const std::string& text);
  ~SplitPattern();
  // Every match and gap, in order, covering `text` (valid UTF-8).
  std::vector<Span> find_all(const std::string& text) const;

 private:
  struct Unit;
  SplitPattern();
  std::size_t match_at(const std::string& text, std::size_t pos) const;
  std::vector<Unit> units_;
};

// The GPT-2 split pattern, used by a "ByteLevel" pre-tokenizer with "use_regex".
extern const char* const kGpt2Pattern;

}  // namespace vnxp::tok
