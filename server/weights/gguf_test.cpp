/*
 * Builds small GGUF images in memory and checks what the reader makes of them: the index it
 * returns, the message it throws, or the bytes it loads. Builder appends fields to a string,
 * index_of hands that string to the in-memory reader, and error_of turns the outcome into text
 * that can be compared. Tests of load_gguf and of the stream helpers first write the image to a
 * temporary file, since those take a path or a stream. The refusal cases are tables of small
 * edits, each expected to fail with its own message.
 */
#include "server/weights/gguf.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

namespace vnxp {
namespace {

namespace fs = std::filesystem;

// A GGUF file built field by field.
struct Builder {
  std::string b;
  Builder& u8(uint8_t v) { return raw(&v, 1); }
  Builder& u32(uint32_t v) { return le(v, 4); }
  Builder& u64(uint64_t v) { return le(v, 8); }
  // Writes the low n bytes of v, least significant first, whatever the host's byte order:
  // le(0x0102, 2) appends 02 01.
  Builder& le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return *this;
  }
  Builder& raw(const void* p, size_t n) {
    b.append(static_cast<const char*>(p), n);
    return *this;
  }
  Builder& str(const std::string& s) {
    u64(s.size());
    b += s;
    return *this;
  }
  // The counts are written as given and not compared with what follows, which lets a test announce
  // 2^62 tensors in a file of 24 bytes.
  Builder& header(uint64_t tensors, uint64_t meta, uint32_t version = 3) {
    b += "GGUF";
    return u32(version).u64(tensors).u64(meta);
  }
  // The offset counts from the start of the data section, not of the file. An entry named "t" with
  // one dimension takes 8 + 1 + 4 + 8 + 4 + 8 = 33 bytes.
  Builder& tensor(const std::string& name, std::vector<uint64_t> dims, uint32_t type, uint64_t offset) {
    str(name).u32(static_cast<uint32_t>(dims.size()));
    for (uint64_t d : dims) u64(d);
    return u32(type).u64(offset);
  }
  // Pads by the size of the whole image. Once the data section starts on a multiple of align,
  // padding after each tensor also keeps the offsets within that section aligned.
  Builder& pad(size_t align) {
    while (b.size() % align != 0) b.push_back('\0');
    return *this;
  }
  Builder& bytes(size_t n, char fill) {
    b.append(n, fill);
    return *this;
  }
};

GGUFIndex index_of(const std::string& b) {
  return read_gguf_index(reinterpret_cast<const uint8_t*>(b.data()), b.size());
}

// Catches std::runtime_error alone, so a reader that fails with another type, such as
// std::bad_alloc, fails the test instead of passing as a refusal.
std::string error_of(const std::string& b) {
  try {
    index_of(b);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "accepted";
}

TEST(Gguf, MetadataOfEveryTypeIsSkipped) {
  Builder f;
  // The 14 must equal the number of entries appended below: 3 + 2 + 3 + 3 scalars, one string and
  // two arrays.
  f.header(0, 14);
  for (uint32_t t : {0u, 1u, 7u}) f.str("k").u32(t).u8(1);
  for (uint32_t t : {2u, 3u}) f.str("k").u32(t).le(1, 2);
  for (uint32_t t : {4u, 5u, 6u}) f.str("k").u32(t).u32(1);
  for (uint32_t t : {10u, 11u, 12u}) f.str("k").u32(t).u64(1);
  f.str("name").u32(8).str("tiny");
  // An array of arrays of strings, and an array of uint16.
  f.str("nested").u32(9).u32(9).u64(2);
  // Each inner array carries its own element type and count. The second has no elements, so
  // skipping an empty array is covered too.
  f.u32(8).u64(2).str("a").str("bc");
  f.u32(8).u64(0);
  f.str("shorts").u32(9).u32(2).u64(3).le(1, 2).le(2, 2).le(3, 2);
  const GGUFIndex idx = index_of(f.b);
  EXPECT_TRUE(idx.tensors.empty());
  // The image is 347 bytes long and is not padded, so data_start is 352, past its end. That is
  // accepted here because no tensor needs the data section.
  EXPECT_EQ(idx.data_start, (f.b.size() + 31) / 32 * 32);
}

TEST(Gguf, TensorsAndTheirBytes) {
  struct Case {
    uint32_t type;
    std::vector<uint64_t> dims;
    uint64_t nbytes;
    const char* name;
  };
  // Sizes follow the block layouts: Q4_0 packs 32 values into 18 bytes, so 64 x 2 values are 4
  // blocks or 72 bytes; Q4_K packs 256 values into 144 bytes, so 3 blocks are 432.
  const Case cases[] = {
      {0, {4, 2}, 32, "F32"},   {1, {3}, 6, "F16"},        {2, {64, 2}, 72, "Q4_0"},
      {8, {32}, 34, "Q8_0"},   {12, {256, 3}, 432, "Q4_K"},
  };
  // 32 is the default and is tested without any metadata; 64 has to be picked up from
  // "general.alignment".
  for (const uint32_t align : {32u, 64u}) {
    Builder f;
    f.header(std::size(cases), align == 32 ? 0 : 1);
    if (align != 32) f.str("general.alignment").u32(4).u32(align);
    uint64_t off = 0;
    for (const Case& c : cases) {
      f.tensor(c.name, c.dims, c.type, off);
      // Rounds up to the next aligned offset. With 32 the tensors land at 0, 32, 64, 160 and 224.
      off = (off + c.nbytes + align - 1) / align * align;
    }
    const size_t data_start = (f.b.size() + align - 1) / align * align;
    f.pad(align);
    // Each type gets its own fill letter, so bytes read from a neighbour's offset or from the
    // padding show up in the comparison below.
    for (const Case& c : cases) f.bytes(c.nbytes, static_cast<char>('a' + c.type)).pad(align);
    const GGUFIndex idx = index_of(f.b);
    EXPECT_EQ(idx.alignment, align);
    EXPECT_EQ(idx.data_start, data_start);
    ASSERT_EQ(idx.tensors.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
      EXPECT_EQ(idx.tensors[i].name, cases[i].name);
      EXPECT_EQ(idx.tensors[i].dims, cases[i].dims);
      EXPECT_EQ(idx.tensors[i].nbytes, cases[i].nbytes) << cases[i].name;
      EXPECT_EQ(ggml_type_name(cases[i].type), cases[i].name);
    }
    // Loading reads each tensor's own bytes at data start + offset.
    char tmpl[] = "/tmp/gguf_test_XXXXXX";
    const int fd = ::mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, f.b.data(), f.b.size()), static_cast<ssize_t>(f.b.size()));
    ::close(fd);
    auto tensors = load_gguf(tmpl);
    ::unlink(tmpl);
    // The file's name is already gone at this point, so the tensors must hold or map their bytes
    // without opening the path again.
    for (const Case& c : cases) {
      const Tensor& t = tensors.at(c.name);
      EXPECT_EQ(t.nbytes(), c.nbytes) << c.name;
      EXPECT_EQ(t.shape, std::vector<size_t>(c.dims.begin(), c.dims.end()));
      const auto* p = static_cast<const char*>(t.data_ptr());
      EXPECT_EQ(std::string(p, c.nbytes), std::string(c.nbytes, static_cast<char>('a' + c.type))) << c.name;
    }
    EXPECT_EQ(tensors.at("F32").dtype, DType::F32);
    EXPECT_EQ(tensors.at("Q4_K").dtype, DType::Q4_K);
  }
}

