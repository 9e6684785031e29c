/*
 * Byte-pair-encoding token model. The constructor turns the config's vocabulary and merge list
 * into hash maps, and encode cuts a piece into UTF-8 characters and joins neighbours by rank until
 * no listed pair is left. Encoding works on ids: a merge is found by the two ids packed into one
 * key, so no strings are built while merging. decode goes the other way through a table indexed by
 * id.
 */
#include <climits>
#include <queue>

#include <fmt/format.h>

#include "server/tokenizer/components.h"

namespace vnxp::tok {

namespace {

std::uint64_t pair_key(int a, int b) {
  // Each id goes through uint32 first, so a negative b cannot sign-extend over the upper half; ids
  // 1 and 2 give 0x0000000100000002.
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(a)) << 32) | static_cast<std::uint32_t>(b);
}

int to_id(const json::Value& v, const std::string& what) {
  double d = v.number;
  // Written as !(d >= 0) so that NaN is refused too. A fraction passes and is cut: 3.7 becomes 3.
  if (v.kind != json::Kind::Number || !(d >= 0) || d > INT_MAX)
    throw std::runtime_error(fmt::format("tok: bad id for token '{}'", what));
  return static_cast<int>(d);
}

// Length of the symbol that starts with lead byte `b`.
std::size_t symbol_length(unsigned char b) {
  if (b < 0x80) return 1;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  return 4;
}

}  // namespace

BpeModel::BpeModel(const json::Value& cfg) {
  // Set before the reserve calls below, which work out their bucket counts from it.
  vocab_.max_load_factor(1.0f);
  merges_.max_load_factor(1.0f);
  merge_ids_.max_load_factor(1.0f);
  const json::Value& vocab = cfg["vocab"];
  id_to_token_.resize(vocab.object.size());
  vocab_.reserve(vocab.object.size());
  for (const auto& [token, idv] : vocab.object) {
    int id = to_id(idv, token);
    vocab_[token] = id;
    // Ids may have gaps: id 10 in a vocabulary of 3 entries grows the table to 11. Slots no token
    // claims stay empty and decode to nothing.
    if (static_cast<std::size_t>(id) >= id_to_token_.size()) id_to_token_.resize(static_cast<std::size_t>(id) + 1);
    id_to_token_[static_cast<std::size_t>(id)] = token;
  }

  const json::Value& merges = cfg["merges"];
  merges_.reserve(merges.array.size());
  merge_ids_.reserve(merges.array.size());
  for (std::size_t i = 0; i < merges.array.size(); ++i) {
    const json::Value& m = merges.array[i];
    BpePair pair;
    if (m.kind == json::Kind::Array && m.size() == 2 && m[0].kind == json::Kind::String &&
        m[1].kind == json::Kind::String) {
      pair = {m[0].string, m[1].string};
    } else if (m.kind == json::Kind::String && m.string.find(' ') != std::string::npos &&
               m.string.find(' ') == m.string.rfind(' ')) {
      // The older text form: the two symbols separated by one space.
      std::size_t sp = m.string.find(' ');
      pair = {m.string.substr(0, sp), m.string.substr(sp + 1)};
    } else {
      throw std::runtime_error(fmt::format("tok: bad merge entry at index {}", i));
    }
    // Position in the list is the priority, 0 being the strongest. A pair listed twice keeps its
    // last rank in both maps.
    int rank = static_cast<int>(i);
    auto a = vocab_.find(pair.first);
    auto b = vocab_.find(pair.second);
    auto ab = vocab_.find(pair.first + pair.second);
    // A merge whose symbols are not in the vocabulary can never apply.
    if (a != vocab_.end() && b != vocab_.end() && ab != vocab_.end())
      merge_ids_[pair_key(a->second, b->second)] = Merge{rank, ab->second};
    // Moves the strings out of pair, so it has to follow the three lookups. Pairs that fail those
    // lookups are still stored here, and rank() reports them.
    merges_[std::move(pair)] = rank;
  }
  ignore_merges_ = cfg["ignore_merges"].kind == json::Kind::Bool && cfg["ignore_merges"].boolean;
}

