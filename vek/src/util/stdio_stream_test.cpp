#include "util/stdio_stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace vek::util {
namespace {

// `stdout` and `stderr` swapped for two C streams over one file for the
// object's lifetime: standard output fully buffered, standard error not, as
// when both are sent to one log. `text()` is what reached the file.
class SharedLog {
 public:
  SharedLog() {
    char name[] = "/tmp/vek-stdio-XXXXXX";
    const int fd = ::mkstemp(name);
    ::unlink(name);
    std::fflush(stdout);
    std::fflush(stderr);
    saved_out_ = stdout;
    saved_err_ = stderr;
    out_ = ::fdopen(fd, "w");
    err_ = ::fdopen(::dup(fd), "w");
    std::setvbuf(out_, nullptr, _IOFBF, BUFSIZ);
    std::setvbuf(err_, nullptr, _IONBF, 0);
    stdout = out_;
    stderr = err_;
  }
  ~SharedLog() {
    stdout = saved_out_;
    stderr = saved_err_;
    std::fclose(out_);
    std::fclose(err_);
  }
  std::string text() {
    std::fflush(out_);
    std::fflush(err_);
    std::string got;
    char buf[256];
    const int fd = ::fileno(out_);
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fd, buf, sizeof buf, at);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      at += n;
    }
    return got;
  }

 private:
  std::FILE* saved_out_;
  std::FILE* saved_err_;
  std::FILE* out_;
  std::FILE* err_;
};

// The streams write straight into the C streams: C and C++ writes of one
// stream keep their order, and standard error's writes come after what
// standard output held before them.
TEST(StdioStream, WritesKeepTheirOrderWithTheCStreams) {
  struct Case {
    const char* name;
    std::function<void()> write;
    std::string want;
  };
  const Case cases[] = {
      {"C and C++ writes of one stream",
       [] {
         StdioStream s(stdout);
         std::fputs("a", stdout);
         s << "b" << 1 << 'c';
         std::fputs("d", stdout);
       },
       "ab1cd"},
      {"standard error flushes standard output first",
       [] {
         StdStreams s;
         s.out << "out1 ";
         s.err << "err ";
         s.out << "out2";
       },
       "out1 err out2"},
      {"print_err flushes standard output first",
       [] {
         std::fputs("out1 ", stdout);
         print_err("err ");
         std::fputs("out2", stdout);
       },
       "out1 err out2"},
      {"print_out writes and flushes",
       [] {
         print_out("out ");
         std::fputs("err", stderr);
       },
       "out err"},
  };
  for (const auto& c : cases) {
    std::string got;
    {
      SharedLog log;  // the test's own report goes to the real stdout, after it
      c.write();
      got = log.text();
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Reading takes from the C stream only what the stream's user asked for:
// a C read after it goes on where it stopped.
TEST(StdioStream, ReadsLeaveTheRestInTheCStream) {
  char text[] = "first line\nsecond\nthird";
  std::FILE* f = ::fmemopen(text, sizeof text - 1, "r");
  ASSERT_NE(f, nullptr);
  StdioInStream in(f);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "first line");
  char buf[8] = {};
  ASSERT_EQ(std::fread(buf, 1, 7, f), 7u);
  EXPECT_EQ(std::string(buf), "second\n");
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "third");
  EXPECT_FALSE(std::getline(in, line));
  std::fclose(f);
}

}  // namespace
}  // namespace vek::util