TEST(Gguf, HostileHeadersAreRefused) {
  const uint64_t huge = 1ull << 62;
  // Supplies an aligned data section of 32 bytes, so that a case fails for the fault it plants and
  // not for a missing section.
  auto valid_tail = [](Builder& f) { f.pad(32).bytes(32, 'x'); };
  struct Case {
    const char* label;
    std::function<void(Builder&)> build;
    const char* message;
  };
  const Case cases[] = {
      {"bad magic", [](Builder& f) { f.b = "GGUX"; f.u32(3).u64(0).u64(0); }, "bad magic"},
      {"version 2", [](Builder& f) { f.header(0, 0, 2); }, "unsupported version 2"},
      {"2^62 tensors", [&](Builder& f) { f.header(huge, 0); }, "tensor count"},
      {"2^62 metadata entries", [&](Builder& f) { f.header(0, huge); }, "metadata count"},
      {"huge key length", [](Builder& f) { f.header(0, 1).u64(1ull << 63).u32(0).bytes(16, 'x'); }, "string length"},
      {"huge string value", [](Builder& f) { f.header(0, 1).str("k").u32(8).u64(~0ull); }, "cut short"},
      {"huge tensor name", [](Builder& f) { f.header(1, 0).u64(~0ull - 7).u32(1).u64(1).u32(0).u64(0); },
       "string length"},
      {"2^62 uint64 array", [&](Builder& f) { f.header(0, 1).str("k").u32(9).u32(10).u64(huge); },
       "array longer"},
      {"2^62 string array", [&](Builder& f) { f.header(0, 1).str("k").u32(9).u32(8).u64(huge); }, "array longer"},
      {"arrays nested too deep",
       [](Builder& f) {
         // Ten arrays of one array each around an empty UInt8 array: eleven levels, well formed
         // apart from the depth.
         f.header(0, 1).str("k").u32(9);
         for (int i = 0; i < 10; ++i) f.u32(9).u64(1);
         f.u32(0).u64(0);
       },
       "nested"},
      {"unknown metadata type", [](Builder& f) { f.header(0, 1).str("k").u32(13).u64(0); }, "unknown metadata"},
      {"overflowing dimensions",
       [&](Builder& f) {
         // The first two dimensions alone multiply to 2^64, one more than 64 bits can hold.
         f.header(1, 0).tensor("t", {1ull << 32, 1ull << 32, 1ull << 32}, 0, 0);
         valid_tail(f);
       },
       "overflow"},
      {"byte count past 64 bits",
       [&](Builder& f) {
         // The element count, 2^63, still fits in 64 bits; only the multiplication by 4 bytes per
         // F32 value overflows.
         f.header(1, 0).tensor("t", {1ull << 31, 1ull << 31, 2}, 0, 0);
         valid_tail(f);
       },
       "too large"},
      {"five dimensions",
       [&](Builder& f) {
         f.header(1, 0).tensor("t", {1, 1, 1, 1, 1}, 0, 0);
         valid_tail(f);
       },
       "dimensions"},
      {"offset past the end",
       [&](Builder& f) {
         // 2^40 is a multiple of 32, so the alignment rule is met and the bounds check has to
         // refuse it.
         f.header(1, 0).tensor("t", {4}, 0, 1ull << 40);
         valid_tail(f);
       },
       "past the end"},
      {"bytes past the end",
       [&](Builder& f) {
         f.header(1, 0).tensor("t", {64}, 0, 0);
         valid_tail(f);
       },
       "past the end"},
      {"empty tensor, file cut before the data section",
       [](Builder& f) { f.header(1, 0).tensor("t", {0}, 0, 0); },
       "data section starts past the end"},
      {"offset wrapping around",
       [&](Builder& f) {
         // The offset is 2^64 - 32, which is aligned. Added to the data start of 64 it wraps to
         // 32, a position inside the file, so a plain sum would look valid.
         f.header(1, 0).tensor("t", {4}, 0, ~0ull - 31);
         valid_tail(f);
       },
       "past the end"},
      {"unsupported type named",
       [&](Builder& f) {
         f.header(1, 0).tensor("t", {32}, 6, 0);
         valid_tail(f);
       },
       "unsupported tensor type Q5_0"},
      {"unknown type number",
       [&](Builder& f) {
         f.header(1, 0).tensor("t", {32}, 4000, 0);
         valid_tail(f);
       },
       "unsupported tensor type type 4000"},
      {"partial quantized block",
       [&](Builder& f) {
         // 48 values are one and a half Q4_0 blocks of 32.
         f.header(1, 0).tensor("t", {48}, 2, 0);
         valid_tail(f);
       },
       "whole Q4_0 blocks"},
      {"misaligned offset",
       [&](Builder& f) {
         f.header(1, 0).tensor("t", {1}, 0, 4);
         valid_tail(f);
       },
       "not aligned"},
      {"alignment of 3", [](Builder& f) { f.header(0, 1).str("general.alignment").u32(4).u32(3); }, "power of two"},
      {"alignment as a string",
       [](Builder& f) { f.header(0, 1).str("general.alignment").u32(8).str("32"); }, "not a uint32"},
      {"repeated name",
       [&](Builder& f) {
         f.header(2, 0).tensor("t", {4}, 0, 0).tensor("t", {4}, 0, 0);
         valid_tail(f);
       },
       "repeats"},
      {"tensors claim more than the file",
       [&](Builder& f) {
         // Each tensor's 32 bytes fit the tail on their own, and all share offset 0; only the sum
         // of 96 bytes gives them away.
         f.header(3, 0).tensor("a", {8}, 0, 0).tensor("b", {8}, 0, 0).tensor("c", {8}, 0, 0);
         valid_tail(f);
       },
       "more bytes than the file"},
  };
  for (const Case& c : cases) {
    Builder f;
    c.build(f);
    const std::string err = error_of(f.b);
    EXPECT_NE(err.find(c.message), std::string::npos) << c.label << ": " << err;
  }
}

