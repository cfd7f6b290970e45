// Arbitrary connection strings through parsing (with fixed DNS answers, so nothing leaves the process),
// the authentication defaults and validation.
// Input layout: one byte choosing the TXT answer, then the connection string.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quarn-driver/driver/connstring/connstring.h"

using namespace quarn::driver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const std::vector<std::vector<std::string>> kTexts = {
      {}, {"authSource=admin&replicaSet=rs0"}, {"loadBalanced=true"}, {"a=1", "b=2"}, {"ssl=true"}, {"x"}};
  const std::vector<std::string>& texts = kTexts[data[0] % kTexts.size()];
  dns::Resolver r;
  r.LookupSRV = [](std::string_view, std::string_view, std::string_view name) -> base::Result<std::vector<dns::SRV>> {
    std::string n(name);
    return std::vector<dns::SRV>{{"a." + n, 1}, {"b." + n + ".", 2}, {"c.other", 3}, {"d.x." + n, 4}};
  };
  r.LookupTXT = [&texts](std::string_view) -> base::Result<std::vector<std::string>> { return texts; };
  connstring::parser p(r);
  std::string_view uri(reinterpret_cast<const char*>(data + 1), size - 1);
  auto cs = p.parse(uri);
  if (cs.ok()) {
    (void)cs->Validate();
    (void)cs->HasAuthParameters();
    if (cs->SSLClientCertificateKeyPassword) (void)cs->SSLClientCertificateKeyPassword();
  }
  return 0;
}
