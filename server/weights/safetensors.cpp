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
    const std::string dtype = safetensors::json_str_val(e, "dtype");
    // A shape is a list of whole numbers; [] is a scalar of one element, so
    // a missing or unreadable list is not taken for one.
    std::string shape_text;
    if (!safetensors::list_text(e, "shape", shape_text) ||
        shape_text.find_first_not_of("0123456789, ") != std::string::npos)
      throw std::runtime_error(fmt::format("load_safetensors: tensor '{}' has no readable shape", shown(name)));
    auto shape = safetensors::json_shape(e, "shape");
    const auto [begin, end] = safetensors::json_offsets(e, "data_offsets");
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