TEST(Gguf, EveryTruncationIsRefused) {
  Builder f;
  f.header(2, 2).str("general.name").u32(8).str("x").str("list").u32(9).u32(8).u64(2).str("a").str("b");
  // "w" is two Q8_0 blocks, 68 bytes, so "v" starts at 96, the next multiple of 32. Its 16 bytes
  // end exactly at the end of the file, which makes even a cut of one byte a loss.
  f.tensor("w", {32, 2}, 8, 0).tensor("v", {4}, 0, 96);
  f.pad(32).bytes(68, 'q').pad(32).bytes(16, 'f');
  // Without this the loop would also pass for an image that is refused whole.
  ASSERT_EQ(error_of(f.b), "accepted");
  for (size_t n = 0; n < f.b.size(); ++n)
    EXPECT_NE(error_of(f.b.substr(0, n)), "accepted") << "cut at " << n;
}

TEST(Gguf, StreamHelpers) {
  char tmpl[] = "/tmp/gguf_stream_XXXXXX";
  const int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  Builder f;
  // The trailing 7 marks where the skipped array ends; reading it back shows that the skip
  // consumed neither too little nor too much.
  f.str("hello").u32(9).u32(8).u64(2).str("a").str("bc").u8(7);
  ASSERT_EQ(::write(fd, f.b.data(), f.b.size()), static_cast<ssize_t>(f.b.size()));
  ::close(fd);
  std::ifstream in(tmpl, std::ios::binary);
  EXPECT_EQ(read_gguf_string(in), "hello");
  uint32_t t = 0;
  in.read(reinterpret_cast<char*>(&t), 4);
  EXPECT_EQ(t, 9u);
  skip_gguf_value(in, static_cast<GGUFType>(t));
  char last = 0;
  in.read(&last, 1);
  EXPECT_EQ(last, 7);
  in.close();
  ::unlink(tmpl);
  EXPECT_THROW(ggml_type_to_vnxp(3), std::runtime_error);
  EXPECT_EQ(ggml_type_to_vnxp(0), DType::F32);
}

}  // namespace
}  // namespace vnxp
