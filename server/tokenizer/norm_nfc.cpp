#include <cstdlib>

#include <utf8proc.h>

#include "server/tokenizer/components.h"

namespace vnxp::tok {

// Canonical composition, as the model's own tokenizer applies it. Text that is
// not valid UTF-8 is left as it is.
std::string NfcNorm::normalize(const std::string& text) const {
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                    static_cast<utf8proc_ssize_t>(text.size()), &out,
                                    static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) return text;
  std::string result(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  std::free(out);
  return result;
}

static Registrar<INormalizer, NfcNorm> reg("NFC");
int link_norm_nfc = 0;

}  // namespace vnxp::tok
