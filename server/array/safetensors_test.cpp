/*
 * Checks saving, loading and refusing safetensors files, with real files in a temporary directory
 * per test. Some tests write their file with save_safetensors and load it back; others assemble
 * the bytes with raw_file and write, which allows headers and offsets that the saver would not
 * produce. The truncation tests cut a file on disk while its arrays are alive and then query
 * mapped_files_damaged(). That status covers all mappings of the process, so these tests release
 * their arrays in an inner scope and check that it returns to false.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "server/array/mx.hpp"

namespace mx = vnxp::mx;
namespace fs = std::filesystem;

namespace {

// Declared first in each test, so it is destroyed last, after the arrays that map files inside the
// directory.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vnxp-array-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the writable buffer of tmpl; path_ keeps its
    // own copy of the result.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string file(const std::string& name) const { return (fs::path(path_) / name).string(); }

 private:
  std::string path_;
};

// A safetensors file written byte by byte: 8-byte length, header, data.
std::string raw_file(const std::string& header, const std::string& data, int64_t claimed_len = -1) {
  std::string out;
  // A negative claimed_len means the real header size; other values let a test state a length that
  // disagrees with the header.
  const uint64_t n = claimed_len >= 0 ? static_cast<uint64_t>(claimed_len) : header.size();
  // The length is little-endian, lowest byte first: 258 (0x0102) is written as 02 01 followed by
  // six zero bytes.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  return out + header + data;
}

void write(const std::string& path, const std::string& bytes) {
  // The temporary stream is closed at the end of this statement, so the bytes are out of its
  // buffer before a caller loads the file.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(ArraySafetensors, RoundTripEveryDtypeAndMetadata) {
  TempDir dir;
  const mx::Dtype dtypes[] = {mx::bool_,  mx::uint8,   mx::int8,    mx::uint16,  mx::int16,
                              mx::uint32, mx::int32,   mx::uint64,  mx::int64,   mx::float16,
                              mx::bfloat16, mx::float32, mx::float64};
  std::unordered_map<std::string, mx::array> arrays;
  // The values 0 to 5 can be represented in each of these types except bool, where 0 becomes false
  // and the rest true.
  for (auto dt : dtypes)
    arrays.emplace(std::string("t.") + mx::dtype_name(dt),
                   mx::astype(mx::reshape(mx::arange(6), {2, 3}), dt));
  arrays.emplace("scalar", mx::array(3.5f));
  // A tensor without elements has equal begin and end offsets, and its shape {0, 4} has to survive
  // although no data is stored.
  arrays.emplace("empty", mx::zeros({0, 4}, mx::bfloat16));
  // The loader assumes row-major data, so this {3, 2} view must be stored as 0, 3, 1, 4, 2, 5 and
  // not in the order of the array it was made from.
  arrays.emplace("view", mx::transpose(mx::reshape(mx::arange(6), {2, 3})));
  const std::string path = dir.file("model.safetensors");
  mx::save_safetensors(path, arrays, {{"format", "mlx"}, {"norm_shift", "applied"}});
  auto [loaded, meta] = mx::load_safetensors(path);
  EXPECT_EQ(meta.at("format"), "mlx");
  EXPECT_EQ(meta.at("norm_shift"), "applied");
  ASSERT_EQ(loaded.size(), arrays.size());
  for (const auto& [name, a] : arrays) {
    SCOPED_TRACE(name);
    const mx::array& b = loaded.at(name);
    EXPECT_EQ(b.dtype(), a.dtype());
    EXPECT_EQ(b.shape(), a.shape());
    ASSERT_EQ(b.nbytes(), a.nbytes());
    if (a.nbytes()) {
      EXPECT_EQ(std::memcmp(a.data<char>(), b.data<char>(), a.nbytes()), 0);
    }
  }
  // The header of our writer is 8-byte aligned so the data is aligned too.
  const std::string bytes = read(path);
  uint64_t n = 0;
  std::memcpy(&n, bytes.data(), 8);
  // The saver's padding spaces count towards n, so the data start, 8 + n, is a multiple of 8 too.
  EXPECT_EQ(n % 8, 0u);
  EXPECT_EQ(bytes[8], '{');
}

// The file whose mapping holds `p`, from /proc/self/maps ("" when none).
static std::string mapped_file(const void* p) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  const auto addr = reinterpret_cast<uintptr_t>(p);
  while (std::getline(maps, line)) {
    uintptr_t lo = 0, hi = 0;
    // Each line begins with a hexadecimal range whose end is exclusive, hence addr >= hi is
    // already outside.
    if (std::sscanf(line.c_str(), "%lx-%lx", &lo, &hi) != 2 || addr < lo || addr >= hi) continue;
    const auto slash = line.find('/');
    return slash == std::string::npos ? "" : line.substr(slash);
  }
  return "";
}

TEST(ArraySafetensors, LoadedArraysStayInTheFileMapping) {
  TempDir dir;
  const std::string path = dir.file("mapped.safetensors");
  // The loader makes a view only when the data address is a multiple of the element size, here 2
  // for w; otherwise it would copy and the mapping check would fail.
  mx::save_safetensors(path, {{"w", mx::ones({256, 256}, mx::bfloat16)}, {"b", mx::zeros({3})}});
  auto loaded = mx::load_safetensors(path).first;
  const mx::array& w = loaded.at("w");
  EXPECT_EQ(fs::path(mapped_file(w.data<void>())).filename(), "mapped.safetensors");
  // Views and reshapes keep pointing into the file; results of operations do not.
  EXPECT_EQ(mx::reshape(w, {-1}).data<void>(), w.data<void>());
  // Row 1 begins after 256 elements of 2 bytes, 512 bytes into w.
  EXPECT_EQ(mx::slice(w, {1, 0}, {2, 256}).data<char>(), w.data<char>() + 256 * 2);
  EXPECT_EQ(mapped_file(mx::add(w, w).data<void>()), "");
}

TEST(ArraySafetensors, FileTruncatedWhileMappedReadsZerosAndIsReported) {
  TempDir dir;
  const std::string path = dir.file("cut.safetensors");
  // Sixteen pages of ones; the first page is read before the cut.
  mx::save_safetensors(path, {{"w", mx::ones({16 * 1024}, mx::float32)}});
  {
    // The mapping lives as long as an array that uses it. Leaving this scope frees its slot, which
    // the final check depends on.
    auto loaded = mx::load_safetensors(path).first;
    const mx::array& w = loaded.at("w");
    // Taken before the cut and used after it: the SIGBUS handler puts zero pages at the same
    // addresses, so the pointer stays valid.
    const float* v = w.data<float>();
    EXPECT_EQ(v[0], 1.0f);
    EXPECT_FALSE(mx::mapped_files_damaged());
    // Order matters. With 4096-byte pages, the first read faults on a page near the end, and the
    // handler replaces only from there onwards. Element 2000, 8000 bytes into the data, is still
    // backed by the file until the second cut removes it.
    const struct {
      const char* name;
      off_t keep;   // bytes left in the file
      size_t read;  // element read afterwards, past the new end
    } cuts[] = {{"cut in the middle", 4096 * 8, 16 * 1024 - 1}, {"cut to nothing", 0, 2000}};
    for (const auto& c : cuts) {
      SCOPED_TRACE(c.name);
      // truncate changes the mapped file itself. Saving over the path would rename a new file into
      // place and leave this mapping on the old one.
      ASSERT_EQ(::truncate(path.c_str(), c.keep), 0);
      // Reading past the new end no longer ends the process.
      EXPECT_EQ(v[c.read], 0.0f);
      EXPECT_TRUE(mx::mapped_files_damaged());
    }
  }
  // Once the damaged file's arrays are gone, nothing is damaged any more.
  EXPECT_FALSE(mx::mapped_files_damaged());
}

TEST(ArraySafetensors, FileCutShorterIsReportedBeforeAnyRead) {
  TempDir dir;
  const std::string path = dir.file("unread.safetensors");
  mx::save_safetensors(path, {{"w", mx::ones({16 * 1024}, mx::float32)}});
  {
    auto loaded = mx::load_safetensors(path).first;
    EXPECT_FALSE(mx::mapped_files_damaged());
    // The status compares the size of the still open file, now 4096 bytes, with the mapped length,
    // so it needs no fault.
    ASSERT_EQ(::truncate(path.c_str(), 4096), 0);
    // No byte past the cut was read: the status must not wait for a fault.
    EXPECT_TRUE(mx::mapped_files_damaged());
  }
  // The process-wide damage flag stays set, but the scan skips released slots and so finds nothing
  // to report.
  EXPECT_FALSE(mx::mapped_files_damaged());
}

TEST(ArraySafetensors, HandWrittenFileAndCopyOnWrite) {
  TempDir dir;
  const std::string path = dir.file("hand.safetensors");
  // Two tensors; the second starts at an odd offset and is copied on load.
  std::string data;
  const float f[2] = {1.5f, -2.0f};
  data.append(reinterpret_cast<const char*>(f), 8);
  data.push_back('\x07');
  // Bfloat16 is the upper half of a float32: 0x3f80 is 1.0 and 0x4000 is 2.0.
  const uint16_t bf[2] = {0x3f80, 0x4000};
  data.append(reinterpret_cast<const char*>(bf), 4);
  const std::string header =
      R"({"__metadata__":{"k":"v"},"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
      R"("b":{"dtype":"U8","shape":[],"data_offsets":[8,9]},"c":{"shape":[2,1],"dtype":"BF16","data_offsets":[9,13]}})";
  // This header is 187 bytes long and unpadded, so the data begins at file offset 195. That is no
  // multiple of 4, so a is copied; c lands on 195 + 9 = 204, which suits its 2-byte elements.
  write(path, raw_file(header, data));
  auto [t, meta] = mx::load_safetensors(path);
  EXPECT_EQ(meta.at("k"), "v");
  EXPECT_EQ(t.at("a").data<float>()[1], -2.0f);
  EXPECT_EQ(t.at("b").item<int>(), 7);
  EXPECT_EQ(t.at("c").shape(), (mx::Shape{2, 1}));
  EXPECT_EQ(mx::astype(t.at("c"), mx::float32).data<float>()[1], 2.0f);
  // Writing through a loaded array's data never reaches the file.
  mx::array a = t.at("a");
  a.data<float>()[0] = 99.0f;
  // Loading again maps the file afresh, so the value shows what is on disk and not the memory
  // changed above.
  auto again = mx::load_safetensors(path);
  EXPECT_EQ(again.first.at("a").data<float>()[0], 1.5f);
}

TEST(ArraySafetensors, CorruptFilesThrow) {
  TempDir dir;
  const std::string ok_entry = R"("w":{"dtype":"F32","shape":[2],"data_offsets":[0,8]})";
  const std::string eight(8, '\0');
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The length 2^62 must be refused by comparison with the file size, without an addition that
  // could wrap. header_over_limit has 2 + 64 MiB - 1 bytes, one above the limit, and they are
  // really present, so the file size check passes first. overflowing_shape is stopped at its
  // second dimension, before the product is formed.
  const Case cases[] = {
      {"empty", ""},
      {"short_length", std::string(5, '\0')},
      {"header_longer_than_file", raw_file("{" + ok_entry + "}", eight, 4096)},
      {"huge_header_length", raw_file("{}", "", int64_t{1} << 62)},
      {"header_not_json", raw_file("{\"w\":", eight)},
      {"header_not_object", raw_file("[1,2]", eight)},
      {"entry_not_object", raw_file(R"({"w":5})", eight)},
      {"missing_offsets", raw_file(R"({"w":{"dtype":"F32","shape":[2]}})", eight)},
      {"unknown_dtype", raw_file(R"({"w":{"dtype":"F8_E4M3","shape":[2],"data_offsets":[0,2]}})", eight)},
      {"negative_dim", raw_file(R"({"w":{"dtype":"F32","shape":[-2],"data_offsets":[0,8]}})", eight)},
      {"float_dim", raw_file(R"({"w":{"dtype":"F32","shape":[2.5],"data_offsets":[0,8]}})", eight)},
      {"offsets_past_end", raw_file(R"({"w":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}})", eight)},
      {"begin_after_end", raw_file(R"({"w":{"dtype":"F32","shape":[0],"data_offsets":[8,0]}})", eight)},
      {"size_mismatch", raw_file(R"({"w":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", eight)},
      {"negative_offset", raw_file(R"({"w":{"dtype":"F32","shape":[2],"data_offsets":[-8,0]}})", eight)},
      {"one_offset", raw_file(R"({"w":{"dtype":"F32","shape":[2],"data_offsets":[8]}})", eight)},
      {"truncated_data", raw_file("{" + ok_entry + "}", std::string(5, '\0'))},
      {"metadata_not_strings", raw_file(R"({"__metadata__":{"n":1}})", "")},
      {"duplicate_name", raw_file("{" + ok_entry + "," + ok_entry + "}", eight)},
      {"overlapping_ranges",
       raw_file(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
                R"("b":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})",
                eight)},
      {"same_range_twice",
       raw_file(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
                R"("b":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})",
                eight)},
      {"header_over_limit", raw_file("{}" + std::string((64u << 20) - 1, ' '), "")},
      {"overflowing_shape",
       raw_file(R"({"w":{"dtype":"F64","shape":[2147483647,2147483647,2147483647],"data_offsets":[0,8]}})", eight)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(std::string(c.name) + ".safetensors");
    write(path, c.bytes);
    // JSON library exceptions do not derive from std::runtime_error, so the header_not_json case
    // also requires the loader to translate them.
    EXPECT_THROW(mx::load_safetensors(path), std::runtime_error);
  }
  EXPECT_THROW(mx::load_safetensors(dir.file("missing.safetensors")), std::runtime_error);
  // An empty name yields the directory itself, which can be opened for reading but is refused as
  // not a regular file.
  EXPECT_THROW(mx::load_safetensors(dir.file("")), std::runtime_error);
  // A well-formed file of the same shape loads; so do adjacent ranges and
  // empty tensors at any offset.
  write(dir.file("good.safetensors"), raw_file("{" + ok_entry + "}", eight));
  EXPECT_EQ(mx::load_safetensors(dir.file("good.safetensors")).first.size(), 1u);
  // Sorted, the ranges are [0, 4) and [4, 8); touching ends do not overlap. The empty tensor e is
  // left out of that comparison.
  write(dir.file("adjacent.safetensors"),
        raw_file(R"({"b":{"dtype":"F32","shape":[1],"data_offsets":[4,8]},)"
                 R"("a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},)"
                 R"("e":{"dtype":"F32","shape":[0],"data_offsets":[4,4]}})",
                 eight));
  EXPECT_EQ(mx::load_safetensors(dir.file("adjacent.safetensors")).first.size(), 3u);
}

TEST(ArraySafetensors, SaveErrors) {
  TempDir dir;
  EXPECT_THROW(mx::save_safetensors(dir.file("c.safetensors"), {{"c", mx::zeros({2}, mx::complex64)}}),
               std::runtime_error);
  EXPECT_THROW(mx::save_safetensors(dir.file("no/such/dir/x.safetensors"), {{"a", mx::zeros({2})}}),
               std::runtime_error);
  EXPECT_THROW(mx::save_safetensors(dir.file("m.safetensors"), {{"__metadata__", mx::zeros({2})}}),
               std::runtime_error);
  // An unsupported dtype is found while the header is built, before the temporary file is opened,
  // so neither name may exist.
  EXPECT_FALSE(fs::exists(dir.file("c.safetensors")));
  EXPECT_FALSE(fs::exists(dir.file("c.safetensors.tmp")));
}
