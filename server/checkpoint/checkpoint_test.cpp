/*
 * Checks checkpoints at three levels: the exact bytes of a tensor message, the rebuilding of
 * tensors from good and bad messages, and saving and loading real files. The first two run tables
 * of cases, with SCOPED_TRACE naming the row that failed. The file tests share a fixture that
 * gives each test its own temporary folder, so they can also count what a save leaves behind.
 */
#include "server/checkpoint/checkpoint.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace vnxp {
namespace {

namespace fs = std::filesystem;

std::string bytes_of(const google::protobuf::MessageLite& m) {
  std::string s;
  m.SerializeToString(&s);
  return s;
}

// Bytes count up from the seed and wrap at 256, so a shifted or truncated copy shows up in a
// comparison. With seed 1, byte 254 is 255 and byte 255 is 0.
Tensor filled(std::vector<size_t> shape, DType dtype, unsigned char seed) {
  Tensor t(std::move(shape), dtype);
  auto* p = static_cast<unsigned char*>(t.data_ptr());
  for (size_t i = 0; i < t.nbytes(); ++i) p[i] = static_cast<unsigned char>(seed + i);
  return t;
}

// Compares each message in three pieces: the expected prefix, the tensor's own bytes, and the name
// after them. Field order and omitted defaults are therefore fixed as well as the values.
TEST(CheckpointTensor, WireBytes) {
  struct Case {
    const char* what;
    std::vector<size_t> shape;
    DType dtype;
    std::string prefix;  // the message's leading bytes, up to the data field's length
  };
  const Case cases[] = {
      {"F16 [2,3]", {2, 3}, DType::F16, std::string("\x0A\x02\x02\x03\x10\x01\x1A\x0C", 8)},
      {"F32 omits dtype", {2}, DType::F32, std::string("\x0A\x01\x02\x1A\x08", 5)},
      // Ten blocks of 34 bytes (32 codes and a scale each).
      {"Q8_0 [300]", {300}, DType::Q8_0, std::string("\x0A\x02\xAC\x02\x10\x04\x1A\xD4\x02", 9)},
      {"unknown dtype writes F32", {1}, static_cast<DType>(9), std::string("\x0A\x01\x01\x1A\x04", 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Tensor t = filled(c.shape, c.dtype, 1);
    const std::string wire = bytes_of(tensor_to_proto(t, "w"));
    // Must stop the test when it fails, because substr throws if it starts beyond the end of the
    // string.
    ASSERT_GE(wire.size(), c.prefix.size());
    EXPECT_EQ(wire.substr(0, c.prefix.size()), c.prefix);
    EXPECT_EQ(wire.substr(c.prefix.size(), t.nbytes()),
              std::string(static_cast<const char*>(t.data_ptr()), t.nbytes()));
    EXPECT_EQ(wire.substr(c.prefix.size() + t.nbytes()), std::string("\x22\x01w", 3));
  }
}

// Rows with an error text must throw exactly that text; the others must read back with the wanted
// type, the same shape and the same bytes.
TEST(CheckpointTensor, FromProto) {
  struct Case {
    const char* what;
    std::vector<uint64_t> shape;
    int dtype;
    size_t data_bytes;
    const char* error;  // null: reads back
    DType want = DType::F32;
  };
  // Large enough to reach both overflow checks: times 8 it overflows the element count, while
  // alone it fits the count and overflows only when multiplied by four bytes.
  const uint64_t huge = uint64_t{1} << 62;
  // The sizes follow from the type: six BF16 elements need 12 bytes, so 11 fail, and three
  // elements of unknown type 7 read as F32 and need 12, so 6 fail. The last row asks for 2^40
  // elements with 16 bytes of data and must be refused before anything is allocated.
  const Case cases[] = {
      {"F16", {2, 3}, 1, 12, nullptr, DType::F16},
      {"BF16 short data", {2, 3}, 2, 11, "tensor_from_proto: data size mismatch"},
      {"dtype 7 reads as F32", {3}, 7, 12, nullptr, DType::F32},
      {"dtype 7 with 2-byte data", {3}, 7, 6, "tensor_from_proto: data size mismatch"},
      {"scalar", {}, 0, 4, nullptr, DType::F32},
      {"scalar without its element", {}, 0, 0, "tensor_from_proto: data size mismatch"},
      {"no elements", {0, 3}, 1, 0, nullptr, DType::F16},
      {"count overflows", {huge, 8}, 0, 4, "tensor_from_proto: shape too large"},
      {"bytes overflow", {huge}, 0, 4, "tensor_from_proto: shape too large"},
      {"huge shape, little data", {1u << 20, 1u << 20}, 0, 16, "tensor_from_proto: data size mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vnxp_proto::TensorProto m;
    for (uint64_t d : c.shape) m.add_shape(d);
    // The cast lets a row put a number outside the enum into the message, which is how the
    // fallback to F32 is reached.
    m.set_dtype(static_cast<vnxp_proto::DType>(c.dtype));
    m.set_data(std::string(c.data_bytes, '\x07'));
    if (c.error) {
      // Caught by hand because the message text is checked too, not just the exception type.
      try {
        (void)tensor_from_proto(m);
        ADD_FAILURE() << "no error";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
      continue;
    }
    const Tensor t = tensor_from_proto(m);
    EXPECT_EQ(t.dtype, c.want);
    EXPECT_EQ(t.shape, std::vector<size_t>(c.shape.begin(), c.shape.end()));
    EXPECT_EQ(t.nbytes(), c.data_bytes);
    if (t.nbytes()) {
      EXPECT_EQ(std::memcmp(t.data_ptr(), m.data().data(), t.nbytes()), 0);
    }
  }
}

class CheckpointFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs and neighbouring tests out of each other's
    // folders.
    dir_ = fs::temp_directory_path() / ("vnxp-ckpt-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }
  fs::path dir_;
};

// The names are given in reverse alphabetical order, so a save that sorted them would fail.
TEST_F(CheckpointFile, SavesInOrderAndReadsBack) {
  const Tensor a = filled({2, 3}, DType::F16, 10);
  const Tensor b = filled({4}, DType::F32, 50);
  const fs::path out = dir_ / "ck.pb";
  save_checkpoint(out.string(), {{"b.weight", &b}, {"a.weight", &a}}, "tiny");
  const vnxp_proto::CheckpointProto cp = load_checkpoint(out.string());
  EXPECT_EQ(cp.model_id(), "tiny");
  ASSERT_EQ(cp.tensors_size(), 2);
  EXPECT_EQ(cp.tensors(0).name(), "b.weight");
  EXPECT_EQ(cp.tensors(1).name(), "a.weight");
  EXPECT_TRUE(cp.meta().empty());
  const Tensor back = tensor_from_proto(cp.tensors(1));
  EXPECT_EQ(back.dtype, DType::F16);
  EXPECT_EQ(std::memcmp(back.data_ptr(), a.data_ptr(), a.nbytes()), 0);
  // Nothing but the target is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// Fields at their default values are not serialised, so no tensors and an empty id give zero
// bytes. The second save also shows that an existing file is replaced.
TEST_F(CheckpointFile, EmptyListAndIdGiveAnEmptyFile) {
  const fs::path out = dir_ / "empty.pb";
  save_checkpoint(out.string(), {}, "");
  EXPECT_EQ(fs::file_size(out), 0u);
  save_checkpoint(out.string(), {}, "m");
  EXPECT_EQ(read(out), std::string("\x0A\x01m", 3));
}

TEST_F(CheckpointFile, FailureLeavesTheTargetAsItWas) {
  const fs::path out = dir_ / "keep.pb";
  std::ofstream(out) << "old";
  // 64 F32 elements take 256 bytes, well over the 100-byte limit set below.
  const Tensor a = filled({64}, DType::F32, 1);
  // A file size limit below the checkpoint's makes the write fail part-way.
  struct rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // The signal's default action would end the process; ignored, it lets write return an error that
  // save_checkpoint can report.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered; the hard limit is kept so that the old value can be restored
  // afterwards.
  struct rlimit small = saved;
  small.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string error;
  // The exception is held as text so that the limit and signal handler are restored before
  // anything is checked.
  try {
    save_checkpoint(out.string(), {{"a", &a}}, "m");
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(error, "save_checkpoint: serialize failed");
  EXPECT_EQ(read(out), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "temporary file left";
  // The parent folder does not exist, so creating the temporary file already fails.
  EXPECT_THROW(save_checkpoint((dir_ / "no" / "such.pb").string(), {}, "m"), std::runtime_error);
  EXPECT_THROW(load_checkpoint(dir_.string()), std::runtime_error);
}

}  // namespace
}  // namespace vnxp
