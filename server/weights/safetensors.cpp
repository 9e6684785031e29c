#include "server/weights/safetensors.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

namespace vnxp {

namespace safetensors {

namespace {

std::string quoted(const std::string& key) { return "\"" + key + "\""; }

// The text strictly between the '[' after key and the next ']' (or the end).
bool list_text(const std::string& json, const std::string& key, std::string& out) {
  const auto p = json.find(quoted(key));
  if (p == std::string::npos) return false;
  const auto lb = json.find('[', p);
  if (lb == std::string::npos) return false;
  auto rb = json.find(']', lb + 1);
  if (rb == std::string::npos) rb = json.size();
  out = json.substr(lb + 1, rb - lb - 1);
  return true;
}

}  // namespace

std::string json_str_val(const std::string& json, const std::string& key) {
  const std::string pat = quoted(key);
  const auto p = json.find(pat);
  if (p == std::string::npos) return {};
  const auto c = json.find(':', p + pat.size());
  if (c == std::string::npos) return {};
  const auto q1 = json.find('"', c + 1);
  if (q1 == std::string::npos) return {};
  const auto q2 = json.find('"', q1 + 1);
  return q2 == std::string::npos ? json.substr(q1 + 1) : json.substr(q1 + 1, q2 - q1 - 1);
}

std::vector<size_t> json_shape(const std::string& json, const std::string& key) {
  std::vector<size_t> out;
  std::string text;
  if (!list_text(json, key, text)) return out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ',' || text[i] == ' ')) ++i;
    if (i == text.size()) break;
    if (text[i] < '0' || text[i] > '9') break;  // anything else ends the list
    // A dimension too large for 64 bits saturates, so no size computed
    // from it can come out small.
    uint64_t v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      const auto digit = static_cast<uint64_t>(text[i++] - '0');
      v = v > (UINT64_MAX - digit) / 10 ? UINT64_MAX : v * 10 + digit;
    }
    out.push_back(static_cast<size_t>(v));
  }
  return out;
}

std::pair<uint64_t, uint64_t> json_offsets(const std::string& json, const std::string& key) {
  std::string text;
  if (!list_text(json, key, text)) return {0, 0};
  const auto comma = text.find(',');
  if (comma == std::string::npos) return {0, 0};
  return {std::stoull(text.substr(0, comma), nullptr, 10), std::stoull(text.substr(comma + 1), nullptr, 10)};
}

}  // namespace safetensors

