/*
 * Checks the device's compile, load, evaluate and unload sequence, its surfaces and the generated
 * program texts. Most sequence tests hand the device a scripted fake framework, which logs the
 * calls made to it and copies the staging folder's contents during compile, since that folder must
 * be gone afterwards. The test keeps a plain pointer to the fake and compares log, copies and
 * error texts with what it expects. Static setup moves TMPDIR to a fresh folder before the tests
 * run.
 */
#include "server/device/ane.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "server/device/mil.h"

namespace vnxp {
namespace {

namespace fs = std::filesystem;

// Stands in for the framework: records each call, looks at the staged
// folder while compiling, and fails where a test asks it to.
class FakeFramework : public AneFramework {
 public:
  // The defaults let every step succeed, so a test changes just the step that should fail. An
  // empty error text beside a false flag stands for a failure that came without an explanation.
  struct Script {
    bool classes = true;
    bool descriptor = true;
    bool model = true;
    bool compile = true;
    std::string compile_error;
    bool load = true;
    std::string load_error;
    bool evaluate = true;
    std::string evaluate_error;
    std::string identifier = "00ab";
  };
  explicit FakeFramework(Script s, std::vector<std::string>* log) : s_(std::move(s)), log_(log) {}

  bool resolve_classes() override { return s_.classes; }
  void* shared_connection() override { return &client_; }
  void* descriptor(const std::vector<uint8_t>& mil, const WeightDict& weights) override {
    mil_ = std::string(mil.begin(), mil.end());
    weights_ = weights;
    log_->push_back("descriptor");
    // A member's address serves as the handle, which lets release() tell the descriptor and the
    // model apart by pointer alone.
    return s_.descriptor ? &desc_ : nullptr;
  }
  void* in_memory_model(void*) override {
    log_->push_back("model");
    return s_.model ? &model_ : nullptr;
  }
  std::string hex_string_identifier(void*) override { return s_.identifier; }
  bool compile(void*, int qos, std::string& error) override {
    log_->push_back("compile qos " + std::to_string(qos));
    // The staged folder as the framework sees it.
    for (const auto& top : fs::directory_iterator(fs::temp_directory_path())) {
      if (!top.path().filename().string().starts_with("vnxp-ane-" + s_.identifier + "-")) continue;
      staged_dir_ = top.path().string();
      for (const auto& e : fs::recursive_directory_iterator(top.path())) {
        if (!e.is_regular_file()) continue;
        std::ifstream f(e.path(), std::ios::binary);
        // Keys are relative to the staging folder, so a blob appears as weights/a.bin whatever
        // name the folder was given.
        staged_[fs::relative(e.path(), top.path()).string()] = {std::istreambuf_iterator<char>(f), {}};
      }
    }
    if (!staged_dir_.empty()) staged_mode_ = fs::status(staged_dir_).permissions();
    error = s_.compile_error;
    return s_.compile;
  }
  bool load(void*, int qos, std::string& error) override {
    log_->push_back("load qos " + std::to_string(qos));
    error = s_.load_error;
    return s_.load;
  }
  void* surface_object(void* surface) override { return surface; }
  bool evaluate(void*, int qos, void* in, void* out, std::string& error) override {
    log_->push_back("evaluate qos " + std::to_string(qos) + (in && out ? " with surfaces" : ""));
    error = s_.evaluate_error;
    return s_.evaluate;
  }
  void unload(void*, int qos) override { log_->push_back("unload qos " + std::to_string(qos)); }
  void release(void* object) override {
    log_->push_back(object == &model_ ? "release model" : object == &desc_ ? "release descriptor" : "release");
  }