int BpeModel::rank(const std::string& first, const std::string& second) const {
  auto it = merges_.find(BpePair{first, second});
  return it == merges_.end() ? -1 : it->second;
}

std::vector<int> BpeModel::encode(const std::string& piece) const {
  if (piece.empty()) return {};
  // A piece that is a token as a whole skips merging; any other piece still goes through the
  // merges below.
  if (ignore_merges_) {
    auto it = vocab_.find(piece);
    if (it != vocab_.end()) return {it->second};
  }

  // Symbols as a doubly linked list over the piece's characters; merges are
  // taken lowest rank first, leftmost first among equal ranks.
  struct Symbol {
    int id;
    int prev;
    int next;
    bool alive;
  };
  std::vector<Symbol> syms;
  syms.reserve(piece.size());
  for (std::size_t i = 0; i < piece.size();) {
    // Clipped so that a character cut off at the end of the piece does not read past it.
    std::size_t len = std::min(symbol_length(static_cast<unsigned char>(piece[i])), piece.size() - i);
    auto it = vocab_.find(piece.substr(i, len));
    int n = static_cast<int>(syms.size());
    // An unknown character gets id -1, which consider() refuses, so it never merges and comes out
    // as id 0.
    syms.push_back({it == vocab_.end() ? -1 : it->second, n - 1, n + 1, true});
    i += len;
  }
  syms.back().next = -1;

  struct Candidate {
    int rank;
    int pos;
    int left_id;
    int right_id;
    // With std::greater this makes the queue a min-heap: rank 3 at position 7 comes out before
    // rank 5 at position 0.
    bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
  };
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
  auto consider = [&](int left) {
    if (left < 0) return;
    int right = syms[static_cast<std::size_t>(left)].next;
    if (right < 0) return;
    int a = syms[static_cast<std::size_t>(left)].id;
    int b = syms[static_cast<std::size_t>(right)].id;
    if (a < 0 || b < 0) return;
    auto it = merge_ids_.find(pair_key(a, b));
    if (it != merge_ids_.end()) queue.push({it->second.rank, left, a, b});
  };
  for (int i = 0; i + 1 < static_cast<int>(syms.size()); ++i) consider(i);

  while (!queue.empty()) {
    Candidate c = queue.top();
    queue.pop();
    Symbol& left = syms[static_cast<std::size_t>(c.pos)];
    // Skip candidates that earlier merges made stale.
    if (!left.alive || left.id != c.left_id || left.next < 0) continue;
    Symbol& right = syms[static_cast<std::size_t>(left.next)];
    if (right.id != c.right_id) continue;
    // The survivor keeps the left slot, so slot order remains text order. With "b c" at rank 0 and
    // "a bc" at rank 1, "abc" first turns slot 1 into "bc", then slot 0 into "abc".
    left.id = merge_ids_.at(pair_key(c.left_id, c.right_id)).id;
    right.alive = false;
    left.next = right.next;
    if (right.next >= 0) syms[static_cast<std::size_t>(right.next)].prev = c.pos;
    // Only the pairs on either side of the merged symbol are new, so only these two are queued;
    // old entries for them fail the id checks above.
    consider(left.prev);
    consider(c.pos);
  }

  std::vector<int> ids;
  for (const Symbol& s : syms)
    if (s.alive) ids.push_back(s.id < 0 ? 0 : s.id);
  return ids;
}

std::string BpeModel::decode(const std::vector<int>& ids) const {
  std::string out;
  for (int id : ids)
    if (id >= 0 && static_cast<std::size_t>(id) < id_to_token_.size()) out += id_to_token_[static_cast<std::size_t>(id)];
  return out;
}

static Registrar<ITokenModel, BpeModel> reg("BPE");
int link_model_bpe = 0;

}  // namespace vnxp::tok
