#include <mutex>

#include "server/tokenizer/components.h"
#include "server/tokenizer/unicode.h"

namespace vnxp::tok {

namespace {

bool flag(const json::Value& cfg, const char* key, bool fallback) {
  const json::Value& v = cfg[key];
  return v.kind == json::Kind::Bool ? v.boolean : fallback;
}

std::string to_byte_level(const std::string& text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (unsigned char b : text) utf8_append(out, BYTE2CHAR[b]);
  return out;
}

}  // namespace

ByteLevelPreTok::ByteLevelPreTok(const json::Value& cfg)
    : add_prefix_space_(cfg["add_prefix_space"].kind == json::Kind::Bool && cfg["add_prefix_space"].boolean) {
  // Tokenizer files leave "use_regex" out only where it is on.
  if (flag(cfg, "use_regex", true)) split_ = SplitPattern::regex(kGpt2Pattern);
}

ByteLevelPreTok::~ByteLevelPreTok() = default;

std::vector<Piece> ByteLevelPreTok::pre_tokenize(const std::string& input) const {
  std::string text = input;
  if (add_prefix_space_ && (text.empty() || text[0] != ' ')) text.insert(text.begin(), ' ');
  std::vector<Piece> pieces;
  if (!split_) {
    pieces.push_back({to_byte_level(text)});
    return pieces;
  }
  text = utf8_sanitize(text);
  for (const Span& s : split_->find_all(text)) pieces.push_back({to_byte_level(text.substr(s.begin, s.end - s.begin))});
  return pieces;
}

namespace {

// Inverse of the byte-level alphabet, by code point; -1 outside it.
const std::array<int, 324>& char2byte() {
  static const std::array<int, 324> table = [] {
    std::array<int, 324> t;
    t.fill(-1);
    for (unsigned b = 0; b < 256; ++b) t[BYTE2CHAR[b]] = static_cast<int>(b);
    return t;
  }();
  return table;
}

}  // namespace

// Characters of the byte-level alphabet become the bytes they stand for;
// any other character (as found in added or hand-made tokens) is kept as it is.
std::string ByteLevelDecoder::decode(const std::string& text) const {
  const auto& table = char2byte();
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = utf8_valid_length(text, i);
    if (n == 0) {
      out += text[i++];
      continue;
    }
    unsigned cp = utf8_decode(text.substr(i, n))[0];
    if (cp < table.size() && table[cp] >= 0) {
      out += static_cast<char>(table[cp]);
    } else {
      out.append(text, i, n);
    }
    i += n;
  }
  return out;
}

static Registrar<IPreTokenizer, ByteLevelPreTok> reg("ByteLevel");
static Registrar<IDecoder, ByteLevelDecoder> reg_decoder("ByteLevel");
int link_pretok_bytelevel = 0;

}  // namespace vnxp::tok
