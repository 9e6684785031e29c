/*
 * Checks the image helpers and the image_view tool. Tables of cases pin the extension test, the
 * media types and the base64 output; the tool tests then cover input validation, the exact JSON of
 * a good call, and the error text for files that cannot be used. Tests that touch the disk work in
 * a temporary folder and set up a temporary home first, so path expansion stays inside them.
 */
#include "tool/image_view.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testing/test_support.hpp"
#include "tool/registry.hpp"

namespace vek::tool {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(ImageSource, ExtensionsAndMediaTypes) {
  struct Case {
    const char* path;
    bool image;
    const char* media_type;
  };
  // The media type is compared for names that are not images as well, where the image/png fallback
  // is expected. Among the near misses are a bare extension, an extension on the folder, and one
  // with an extra letter before it.
  const Case cases[] = {
      {"/tmp/Photo.JPG", true, "image/jpeg"},
      {"a.JPEG", true, "image/jpeg"},
      {"photo.jpg.txt", false, "image/png"},
      {"jpg", false, "image/png"},
      {"x.png", true, "image/png"},
      {"x.gif", true, "image/gif"},
      {"x.webp", true, "image/webp"},
      {"x.svg", true, "image/svg+xml"},
      {"x.bmp", true, "image/bmp"},
      {"x.TIF", true, "image/tiff"},
      {"x.tiff", true, "image/tiff"},
      {"x.ico", true, "image/x-icon"},
      {"x.heic", true, "image/heic"},
      {"x.HEIF", true, "image/heif"},
      {"a.tga", false, "image/png"},
      {"noext", false, "image/png"},
      {"dir.png/inner", false, "image/png"},
      {"x.xpng", false, "image/png"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(image_src::is_image_path(c.path), c.image) << c.path;
    EXPECT_EQ(image_src::mime_from_path(c.path), c.media_type) << c.path;
  }
  // An extension that is not valid UTF-8 falls back like an unknown one.
  EXPECT_EQ(image_src::mime_from_path(std::string("x.\xffjpg")), "image/png");
}

TEST(ImageSource, Base64) {
  struct Case {
    std::string bytes;
    const char* text;
  };
  // Lengths 0 to 6 go through each possible remainder of three. The last two rows hold zero and
  // high bytes and need an explicit length, as a plain literal would stop at the first zero. FF FE
  // 00 splits into 63, 63, 56, 0, which is "//4A".
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00", 3), "//4A"},
      {std::string("\x00\x00\x3e\x3f", 4), "AAA+Pw=="},
  };
  for (const auto& c : cases) EXPECT_EQ(image_src::base64_encode(c.bytes), c.text) << c.text;
}

TEST(ImageViewTool, Validation) {
  struct Case {
    const char* input;
    bool ok;
    const char* message;
    int code;
  };
  const char* kNotImage =
      "path must point to a supported image file (png, jpg, gif, webp, svg, bmp, tiff, heic)";
  // A number as path gives the same message as no path. "folder.png" is accepted because
  // validation goes by the name alone.
  const Case cases[] = {
      {R"({})", false, "tool error [input]: missing field 'path'", 1},
      {R"({"path":42})", false, "tool error [input]: missing field 'path'", 1},
      {R"({"path":"notes.txt"})", false, kNotImage, 2},
      {R"({"path":"a.jpeg"})", true, "", 0},
      {R"({"path":"a.PNG"})", true, "", 0},
      {R"({"path":"folder.png","prompt":"what is it"})", true, "", 0},
  };
  ImageViewTool tool;
  for (const auto& c : cases) {
    auto v = tool.validate_input(json::parse(c.input));
    EXPECT_EQ(v.result, c.ok) << c.input;
    if (c.ok) {
      // An accepted input is compared as a whole, so a leftover message or code would fail the
      // test too.
      EXPECT_EQ(v, ValidationResult::ok()) << c.input;
    } else {
      EXPECT_EQ(v.message, c.message) << c.input;
      EXPECT_EQ(v.error_code, c.code) << c.input;
    }
  }
}

TEST(ImageViewTool, ReturnsDataUrl) {
  testing::TempHome home;
  testing::TempDir work;
  const fs::path w = work.path();
  testing::write_file(w / "tiny.png", "abc");
  testing::write_file(w / "pics" / "Shot.PNG", std::string("\x89PNG\r\n", 6));
  testing::write_file(w / "logo.svg", "<svg/>");
  Registry reg;
  // Looked up by its alias, which must lead to the tool whose own name is image_view.
  const Tool* tool = reg.find("view_image");
  ASSERT_NE(tool, nullptr);
  EXPECT_EQ(tool->name(), "image_view");

  auto out = tool->call(json{{"path", "tiny.png"}}, w);
  ASSERT_FALSE(out.is_error) << out.text;
  // Comparing the raw text pins the key order and the compact form, which a parsed comparison
  // would not see. The doubled braces are fmt escapes for single ones.
  EXPECT_EQ(out.text, fmt::format(R"({{"bytes":3,"detail":"high","image_url":"data:image/png;base64,YWJj","path":"{}"}})",
                                  (w / "tiny.png").string()));
  auto parsed = json::parse(out.text);
  EXPECT_EQ(parsed["bytes"], 3);
  std::string url = parsed["image_url"];
  // Three bytes make exactly four base64 characters, without padding.
  EXPECT_EQ(url.substr(url.find(',') + 1).size(), 4u);

  struct Case {
    json input;
    std::string media_type;
    size_t bytes;
  };
  // The first row has an upper-case extension, a "./" that must vanish from the reported path, and
  // a prompt that does not affect the result. The second gives an absolute path.
  const Case cases[] = {
      {{{"path", "pics/./Shot.PNG"}, {"prompt", "ignored"}}, "image/png", 6},
      {{{"path", (w / "logo.svg").string()}}, "image/svg+xml", 6},
  };
  for (const auto& c : cases) {
    auto r = tool->call(c.input, w);
    ASSERT_FALSE(r.is_error) << r.text;
    auto j = json::parse(r.text);
    EXPECT_EQ(j["bytes"], c.bytes);
    EXPECT_TRUE(j["image_url"].get<std::string>().starts_with("data:" + c.media_type + ";base64,"));
    EXPECT_TRUE(fs::path(j["path"].get<std::string>()).is_absolute());
    EXPECT_EQ(j["path"].get<std::string>().find("/./"), std::string::npos);
  }

  // "~" is the home folder.
  testing::write_file(home.path() / "h.gif", "GIF8");
  auto r = tool->call(json{{"path", "~/h.gif"}}, w);
  ASSERT_FALSE(r.is_error) << r.text;
  EXPECT_EQ(json::parse(r.text)["path"], (home.path() / "h.gif").string());
}

TEST(ImageViewTool, Failures) {
  testing::TempHome home;
  testing::TempDir work;
  const fs::path w = work.path();
  fs::create_directories(w / "folder.png");
  // Nobody writes to this pipe, so an attempt to read it could hang the test; the tool has to
  // refuse it by its file type.
  ASSERT_EQ(::mkfifo((w / "pipe.png").c_str(), 0600), 0);
  ImageViewTool tool;
  struct Case {
    json input;
    std::string text;
  };
  // The folder and the pipe have image names on purpose, so that the refusal comes from the check
  // on disk.
  const Case cases[] = {
      {json::object(), "tool error [input]: missing field 'path'"},
      {{{"path", "folder.png"}}, fmt::format("image path '{}' is not a file", (w / "folder.png").string())},
      {{{"path", "pipe.png"}}, fmt::format("image path '{}' is not a file", (w / "pipe.png").string())},
      {{{"path", "gone.png"}},
       fmt::format("unable to locate image at '{}': No such file or directory (os error 2)",
                   (w / "gone.png").string())},
  };
  for (const auto& c : cases) {
    auto out = tool.call(c.input, w);
    EXPECT_TRUE(out.is_error) << c.input;
    EXPECT_EQ(out.text, c.text) << c.input;
  }
  // An image is never read into memory past its cap (a sparse file here).
  {
    testing::write_file(w / "huge.png", "");
    // Growing the empty file gives it a size of 21 MiB and one byte without writing that much
    // data.
    fs::resize_file(w / "huge.png", 21ull * 1024 * 1024 + 1);
    auto out = tool.call(json{{"path", "huge.png"}}, w);
    EXPECT_TRUE(out.is_error);
    EXPECT_TRUE(out.text.starts_with(fmt::format("unable to read image at '{}': file is too large",
                                                 (w / "huge.png").string())))
        << out.text.substr(0, 200);
  }
  // Root can read a file whatever its permission bits, so the case proves nothing when run as
  // root.
  if (::geteuid() != 0) {
    testing::write_file(w / "locked.png", "x");
    fs::permissions(w / "locked.png", fs::perms::none);
    auto out = tool.call(json{{"path", "locked.png"}}, w);
    EXPECT_TRUE(out.is_error);
    EXPECT_EQ(out.text, fmt::format("unable to read image at '{}': Permission denied (os error 13)",
                                    (w / "locked.png").string()));
  }
}

}  // namespace
}  // namespace vek::tool