  Script s_;
  std::vector<std::string>* log_;
  int client_ = 0, desc_ = 0, model_ = 0;
  std::string mil_;
  WeightDict weights_;
  std::string staged_dir_;
  fs::perms staged_mode_{};
  std::map<std::string, std::string> staged_;
};

// Each test process stages under its own temporary folder.
const fs::path kTmp = [] {
  // mkdtemp replaces the X characters in place, so t then holds the real name. Setting TMPDIR
  // afterwards makes temp_directory_path() return this folder, which is where compile() scans.
  std::string t = (fs::temp_directory_path() / "vnxp-ane-test-XXXXXX").string();
  if (::mkdtemp(t.data()) == nullptr) std::abort();
  setenv("TMPDIR", t.c_str(), 1);
  return fs::path(t);
}();
// Defined after kTmp and so destroyed before it, while the path is still valid. The error_code
// overload keeps a failed removal from throwing out of the destructor.
struct RemoveTmp {
  ~RemoveTmp() {
    std::error_code ec;
    fs::remove_all(kTmp, ec);
  }
} remove_tmp;

using Weights = std::vector<std::pair<std::string, std::vector<uint8_t>>>;

// Turns an exception into its text so that successes and failures fit one table; an empty result
// is read as "nothing was thrown".
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(AneDevice, UnavailableOnThisPlatform) {
  AneDevice& d = AneDevice::instance();
  EXPECT_FALSE(d.available);
  EXPECT_EQ(d.client, nullptr);
  EXPECT_EQ(d.banner(), "  ANE:     unavailable, Metal GPU fallback");
  EXPECT_EQ(error_of([&] { d.compile_and_load(mil::elementwise_add(1, 1), {}); }), "ANE: _ANEClient not available");
  EXPECT_EQ(error_of([&] { d.eval(nullptr, nullptr, nullptr); }), "ANE: not available");
  EXPECT_EQ(error_of([&] { d.unload(nullptr); }), "");
}

TEST(AneDevice, CompileLoadEvaluateUnloadThroughTheFramework) {
  struct Case {
    const char* what;
    FakeFramework::Script script;
    Weights weights;
    std::string error;                 // of compile_and_load
    std::vector<std::string> log;      // framework calls of compile_and_load
  };
  auto with = [](auto change) {
    FakeFramework::Script s;
    change(s);
    return s;
  };
  // The parentheses matter: this is 80 bytes of value 7, where braces would give two bytes.
  const std::vector<uint8_t> blob(80, 7);
  // The logs pin down ownership as well as order. The descriptor is released right after the model
  // request, even when no model came back, and the model is released when compile or load fails.
  // Bad weight names must be refused before the first framework call, hence their empty logs;
  // weights/../../evil.bin, for one, ends up a level above the folder.
  const Case cases[] = {
      {"success", {}, {{"weights/a.bin", blob}}, "",
       {"descriptor", "model", "release descriptor", "compile qos 21", "load qos 21"}},
      {"no descriptor", with([](auto& s) { s.descriptor = false; }), {}, "ANE: failed to create model descriptor",
       {"descriptor"}},
      {"no model", with([](auto& s) { s.model = false; }), {}, "ANE: failed to create in-memory model",
       {"descriptor", "model", "release descriptor"}},
      {"compile error", with([](auto& s) { s.compile = false, s.compile_error = "bad program"; }), {},
       "ANE compile failed: bad program",
       {"descriptor", "model", "release descriptor", "compile qos 21", "release model"}},
      {"compile without error object", with([](auto& s) { s.compile = false; }), {}, "ANE compile failed: unknown",
       {"descriptor", "model", "release descriptor", "compile qos 21", "release model"}},
      {"load error", with([](auto& s) { s.load = false, s.load_error = "busy"; }), {}, "ANE load failed: busy",
       {"descriptor", "model", "release descriptor", "compile qos 21", "load qos 21", "release model"}},
      {"absolute weight name", {}, {{"/tmp/evil.bin", blob}}, "ANE: weight name outside the compile folder", {}},
      {"dot-dot weight name", {}, {{"weights/../../evil.bin", blob}}, "ANE: weight name outside the compile folder",
       {}},
      {"empty weight name", {}, {{"", blob}}, "ANE: weight name outside the compile folder", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> log;
    auto owned = std::make_unique<FakeFramework>(c.script, &log);
    // The device takes ownership on the next line, so this pointer is good until d is destroyed at
    // the end of the iteration. The log is declared before d and therefore outlives the fake that
    // writes to it.
    FakeFramework* fake = owned.get();
    AneDevice d(std::move(owned));
    ASSERT_TRUE(d.available);
    EXPECT_EQ(d.client, &fake->client_);
    EXPECT_EQ(d.banner(), "  ANE:     available (_ANEClient direct)");
    void* model = nullptr;
    EXPECT_EQ(error_of([&] { model = d.compile_and_load(mil::elementwise_add(2, 3), c.weights); }), c.error);
    EXPECT_EQ(log, c.log);
    // The name stays empty when compile was never reached, and then there is no folder to check.
    if (!fake->staged_dir_.empty()) {
      EXPECT_FALSE(fs::exists(fake->staged_dir_)) << "staging folder left behind";
      // The mask keeps the nine owner, group and other bits, which must come to 0700.
      EXPECT_EQ(fake->staged_mode_ & fs::perms::all, fs::perms::owner_all) << "staging folder not private";
    }
    // The remaining checks need a loaded model, which the success row alone provides.
    if (!c.error.empty()) continue;
    // The program and its blobs as staged and as handed over.
    EXPECT_EQ(fake->staged_["model.mil"], mil::elementwise_add(2, 3));
    EXPECT_EQ(fake->staged_["weights/a.bin"], std::string(80, '\7'));
    ASSERT_EQ(fake->weights_.count("@model_path/weights/a.bin"), 1u);
    EXPECT_EQ(fake->weights_["@model_path/weights/a.bin"].offset, 64);
    EXPECT_EQ(fake->weights_["@model_path/weights/a.bin"].data, blob);
    EXPECT_EQ(model, &fake->model_);

    void* in = d.new_iosurface(2, 3, true);
    void* out = d.new_iosurface(2, 3, true);
    log.clear();
    d.eval(model, in, out);
    // The two plain releases are the surface objects for in and out, which match neither known
    // address. The model must stay held, because it is evaluated again below.
    EXPECT_EQ(log, (std::vector<std::string>{"evaluate qos 21 with surfaces", "release", "release"}));
    fake->s_.evaluate = false;
    fake->s_.evaluate_error = "timeout";
    EXPECT_EQ(error_of([&] { d.eval(model, in, out); }), "ANE eval failed: timeout");
    fake->s_.evaluate_error.clear();
    EXPECT_EQ(error_of([&] { d.eval(model, in, out); }), "ANE eval failed: unknown");
    log.clear();
    d.unload(model);
    d.unload(nullptr);
    // Two unload calls leave one pair of entries: the null model must not reach the framework.
    EXPECT_EQ(log, (std::vector<std::string>{"unload qos 21", "release model"}));
    d.release_iosurface(in);
    d.release_iosurface(out);
  }
}

TEST(AneDevice, LaterBlobOfTheSameNameReplacesTheEarlier) {
  std::vector<std::string> log;
  auto owned = std::make_unique<FakeFramework>(FakeFramework::Script{}, &log);
  FakeFramework* fake = owned.get();
  AneDevice d(std::move(owned));
  // The fake does not parse the program, so any text will do. Both blobs map to one key, and the
  // second, two bytes of value 2, must win in the dictionary and on disk.
  d.unload(d.compile_and_load("p", {{"w.bin", {1}}, {"w.bin", {2, 2}}}));
  ASSERT_EQ(fake->weights_.size(), 1u);
  EXPECT_EQ(fake->weights_["@model_path/w.bin"].data, (std::vector<uint8_t>{2, 2}));
  EXPECT_EQ(fake->staged_["w.bin"], std::string("\2\2"));
}

TEST(AneDevice, SurfaceLayout) {
  struct Case {
    size_t rows, cols;
    bool fp16;
    size_t width, height, element, row, total;
  };
  // Columns become the width and rows the height. For 4 by 8 in fp16, a row takes 8 * 2 = 16 bytes
  // and the whole 4 * 16 = 64; without fp16 both double. Zero rows still give a surface, with a
  // total of 0.
  const Case cases[] = {{4, 8, true, 8, 4, 2, 16, 64}, {4, 8, false, 8, 4, 4, 32, 128}, {0, 5, true, 5, 0, 2, 10, 0}};
  AneDevice& d = AneDevice::instance();
  for (const Case& c : cases) {
    auto* s = static_cast<HostSurface*>(d.new_iosurface(c.rows, c.cols, c.fp16));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->width, c.width);
    EXPECT_EQ(s->height, c.height);
    EXPECT_EQ(s->bytes_per_element, c.element);
    EXPECT_EQ(s->bytes_per_row, c.row);
    EXPECT_EQ(s->alloc_size, c.total);
    EXPECT_EQ(s->pixel_format, 0u);
    EXPECT_EQ(d.lock_surface(s, true), s->bytes.data());
    EXPECT_EQ(s->bytes.size(), c.total);
    d.unlock_surface(s, true);
    EXPECT_EQ(s->locks, 0);
    d.release_iosurface(s);
  }
  // SIZE_MAX / 2 rows of 3 * 2 = 6 bytes overflow size_t, so the answer must be null and not a
  // surface of the wrapped, smaller size.
  EXPECT_EQ(d.new_iosurface(SIZE_MAX / 2, 3, true), nullptr);
}

TEST(AneMil, ProgramTexts) {
  // The doubled braces are literal text, not format escapes. The three lines take 13 + 69 + 2 = 84
  // bytes, newlines included.
  const std::string head =
      "program(1.3)\n[buildInfo = dict<string, string>({{\"coremltools-version\", \"9.0\"}})]\n{\n";
  EXPECT_EQ(head.size(), 84u);
  struct Case {
    std::string text, body;
  };
  // In the add, 64 lands on the second axis and 128 on the last. In the convolution, 16, 256 and
  // 512 give an input of 256 channels over 16 positions and 512 filters of 1 by 1, hence an output
  // of 512 by 16.
  const Case cases[] = {
      {mil::elementwise_add(64, 128),
       "  tensor<fp16, [1, 64, 1, 128]> a,\n  tensor<fp16, [1, 64, 1, 128]> b\n ) {\n"
       "  tensor<fp16, [1, 64, 1, 128]> out = add(x = a, y = b);\n } -> (out);\n}\n"},
      {mil::matmul_as_conv(16, 256, 512),
       "  tensor<fp16, [1, 256, 1, 16]> x,\n  tensor<fp16, [512, 256, 1, 1]> w\n ) {\n"
       "  tensor<fp16, [1, 512, 1, 16]> out =\n   conv(x = x, weight = w,\n"
       "        strides = [1, 1], pad_type = \"valid\",\n        dilations = [1, 1], groups = 1);\n"
       " } -> (out);\n}\n"},
      {mil::qk_attention(8, 64, 128),
       "  tensor<fp16, [8, 64, 1, 128]> q,\n  tensor<fp16, [8, 64, 1, 128]> k\n ) {\n"
       "  bool tx = const()[val = bool(false)];\n  bool ty = const()[val = bool(true)];\n"
       "  tensor<fp16, [8, 128, 1, 128]> scores =\n   matmul(transpose_x = tx, transpose_y = ty, x = q, y = k);\n"
       " } -> (scores);\n}\n"},
      {mil::values_matmul(8, 128, 64),
       "  tensor<fp16, [8, 128, 1, 128]> scores,\n  tensor<fp16, [8, 64, 1, 128]> v\n ) {\n"
       "  bool tx = const()[val = bool(false)];\n  bool ty = const()[val = bool(false)];\n"
       "  tensor<fp16, [8, 64, 1, 128]> out =\n   matmul(transpose_x = tx, transpose_y = ty, x = scores, y = v);\n"
       " } -> (out);\n}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, head + " func main<ios18>(\n" + c.body);
}

}  // namespace
}  // namespace vnxp
