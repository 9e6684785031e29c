// vnxm-tool gguf FILE: one line per tensor, in file order: name, type,
// dimensions as stored joined by "x", byte count, and the first 16 hex
// digits of the SHA-256 of its bytes.
#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "server/tools/vnxm_tool.h"
#include "server/weights/gguf.h"

namespace vnxt {
namespace {

// Names come from the file: anything but printable ASCII is shown as '?'.
std::string shown(const std::string& name) {
  std::string out;
  for (unsigned char c : name) out.push_back(c > 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
  return out;
}

int run_gguf(const std::vector<std::string>& args) {
  if (args.size() != 1) return fail("usage: vnxm-tool gguf FILE");
  const vnxp::GGUFFileSource src(args[0]);
  const vnxp::GGUFIndex index = vnxp::read_gguf_index(src);
  std::vector<unsigned char> buf(1u << 20);
  for (const vnxp::GGUFTensorInfo& t : index.tensors) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail("cannot start SHA-256");
    uint64_t at = index.data_start + t.offset, left = t.nbytes;
    while (left > 0) {
      const size_t n = left < buf.size() ? static_cast<size_t>(left) : buf.size();
      if (!src.read(at, buf.data(), n)) return fail("gguf: file cut short in tensor data");
      EVP_DigestUpdate(ctx.get(), buf.data(), n);
      at += n;
      left -= n;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    std::string dims;
    for (size_t i = 0; i < t.dims.size(); ++i) dims += (i ? "x" : "") + std::to_string(t.dims[i]);
    char hex[17];
    for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    std::printf("%s %s %s %llu %s\n", shown(t.name).c_str(), vnxp::ggml_type_name(t.type).c_str(), dims.c_str(),
                static_cast<unsigned long long>(t.nbytes), hex);
  }
  return 0;
}

const CommandRegistrar kGguf("gguf", "FILE", run_gguf);

}  // namespace
}  // namespace vnxt
