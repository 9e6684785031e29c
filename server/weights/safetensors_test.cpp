#include "server/weights/safetensors.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>

namespace vnxp {
namespace {

namespace fs = std::filesystem;
using namespace safetensors;

TEST(SafetensorsHelpers, TextScans) {
  EXPECT_EQ(json_str_val(R"({"dtype":"BF16","shape":[2]})", "dtype"), "BF16");
  EXPECT_EQ(json_str_val(R"({"dtype":"BF16","shape":[2]})", "missing"), "");
  EXPECT_EQ(json_str_val(R"({"k":"a\"b"})", "k"), "a\\");  // escapes are not recognised
  EXPECT_EQ(json_str_val(R"({"k": "open)", "k"), "open");

  const std::pair<const char*, std::vector<size_t>> shapes[] = {
      {R"({"shape":[]})", {}},
      {R"({"shape": [1, 2 ,3]})", {1, 2, 3}},
      {R"({"shape":[4096,11008]})", {4096, 11008}},
      {R"({"shape":[4,-1,2]})", {4}},
      {"{\"shape\":[4,\n2]}", {4}},
      {R"({"shape":[7)", {7}},
      {R"({"other":[1]})", {}},
  };
  for (const auto& [text, want] : shapes) EXPECT_EQ(json_shape(text, "shape"), want) << text;

  const std::pair<const char*, std::pair<uint64_t, uint64_t>> offsets[] = {
      {R"({"data_offsets":[0,4096]})", {0, 4096}},
      {R"({"data_offsets":[7]})", {0, 0}},
      {R"({"data_offsets":[ 12, 40]})", {12, 40}},
      {R"({"x":1})", {0, 0}},
  };
  for (const auto& [text, want] : offsets) EXPECT_EQ(json_offsets(text, "data_offsets"), want) << text;
  EXPECT_THROW(json_offsets(R"({"data_offsets":[a,4]})", "data_offsets"), std::invalid_argument);
}

TEST(NativeTensor, BlockByteCounts) {
  struct Case {
    DType t;
    size_t count, bytes;
  };
  const Case cases[] = {
      {DType::F32, 5, 20},     {DType::F16, 5, 10},     {DType::BF16, 1, 2},    {DType::Q4_0, 32, 18},
      {DType::Q4_0, 33, 36},   {DType::Q8_0, 64, 68},   {DType::Q8_0, 1, 34},   {DType::Q4_K, 256, 144},
      {DType::Q4_K, 512, 288}, {DType::Q4_K, 0, 0},     {static_cast<DType>(9), 3, 12},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dtype_nbytes(c.t, c.count), c.bytes) << static_cast<int>(c.t) << " x" << c.count;
    EXPECT_EQ(Tensor({c.count}, c.t).nbytes(), c.count == 0 ? 0u : c.bytes) << static_cast<int>(c.t);
  }
  EXPECT_FALSE(dtype_nbytes(DType::F32, SIZE_MAX / 2).has_value());
  EXPECT_THROW(Tensor({SIZE_MAX / 2}, DType::F32), std::length_error);
  // Element counts whose product wraps around to a small number.
  for (const std::vector<size_t>& shape : {std::vector<size_t>{size_t{1} << 32, size_t{1} << 32},
                                           std::vector<size_t>{3, SIZE_MAX / 2}, std::vector<size_t>{SIZE_MAX, 2, 0}})
    EXPECT_THROW(Tensor(shape, DType::Q4_0), std::length_error) << shape[0] << " x " << shape[1];
  EXPECT_EQ(Tensor({0, SIZE_MAX}, DType::F32).nbytes(), 0u);
}

TEST(NativeTensor, SizesViewsAndMoves) {
  // A scalar's empty shape holds one element.
  EXPECT_EQ(Tensor({}, DType::F32).numel(), 1u);
  EXPECT_EQ(Tensor({}, DType::F32).nbytes(), 4u);
  EXPECT_EQ(Tensor({}, DType::BF16).as_f16().size(), 1u);
  EXPECT_EQ(Tensor({0}, DType::F32).numel(), 0u);
  EXPECT_EQ(Tensor({0}, DType::F32).nbytes(), 0u);
  Tensor b({2, 3}, DType::BF16);
  EXPECT_EQ(b.nbytes(), 12u);
  EXPECT_EQ(b.as_f16().size(), 6u);
  EXPECT_THROW(b.as_f32(), std::runtime_error);
  EXPECT_EQ(Tensor({64}, DType::Q4_0).nbytes(), 36u);  // two blocks of 18 bytes
  EXPECT_EQ(dtype_size(static_cast<DType>(9)), 4u);
  Tensor f({3}, DType::F32);
  EXPECT_THROW(f.as_f16(), std::runtime_error);
  Tensor moved(std::move(f));
  EXPECT_EQ(moved.nbytes(), 12u);
  EXPECT_TRUE(f.shape.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(f.data_ptr(), nullptr);
  EXPECT_EQ(f.nbytes(), 0u);
}

class StFile : public ::testing::Test {
 protected:
  void SetUp() override { path_ = fs::temp_directory_path() / ("vnxp_st_" + std::to_string(::getpid())); }
  void TearDown() override { fs::remove(path_); }
  // Writes the 8-byte length, the header text and the data bytes.
  void write(const std::string& header, const std::string& data, uint64_t len_override = 0) {
    std::ofstream out(path_, std::ios::binary);
    const uint64_t n = len_override ? len_override : header.size();
    for (int i = 0; i < 8; ++i) out.put(static_cast<char>((n >> (8 * i)) & 0xff));
    out << header << data;
  }
  fs::path path_;
};

TEST_F(StFile, ReadsTensors) {
  float vals[3] = {1.5f, -2.0f, 3.25f};
  std::string data(reinterpret_cast<const char*>(vals), sizeof vals);
  data += std::string("\x01\x02\x03\x04", 4);  // the F16 tensor's bytes
  write(R"({"__metadata__":{"format":"pt"},"a":{"dtype":"F32","shape":[3],"data_offsets":[0,12]},)"
        R"("h":{"dtype":"F16","shape":[2,1],"data_offsets":[12,16]},)"
        R"("a":{"dtype":"F32","shape":[1],"data_offsets":[4,8]},)"
        R"("e":{"dtype":"BF16","shape":[0],"data_offsets":[16,16]}})",
        data);
  auto m = load_safetensors(path_.string());
  ASSERT_EQ(m.size(), 3u);
  auto& a = m.at("a");  // the first entry of a repeated name wins
  ASSERT_EQ(a.shape, (std::vector<size_t>{3}));
  EXPECT_EQ(a.as_f32()[2], 3.25f);
  auto& h = m.at("h");
  EXPECT_EQ(h.dtype, DType::F16);
  ASSERT_EQ(h.nbytes(), 4u);
  EXPECT_EQ(std::memcmp(h.data_ptr(), "\x01\x02\x03\x04", 4), 0);
  EXPECT_EQ(m.at("e").dtype, DType::BF16);

  write(R"({"__metadata__":{"x":"y"},"t":{"dtype":"F16","shape":[1],"data_offsets":[0,2]}})", "ab");
  EXPECT_EQ(load_safetensors(path_.string()).size(), 1u);
}

TEST_F(StFile, HeaderLimitsAndErrors) {
  // Exactly 64 MiB of header is accepted; one byte more is not.
  std::string big = "{}";
  big.resize(kMaxHeaderBytes, ' ');
  write(big, "");
  EXPECT_TRUE(load_safetensors(path_.string()).empty());
  write("{}", "", kMaxHeaderBytes + 1);
  try {
    load_safetensors(path_.string());
    FAIL() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "load_safetensors: implausibly large header");
  }
  try {
    load_safetensors("/nonexistent/x.safetensors");
    FAIL() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "load_safetensors: cannot open /nonexistent/x.safetensors");
  }
  write(R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[x,4]}})", "abcd");
  EXPECT_THROW(load_safetensors(path_.string()), std::runtime_error);
  // Nothing is read past the end of the file.
  const struct {
    const char* header;
    const char* data;
    uint64_t claimed;
  } outside[] = {
      {R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})", "abcd", 4096},
      {R"({"t":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", "abcd", 0},
      {R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[8,12]}})", "abcd", 0},
      {R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[4,0]}})", "abcd", 0},
  };
  for (const auto& c : outside) {
    write(c.header, c.data, c.claimed);
    EXPECT_THROW(load_safetensors(path_.string()), std::runtime_error) << c.header;
  }
}

