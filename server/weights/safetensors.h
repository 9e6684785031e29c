// A small safetensors reader producing native tensors, and text helpers
// that pull single values out of a safetensors header.
//
// The helpers scan text, they do not parse JSON: they expect the compact
// layout safetensors writers produce (string values without escapes, plain
// decimal numbers).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/weights/tensor.h"

namespace vnxp {

namespace safetensors {

// The string value following "key": ..., or empty when key is absent.
std::string json_str_val(const std::string& json, const std::string& key);
// The unsigned integers of the bracketed list following "key", or empty.
// Reading stops at the first character other than digits, ',' and ' '; a
// number beyond 64 bits reads as the largest 64-bit value.
std::vector<size_t> json_shape(const std::string& json, const std::string& key);
// The first two integers of the bracketed list following "key", or (0, 0)
// when key is absent or the list has no comma. Non-numeric text throws
// std::invalid_argument (std::out_of_range beyond 64 bits).
std::pair<uint64_t, uint64_t> json_offsets(const std::string& json, const std::string& key);

// Largest header accepted (64 MiB).
inline constexpr uint64_t kMaxHeaderBytes = 67108864;

}  // namespace safetensors

// Every tensor of the file, of dtype "F32", "F16" or "BF16". A name that
// occurs twice keeps its first tensor. Throws std::runtime_error
// "load_safetensors: cannot open <path>", "load_safetensors: implausibly
// large header", one for a header that is not a JSON object, or a
// "load_safetensors: " message naming the tensor for a dtype that is not a
// string or is another than these, a missing shape or one that is not a
// list of whole numbers, data offsets that are not two whole numbers, a
// shape whose size overflows or differs from its data offsets' byte count
// (a scalar's empty shape is one element), and offsets outside the file.
// Each member is judged by the kind of its value before it is read.
std::unordered_map<std::string, Tensor> load_safetensors(const std::string& path);

}  // namespace vnxp
