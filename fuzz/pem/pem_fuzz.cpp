// Arbitrary file contents through the PEM block decoder and the client-certificate loader (certificates,
// plain, legacy-encrypted and PKCS #8-encrypted keys).
// Input layout: one byte choosing the password (none or "pw"), then the file's bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quarn-driver/options/tls.h"

using namespace quarn::options;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view password = (data[0] & 1) ? "pw" : "";
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  for (size_t pos = 0;;) {
    auto b = decodePEM(text, pos);
    if (!b) break;
    if (b->End <= pos) __builtin_trap();  // the decoder must always move forward
    pos = b->End;
  }
  base::TLSConfig cfg;
  (void)addClientCertFromBytes(cfg, text, password);
  return 0;
}
