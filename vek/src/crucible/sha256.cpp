/*
 * Computes SHA-256 through libcrypto's EVP functions, which are looked up at run time instead of
 * being linked. Api::get fills one table for the whole process, and Sha256::create fails unless
 * that table is complete, so the other methods call its pointers without checking them. Bytes go
 * in through any number of update calls, and one hex call ends the digest.
 */
#include "crucible/sha256.hpp"

#include <fmt/format.h>

#include "util/shared_library.hpp"

namespace vek::crucible {

// The digest functions, bound from libcrypto at first use. Named (not file
// local): the digest object below holds them.
namespace libcrypto {

struct Api {
  struct Ctx;
  struct Md;
  Ctx* (*ctx_new)() = nullptr;
  void (*ctx_free)(Ctx*) = nullptr;
  const Md* (*sha256)() = nullptr;
  int (*init)(Ctx*, const Md*, void*) = nullptr;
  int (*update)(Ctx*, const void*, size_t) = nullptr;
  int (*final)(Ctx*, unsigned char*, unsigned int*) = nullptr;
  bool ok = false;
  std::string error;

  static const Api& get() {
    static const Api api = [] {
      Api out;
      // Static, so the library object outlives this lambda; the pointers copied into the table are
      // used long after it returns.
      static util::SharedLibrary lib("libcrypto.so.3");
      if (lib.ok()) {
        lib.bind(out.ctx_new, "EVP_MD_CTX_new");
        lib.bind(out.ctx_free, "EVP_MD_CTX_free");
        lib.bind(out.sha256, "EVP_sha256");
        lib.bind(out.init, "EVP_DigestInit_ex");
        lib.bind(out.update, "EVP_DigestUpdate");
        lib.bind(out.final, "EVP_DigestFinal_ex");
      }
      out.ok = lib.ok() && out.ctx_new && out.ctx_free && out.sha256 && out.init && out.update && out.final;
      // Filled in even when every symbol was found, so callers must test ok and not whether error
      // is empty.
      out.error = lib.ok() ? "libcrypto lacks SHA-256" : lib.error();
      return out;
    }();
    return api;
  }
};

}  // namespace libcrypto

using libcrypto::Api;

struct Sha256::Impl {
  const Api& api;
  Api::Ctx* ctx;
  ~Impl() { api.ctx_free(ctx); }
};

Result<Sha256> Sha256::create() {
  const Api& api = Api::get();
  if (!api.ok) return Unexpected(Error::cli(fmt::format("sha256 unavailable: {}", api.error)));
  Api::Ctx* ctx = api.ctx_new();
  if (!ctx || api.init(ctx, api.sha256(), nullptr) != 1) {
    // No Impl owns the context yet, so its destructor cannot free it on this path.
    if (ctx) api.ctx_free(ctx);
    return Unexpected(Error::cli("sha256 unavailable: digest init failed"));
  }
  return Sha256(std::unique_ptr<Impl>(new Impl{api, ctx}));
}

Sha256::Sha256(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(const void* data, size_t size) { impl_->api.update(impl_->ctx, data, size); }
void Sha256::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

std::string Sha256::hex() {
  unsigned char md[32];
  unsigned int n = 0;
  impl_->api.final(impl_->ctx, md, &n);
  std::string out;
  // Two digits per byte with a leading zero, so byte 10 gives "0a" and 32 bytes give 64 digits.
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

}  // namespace vek::crucible