// Entries whose shape, offsets and dtype disagree are refused by name: a
// tensor is never handed out with bytes its file did not give it.
TEST_F(StFile, ShapesMustMatchTheirBytes) {
  const std::string data(64, 'x');
  const struct {
    const char* header;
    const char* error;  // empty: read
    size_t elements = 0;  // of a tensor read
  } cases[] = {
      {R"({"t":{"dtype":"F32","shape":[2,2],"data_offsets":[0,16]}})", "", 4},
      {R"({"t":{"dtype":"BF16","shape":[4,8],"data_offsets":[0,64]}})", "", 32},
      {R"({"t":{"dtype":"F32","shape":[0,5],"data_offsets":[8,8]}})", "", 0},
      // A scalar: the empty shape is one element.
      {R"({"t":{"dtype":"F32","shape":[],"data_offsets":[0,4]}})", "", 1},
      {R"({"t":{"dtype":"BF16","shape":[ ],"data_offsets":[6,8]}})", "", 1},
      {R"({"t":{"dtype":"F16","shape":[],"data_offsets":[0,0]}})",
       "load_safetensors: tensor 't' has a shape of 2 bytes but data offsets [0, 0] of 0 bytes"},
      {R"({"t":{"dtype":"F32","shape":[],"data_offsets":[0,8]}})", "has a shape of 4 bytes"},
      // No shape, or one that is not a list of whole numbers, is no scalar.
      {R"({"t":{"dtype":"F32","data_offsets":[0,4]}})", "load_safetensors: tensor 't' has no readable shape"},
      {R"({"t":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})", "has no readable shape"},
      {R"({"t":{"dtype":"F32","shape":[2,x],"data_offsets":[0,8]}})", "has no readable shape"},
      // Larger than the range: the rest of the buffer would be heap garbage.
      {R"({"t":{"dtype":"F32","shape":[1000],"data_offsets":[0,4]}})",
       "load_safetensors: tensor 't' has a shape of 4000 bytes but data offsets [0, 4] of 4 bytes"},
      // Smaller than the range.
      {R"({"t":{"dtype":"F16","shape":[2],"data_offsets":[0,8]}})", "has a shape of 4 bytes"},
      // Products that wrap around 64 bits to a small number.
      {R"({"t":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,0]}})", "overflows"},
      {R"({"t":{"dtype":"F32","shape":[2,9223372036854775808],"data_offsets":[0,0]}})", "overflows"},
      {R"({"t":{"dtype":"F32","shape":[4611686018427387904,1],"data_offsets":[0,0]}})", "overflows"},
      {R"({"t":{"dtype":"F32","shape":[36893488147419103232],"data_offsets":[0,0]}})", "overflows"},
      // Element types this reader has no type for.
      {R"({"t":{"dtype":"I8","shape":[4],"data_offsets":[0,4]}})",
       "load_safetensors: tensor 't' has dtype 'I8' (F32, F16 and BF16 are read)"},
      {R"({"t":{"dtype":"F64","shape":[2],"data_offsets":[0,16]}})", "dtype 'F64'"},
      {R"({"t":{"dtype":"U32","shape":[1],"data_offsets":[0,4]}})", "dtype 'U32'"},
      {R"({"t":{"dtype":"","shape":[1],"data_offsets":[0,4]}})", "dtype ''"},
      // Members are found by name, never in another member's value.
      {R"({"t":{"dtype":"F32","x":"shape","shape":[1],"data_offsets":[0,4]}})", "", 1},
      {R"({"t":{"dtype" : "F32", "shape" : [ 2 ], "data_offsets" : [ 0 , 8 ]}})", "", 2},
      // Names reach a terminal: control characters are not echoed.
      {"{\"a\x1b[2Jb\":{\"dtype\":\"I8\",\"shape\":[1],\"data_offsets\":[0,1]}}", "tensor 'a?[2Jb'"},
  };
  for (const auto& c : cases) {
    write(c.header, data);
    try {
      const auto m = load_safetensors(path_.string());
      EXPECT_STREQ(c.error, "") << c.header;
      ASSERT_EQ(m.size(), 1u) << c.header;
      EXPECT_EQ(m.at("t").numel(), c.elements) << c.header;
      EXPECT_EQ(m.at("t").data_ptr() != nullptr, c.elements > 0) << c.header;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(c.error), "") << c.header << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.header << ": " << e.what();
    }
  }
}

