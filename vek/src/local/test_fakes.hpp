#pragma once

// Helpers of the local-server tests: small fake programs on PATH and a
// guard that restores the variables a test changes.

#include <sys/stat.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/env_guard.hpp"
#include "testing/test_support.hpp"
#include "util/env.hpp"

namespace vek::local::testing {

// The shared environment guard, with one more step for these tests.
class EnvGuard : public vek::testing::EnvGuard {
 public:
  // Clears every local-server variable so the defaults hold.
  void clear_local() {
    for (const char* n : {"VEK_MLX_BACKEND", "VEK_MLX_HOST", "VEK_MLX_PORT", "VEK_MLX_MODEL", "VEK_MLX_AUTOSTART",
                          "VEK_MLX_AUTO_UNLOAD", "VEK_MLX_AUTO_STOP", "VEK_MLX_TTL", "VEK_MLX_MAX_TOKENS"}) {
      set(n, std::nullopt);
    }
  }
};

// A folder of fake programs placed first on PATH (the system folders stay,
// for /bin/sh, curl and python).
class FakeBin {
 public:
  explicit FakeBin(EnvGuard& env, bool keep_system = true) {
    std::filesystem::create_directories(bin());
    env.set("PATH", keep_system ? bin().string() + ":/usr/bin:/bin" : bin().string());
  }
  std::filesystem::path bin() const { return dir_.path() / "bin"; }
  std::filesystem::path file(const std::string& name) const { return dir_.path() / name; }
  // A shell script named `name` running `body`.
  void script(const std::string& name, const std::string& body) const {
    auto p = bin() / name;
    vek::testing::write_file(p, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
  }
  // What a log file holds, "" when it does not exist.
  std::string read(const std::string& name) const {
    std::ifstream in(file(name));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  vek::testing::TempDir dir_;
};

// Waits up to `limit` for a file to appear with some content.
inline bool wait_for_file(const std::filesystem::path& p, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    if (std::filesystem::exists(p, ec) && std::filesystem::file_size(p, ec) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A port on 127.0.0.1 where nothing listens (bound, then released).
inline int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace vek::local::testing
