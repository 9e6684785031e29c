// KV pages as bytes: the page format (a 32-byte header, then K's and V's
// elements) and the storage codecs that may shrink those bytes on their way
// to a tier (8-bit float, E4M3 with one scale per 64 values), wrapped in a
// container that names the codec. Every reader validates what it reads: a
// damaged or foreign page is "nothing", never an over-read or a throw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/array/array.hpp"

namespace vnxp {

using Bytes = std::vector<uint8_t>;

// One chunk of one layer: K and V of shape [1, heads, chunk tokens, head dim].
struct KVPage {
  mx::array k;
  mx::array v;
};

inline constexpr size_t kPageHeaderBytes = 32;

// Empty when the arrays are not 4-D or differ in dtype or byte size.
Bytes pack_kv_page(const KVPage& page);
// Nothing unless the header's lengths, dtype and shape agree with the bytes.
std::optional<KVPage> unpack_kv_page(const Bytes& bytes);
// A row-major contiguous copy of the array that owns its elements.
mx::array kv_realize(const mx::array& a);

struct KVStorageCodec {
  std::string name;
  uint32_t id = 0;
  std::function<Bytes(const Bytes&)> encode;  // empty when the codec does not apply
  std::function<std::optional<Bytes>(const uint8_t*, size_t, uint64_t)> decode;
};

void register_kv_storage_codec(KVStorageCodec codec);
// By name ignoring case (none for a null name), or by id.
const KVStorageCodec* find_kv_storage_codec(const char* name);
const KVStorageCodec* find_kv_storage_codec(uint32_t id);

// The codec kv_storage_encode uses now ("none" when it stores bytes as
// they are).
std::string kv_storage_codec_name();
// Encodes with the codec VNXM_KV_STORAGE_QUANT names (read on every call)
// when that makes the bytes strictly smaller; else returns them unchanged.
Bytes kv_storage_encode(Bytes input);
// Undoes kv_storage_encode; nothing for a container that does not decode
// to exactly its recorded length.
std::optional<Bytes> kv_storage_decode(const Bytes& input);

Bytes fp8_codec_encode(const Bytes& page);
std::optional<Bytes> fp8_codec_decode(const uint8_t* payload, size_t length, uint64_t raw_length);
// The value of an E4M3 code byte.
float e4m3_value(uint8_t code);

}  // namespace vnxp