// Every member given a value of another kind is refused by name and by
// what is wrong, never read as some other member's text; a header that is
// no JSON object holds no tensors to list.
TEST_F(StFile, MembersOfTheWrongKind) {
  // Values of every kind but the member's own, then lists that are not
  // what the member holds.
  const std::vector<std::string> other_kinds = {"7", R"("64")", "{}", "true", "null"};
  struct Member {
    const char* key;
    const char* good;
    std::vector<std::string> bad;
    const char* error;
  };
  const Member members[] = {
      {"dtype", R"("F32")", {"7", "{}", "true", "null", "[]", R"(["F32"])"}, "has a dtype that is not a string"},
      {"shape", "[1]", {R"(["1"])", "[-1]", "[1.5]", "[true]"}, "has no readable shape"},
      {"data_offsets",
       "[0,4]",
       {"[0,4,8]", R"(["0","4"])", "[-1,4]", "[0]", "[]", "[0,18446744073709551616]", "[0.5,4]"},
       "has no readable data offsets"},
  };
  for (const Member& m : members) {
    std::vector<std::string> values = m.bad;
    if (std::string(m.key) != "dtype") values.insert(values.end(), other_kinds.begin(), other_kinds.end());
    for (const std::string& value : values) {
      std::string entry;
      for (const Member& other : members)
        entry += std::string(entry.empty() ? "{" : ",") + "\"" + other.key + "\":" + (&other == &m ? value : other.good);
      const std::string header = R"({"t":)" + entry + "}}";
      SCOPED_TRACE(header);
      write(header, "abcd");
      try {
        load_safetensors(path_.string());
        ADD_FAILURE() << "read";
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(std::string("load_safetensors: tensor 't' ") + m.error),
                  std::string::npos)
            << e.what();
      }
    }
  }
  // A string that names no known dtype is named as such.
  write(R"({"t":{"dtype":"64","shape":[1],"data_offsets":[0,4]}})", "abcd");
  EXPECT_THROW(
      {
        try {
          load_safetensors(path_.string());
        } catch (const std::runtime_error& e) {
          EXPECT_NE(std::string(e.what()).find("has dtype '64'"), std::string::npos) << e.what();
          throw;
        }
      },
      std::runtime_error);
  for (const std::string header : {"", "{", "}", "{}x", "abc", "[]", "{\"t\":{\"dtype\":\"F32\""}) {
    SCOPED_TRACE(header);
    write(header, "abcd", header.empty() ? 0 : header.size());
    try {
      load_safetensors(path_.string());
      ADD_FAILURE() << "read";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("is not a JSON object"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace vnxp