namespace {

// Header text for a message: control characters shown as '?', long text cut.
std::string shown(const std::string& s) {
  std::string out = s.substr(0, 120);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return s.size() > 120 ? out + "..." : out;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the value of the member `key` of a flat object's text starts: the
// first quoted `key` that stands where a member's name does (after '{' or
// ',') and is followed by ':'. npos when the object has no such member, so
// the same text as a value ("dtype":"shape") is never taken for a name.
size_t member_value(const std::string& obj, const std::string& key) {
  const std::string pat = "\"" + key + "\"";
  for (size_t at = obj.find(pat); at != std::string::npos; at = obj.find(pat, at + 1)) {
    size_t before = at;
    while (before > 0 && blank(obj[before - 1])) --before;
    if (before == 0 || (obj[before - 1] != '{' && obj[before - 1] != ',')) continue;
    size_t after = at + pat.size();
    while (after < obj.size() && blank(obj[after])) ++after;
    if (after >= obj.size() || obj[after] != ':') continue;
    ++after;
    while (after < obj.size() && blank(obj[after])) ++after;
    return after;
  }
  return std::string::npos;
}

// A whole number of at most 64 bits spelled by text[b, e) with blanks
// around it; nothing for any other text.
std::optional<uint64_t> whole_number(const std::string& text, size_t b, size_t e) {
  while (b < e && blank(text[b])) ++b;
  while (e > b && blank(text[e - 1])) --e;
  if (b == e) return std::nullopt;
  uint64_t v = 0;
  for (size_t i = b; i < e; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(text[i] - '0');
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

}  // namespace

std::unordered_map<std::string, Tensor> load_safetensors(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("load_safetensors: cannot open " + path);
  unsigned char len[8] = {};
  in.read(reinterpret_cast<char*>(len), 8);
  uint64_t n = 0;
  if (in.gcount() == 8)
    for (int i = 7; i >= 0; --i) n = (n << 8) | len[i];
  if (n > safetensors::kMaxHeaderBytes) throw std::runtime_error("load_safetensors: implausibly large header");
  // Offsets are judged against the file's size, so no read reaches past
  // its end (a stream read there would leave the tensor's bytes unset).
  in.seekg(0, std::ios::end);
  const auto file_size = static_cast<uint64_t>(std::max<std::streamoff>(in.tellg(), 0));
  in.seekg(8);
  if (n > 0 && (file_size < 8 || n > file_size - 8))
    throw std::runtime_error("load_safetensors: header length exceeds the file");
  std::string h(static_cast<size_t>(n), '\0');
  in.read(h.data(), static_cast<std::streamsize>(n));
  h.resize(static_cast<size_t>(in.gcount()));
  in.clear();
  const uint64_t data_start = 8 + n;
  // The header is one JSON object, padded with blanks at most: anything
  // else (a length of 3, text cut short) holds no tensor list to trust.
  {
    const size_t first = h.find_first_not_of(" \t\n\r");
    const size_t last = h.find_last_not_of(" \t\n\r");
    if (first == std::string::npos || h[first] != '{' || h[last] != '}' || last == first)
      throw std::runtime_error(fmt::format("load_safetensors: the header of {} bytes is not a JSON object", n));
  }

  std::unordered_map<std::string, Tensor> out;
  const std::string dtype_key = "\"dtype\"";
  size_t pos = 0;
  while (true) {
    const auto d = h.find(dtype_key, pos);
    if (d == std::string::npos) break;
    // The name is the quoted text just before `: {"dtype"`.
    const auto close = d >= 3 ? h.rfind('"', d - 3) : std::string::npos;
    const auto open = close == std::string::npos || close == 0 ? std::string::npos : h.rfind('"', close - 1);
    if (open == std::string::npos) {
      pos = d + 1;
      continue;
    }
    const std::string name = h.substr(open + 1, close - open - 1);
    if (name == "__metadata__") {
      pos = d + 1;
      continue;
    }
    const auto lb = h.rfind('{', d);
    const auto rb = h.find('}', d);
    if (lb == std::string::npos || rb == std::string::npos) {
      pos = d + 1;
      continue;
    }
    const std::string e = h.substr(lb, rb - lb + 1);
    // Each member is judged by the kind of its value before it is read.
    const size_t dtype_at = member_value(e, "dtype");
    if (dtype_at == std::string::npos || e[dtype_at] != '"')
      throw std::runtime_error(fmt::format("load_safetensors: tensor '{}' has a dtype that is not a string",
                                           shown(name)));
    const size_t dtype_end = e.find('"', dtype_at + 1);
    const std::string dtype =
        e.substr(dtype_at + 1, dtype_end == std::string::npos ? std::string::npos : dtype_end - dtype_at - 1);
    // A shape is a list of whole numbers; [] is a scalar of one element, so
    // a missing or unreadable list is not taken for one.
    const size_t shape_at = member_value(e, "shape");
    const size_t shape_end = shape_at == std::string::npos ? std::string::npos : e.find(']', shape_at);
    if (shape_at == std::string::npos || e[shape_at] != '[' || shape_end == std::string::npos ||
        e.substr(shape_at + 1, shape_end - shape_at - 1).find_first_not_of("0123456789, ") != std::string::npos)
      throw std::runtime_error(fmt::format("load_safetensors: tensor '{}' has no readable shape", shown(name)));
    auto shape = safetensors::json_shape("\"shape\":" + e.substr(shape_at, shape_end - shape_at + 1), "shape");
    // Offsets are two whole numbers of at most 64 bits.
    const size_t offsets_at = member_value(e, "data_offsets");
    const size_t offsets_end = offsets_at == std::string::npos ? std::string::npos : e.find(']', offsets_at);
    const size_t comma = offsets_end == std::string::npos ? std::string::npos : e.find(',', offsets_at);
    std::optional<uint64_t> first, second;
    if (offsets_at != std::string::npos && e[offsets_at] == '[' && comma != std::string::npos && comma < offsets_end) {
      first = whole_number(e, offsets_at + 1, comma);
      second = whole_number(e, comma + 1, offsets_end);
    }
    if (!first || !second)
      throw std::runtime_error(fmt::format("load_safetensors: tensor '{}' has no readable data offsets", shown(name)));
    const uint64_t begin = *first, end = *second;
    if (begin > end || end > file_size - data_start)
      throw std::runtime_error(fmt::format("load_safetensors: data offsets [{}, {}] lie outside the file's {} data "
                                           "bytes",
                                           begin, end, file_size - data_start));
    // Only element types this reader can hold: any other (F64, I8, U32, ...)
    // would be taken for F32 bytes of another size.
    DType t;
    if (dtype == "F32") t = DType::F32;
    else if (dtype == "F16") t = DType::F16;
    else if (dtype == "BF16") t = DType::BF16;
    else
      throw std::runtime_error(fmt::format("load_safetensors: tensor '{}' has dtype '{}' (F32, F16 and BF16 are read)",
                                           shown(name), shown(dtype)));
    // The shape must describe exactly the bytes of its range: a larger one
    // would leave the tensor's buffer partly unread, a smaller one drop data.
    // Every partial product is checked, so a shape whose product wraps
    // around is refused rather than taken for a small one.
    uint64_t count = 1;  // the empty shape of a scalar: one element
    bool overflow = false;
    for (size_t dim : shape) overflow = overflow || __builtin_mul_overflow(count, uint64_t{dim}, &count);
    const std::optional<size_t> bytes = overflow ? std::nullopt : dtype_nbytes(t, static_cast<size_t>(count));
    if (!bytes)
      throw std::runtime_error(fmt::format("load_safetensors: tensor '{}' has a shape whose size overflows",
                                           shown(name)));
    if (*bytes != end - begin)
      throw std::runtime_error(fmt::format("load_safetensors: tensor '{}' has a shape of {} bytes but data offsets "
                                           "[{}, {}] of {} bytes",
                                           shown(name), *bytes, begin, end, end - begin));
    Tensor tensor(std::move(shape), t);
    const uint64_t want = end - begin;
    if (want > 0) {
      in.seekg(static_cast<std::streamoff>(data_start + begin));
      in.read(static_cast<char*>(tensor.data_ptr()), static_cast<std::streamsize>(want));
      in.clear();
    }
    out.try_emplace(name, std::move(tensor));
    pos = rb + 1;
  }
  return out;
}

}  // namespace vnxp
