/*
 * Turns the body of an embeddings request into token rows, runs the model on each row and writes
 * the resulting vectors as a JSON reply. Parsing settles all input errors as BadRequest, before
 * any model work. pool_rows then hands the rows to the inference worker as one job, in which each
 * row is embedded, scaled to unit length and, if asked, shortened, while the caller waits. The
 * forward pass returns its vector through shared arch_* state, which embed_row must set up before
 * the pass and read after it.
 */
#include "server/front/embeddings.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <future>
#include <limits>

#include <fmt/format.h>

#include "server/arch/registry.h"
#include "server/array/ops.hpp"
#include "server/front/worker.h"

namespace vnxp {

namespace {

// Cuts toward zero and clamps: 3.9 gives 3, 1e12 gives 2147483647 and NaN gives 0. The range tests
// must come before the cast, because converting a double that does not fit an int32_t is undefined
// behaviour.
int32_t to_int32(double d) {
  if (std::isnan(d)) return 0;
  const double t = std::trunc(d);
  if (t >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (t <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(t);
}

}  // namespace

// Anything that is neither an array nor a non-empty object gives an empty row instead of an error
// here; parse_embeddings_request rejects empty rows at its end.
std::vector<int> row_from_ints(const json::Value& list) {
  std::vector<int> row;
  if (list.kind == json::Kind::Array) {
    for (const json::Value& v : list.array) {
      if (v.kind != json::Kind::Number) throw BadRequest("input: token-id arrays must contain only numbers", "input");
      row.push_back(to_int32(v.number));
    }
  } else if (list.kind == json::Kind::Object && !list.object.empty()) {
    throw BadRequest("input: token-id arrays must contain only numbers", "input");
  }
  return row;
}

EmbeddingsRequest parse_embeddings_request(const json::Value& body, const Tokenizer& tokenizer, int32_t vocab_rows,
                                           int64_t context) {
  EmbeddingsRequest r;
  if (body["model"].kind == json::Kind::String) r.model = body["model"].string;
  // A value that is not a number becomes 0, which truncate_dims treats as "keep the full length".
  if (body.has("dimensions"))
    r.dimensions = body["dimensions"].kind == json::Kind::Number ? to_int32(body["dimensions"].number) : 0;
  if (body.has("encoding_format")) {
    const json::Value& f = body["encoding_format"];
    r.encoding_format = f.kind == json::Kind::String ? f.string : std::string();
    if (r.encoding_format != "float" && r.encoding_format != "base64")
      throw BadRequest("encoding_format: must be \"float\" or \"base64\"", "encoding_format");
  }
  // Each item is one forward pass over all its tokens: the context bounds
  // it, a text by its bytes before it is tokenized.
  const auto too_long = [context](size_t item, size_t tokens, const char* at_least) {
    return BadRequest(fmt::format("input: item {} is {}{} tokens, but the model's context holds {} tokens", item + 1,
                                  at_least, tokens, context),
                      "input");
  };
  const size_t per_token = tokenizer.max_bytes_per_token();
  const auto text_row = [&](const std::string& text, size_t item) {
    // The division gives a lower bound on the token count, so a hopelessly long text is refused
    // without the cost of tokenizing it. With 4 bytes per token at most and a context of 10, 44
    // bytes mean at least 11 tokens and fail here; 43 bytes pass and are counted exactly below. A
    // context of 0 or less turns both limits off.
    if (context > 0 && per_token > 0 && text.size() / per_token > static_cast<size_t>(context))
      throw too_long(item, text.size() / per_token, "at least ");
    std::vector<int> row = tokenizer.encode(text);
    if (context > 0 && row.size() > static_cast<size_t>(context)) throw too_long(item, row.size(), "");
    return row;
  };
  const auto id_row = [&](const json::Value& list, size_t item) {
    // Checked before the list is copied, so an oversized array costs no conversion.
    if (context > 0 && list.kind == json::Kind::Array && list.array.size() > static_cast<size_t>(context))
      throw too_long(item, list.array.size(), "");
    return row_from_ints(list);
  };
  const json::Value& input = body["input"];
  if (input.kind == json::Kind::String) {
    if (input.string.empty()) throw BadRequest("input: must not be empty", "input");
    r.rows.push_back(text_row(input.string, 0));
  } else if (input.kind == json::Kind::Array) {
    if (input.array.empty()) throw BadRequest("input: must not be empty", "input");
    // The first element decides how the whole array is read. A flat array of numbers is a single
    // item of token ids, so the limit on items does not apply to it; the context limit in id_row
    // does.
    const bool list_of_items =
        input.array[0].kind == json::Kind::String || input.array[0].kind == json::Kind::Array;
    if (list_of_items && input.array.size() > kMaxEmbeddingItems)
      throw BadRequest(fmt::format("input: {} items, but at most {} are embedded in one request", input.array.size(),
                                   kMaxEmbeddingItems),
                       "input");
    switch (input.array[0].kind) {
      case json::Kind::Number:
        r.rows.push_back(id_row(input, 0));
        break;
      case json::Kind::String:
        for (size_t k = 0; k < input.array.size(); ++k) {
          const json::Value& v = input.array[k];
          // An empty string or an element of another kind becomes an empty row, which keeps rows
          // and input positions aligned until the loop below refuses the request.
          r.rows.push_back(v.kind == json::Kind::String && !v.string.empty() ? text_row(v.string, k)
                                                                             : std::vector<int>{});
        }
        break;
      case json::Kind::Array:
        for (size_t k = 0; k < input.array.size(); ++k) r.rows.push_back(id_row(input.array[k], k));
        break;
      default:
        throw BadRequest("input: array must hold strings, numbers, or arrays", "input");
    }
  } else {
    throw BadRequest("input: required; must be a string or an array", "input");
  }
  for (const std::vector<int>& row : r.rows) {
    if (row.empty()) throw BadRequest("input: an item tokenized to zero tokens", "input");
    // Without a known vocabulary size there is no range to test against, so only the check for
    // empty rows applies.
    if (vocab_rows <= 0) continue;
    // Ids index the embedding table: one outside it must never reach the model.
    for (int id : row)
      if (id < 0 || id >= vocab_rows)
        throw BadRequest(fmt::format("input: token id {} is out of range; the model's vocabulary has ids 0 to {}", id,
                                     vocab_rows - 1),
                         "input");
  }
  return r;
}

// Runs one forward pass and returns the hidden state it published, as floats. Throws on an empty
// row, and when the pass leaves no hidden state behind.
std::vector<float> embed_row(const std::vector<int>& tokens, const ServerState& state) {
  if (tokens.empty()) throw std::runtime_error("embed_row: empty token row");
  const ForwardFn& fwd = ArchRegistry::instance().get(state.config.architecture);
  const int64_t saved_seq = *arch_active_seq();
  // The destructor puts the previous sequence back on every way out, including the throws below,
  // so work that follows finds the sequence it had set. The reset flag is not restored.
  struct Restore {
    int64_t seq;
    ~Restore() { *arch_active_seq() = seq; }
  } restore{saved_seq};
  *arch_active_seq() = -1;
  *arch_reset_flag() = true;
  // Clearing the slot first means that whatever is found after the pass came from this row.
  // Otherwise an architecture that publishes nothing would silently return the vector of an
  // earlier pass.
  arch_last_hidden().reset();
  const std::vector<int32_t> ids(tokens.begin(), tokens.end());
  mx::array out = fwd(mx::array(ids, {static_cast<int32_t>(ids.size())}, mx::int32), state.weights, state.config);
  // MLX arrays are lazy: calling the forward function only builds a graph, and eval makes it run.
  // The converted array h needs its own eval before its data pointer may be read.
  mx::eval(out);
  const std::optional<mx::array>& hidden = arch_last_hidden();
  if (!hidden) throw std::runtime_error("arch published no hidden state for embeddings");
  const mx::array h = mx::astype(*hidden, mx::float32);
  mx::eval(h);
  const float* p = h.data<float>();
  return std::vector<float>(p, p + h.size());
}

// Scales to length 1, so {3, 4} has norm 5 and becomes {0.6, 0.8}. The sum is kept in double
// because the square of a large float, such as 1e30, would overflow a float. A zero vector, or one
// holding NaN or infinity, comes back unchanged instead of being divided by a useless norm.
std::vector<float> l2_normalize(std::vector<float> v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * static_cast<double>(x);
  const double norm = std::sqrt(sum);
  if (sum > 0 && std::isfinite(norm))
    for (float& x : v) x = static_cast<float>(static_cast<double>(x) / norm);
  return v;
}

// A shortened unit vector is no longer of length 1, so it is scaled again: {0.6, 0.8} cut to one
// value is {0.6} and becomes {1}. A `dims` below 1, or not smaller than the vector, changes
// nothing.
std::vector<float> truncate_dims(std::vector<float> v, int dims) {
  if (dims >= 1 && static_cast<size_t>(dims) < v.size()) {
    v.resize(static_cast<size_t>(dims));
    return l2_normalize(std::move(v));
  }
  return v;
}

std::vector<std::vector<float>> pool_rows(const EmbeddingsRequest& request, const ServerState& state) {
  std::promise<void> done;
  std::future<void> fut = done.get_future();
  std::string failure;
  std::vector<std::vector<float>> out;
  // The job captures this function's locals by reference, so the function must not return before
  // the job has signalled; the wait below ensures that. It also makes `failure` and `out` readable
  // here without a lock.
  InferenceWorker::instance().submit([&] {
    try {
      for (const std::vector<int>& row : request.rows)
        out.push_back(truncate_dims(l2_normalize(embed_row(row, state)), request.dimensions));
    } catch (const std::exception& e) {
      // The error is carried over as text and thrown again on the caller's thread. Nothing may
      // escape before set_value, or the caller would wait for a signal that never comes.
      failure = e.what();
    } catch (...) {
      failure = "unknown pooling error";
    }
    done.set_value();
  });
  fut.wait();
  if (!failure.empty()) throw std::runtime_error(failure);
  return out;
}

// Standard base64 with padding: each 3 bytes become 4 characters of 6 bits. "Man" is 0x4D616E,
// which splits into 19, 22, 5 and 46 and gives "TWFu".
std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The step through unsigned char matters where char is signed: a byte such as 0xFF would
    // otherwise widen to all ones and spoil its neighbours' bits.
    const uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One or two bytes are left over, with the missing ones taken as zero bits. "A" gives "QQ==" and
  // "AB" gives "QUI=", so the output length is a multiple of 4.
  if (rest > 0) {
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

namespace {

// The vector's floats as little-endian bytes, non-finite values as 0.
std::string float_bytes(const std::vector<float>& v) {
  std::string out;
  out.reserve(v.size() * 4);
  for (float x : v) {
    uint32_t bits = 0;
    const float f = std::isfinite(x) ? x : 0.0f;
    std::memcpy(&bits, &f, sizeof bits);
    // Shifting the bits out, lowest byte first, gives the same order on any host. 1.0f is
    // 0x3F800000 and is written as 00 00 80 3F.
    for (int k = 0; k < 4; ++k) out += static_cast<char>((bits >> (8 * k)) & 0xFF);
  }
  return out;
}

}  // namespace

// Each vector is written either as a base64 string of its float bytes or as an array of decimal
// numbers, with "index" giving its place in the input. The prompt count serves as the total too,
// as no tokens are generated.
std::string embeddings_json(const std::vector<std::vector<float>>& vectors, const std::string& model,
                            unsigned long prompt_tokens, bool base64) {
  std::string out = "{\"object\":\"list\",\"data\":[";
  char buf[64];
  for (size_t i = 0; i < vectors.size(); ++i) {
    out += fmt::format("{}{{\"object\":\"embedding\",\"index\":{},\"embedding\":", i ? "," : "", i);
    if (base64) {
      out += '"';
      out += base64_encode(float_bytes(vectors[i]));
      out += "\"}";
      continue;
    }
    out += '[';
    for (size_t j = 0; j < vectors[i].size(); ++j) {
      const float x = vectors[i][j];
      if (j) out += ',';
      // JSON has no NaN or infinity, so such a value is written as 0, matching what float_bytes
      // does for base64.
      if (!std::isfinite(x)) {
        out += '0';
      } else {
        // Nine significant digits are enough to read back exactly the same 32-bit float.
        std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(x));
        out += buf;
      }
    }
    out += "]}";
  }
  out += fmt::format("],\"model\":\"{}\",\"usage\":{{\"prompt_tokens\":{},\"total_tokens\":{}}}}}", json_escape(model),
                     prompt_tokens, prompt_tokens);
  return out;
}

}  // namespace vnxp
