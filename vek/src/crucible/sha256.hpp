#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "error/error.hpp"

// SHA-256 from the system's libcrypto, loaded the first time a digest is
// needed (most commands never compute one).
namespace vek::crucible {

class Sha256 {
 public:
  // Fails when libcrypto cannot be loaded.
  static Result<Sha256> create();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();
  void update(std::string_view bytes);
  void update(const void* data, size_t size);
  // 64 lower-case hexadecimal digits; the object is spent afterwards.
  std::string hex();

 private:
  struct Impl;
  explicit Sha256(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vek::crucible
