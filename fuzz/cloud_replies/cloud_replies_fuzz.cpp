// Arbitrary bytes from the cloud side of authentication: the first byte picks the reader — the credential
// endpoints' JSON, the token service's JSON, the Azure token reply, the server's identity-provider
// description, or the server's challenge to the signed-request mechanism (after a real first message). Every
// outcome must be a value: no crash, no read outside the input, no unbounded allocation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/fake_clock.h"
#include "quarn-driver/driver/auth/aws.h"
#include "quarn-driver/driver/auth/oidc.h"
#include "quarn-driver/internal/credproviders/credproviders.h"

using namespace quarn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      (void)internal::credproviders::ParseEndpointReply(body);
      break;
    case 1:
      (void)internal::credproviders::ParseAssumeRoleReply(body);
      break;
    case 2:
      (void)driver::auth::parseAzureReply(body);
      break;
    case 3:
      (void)driver::auth::decodeIDPInfo(body);
      break;
    default: {
      static base::FakeClock clock;
      auto keys = std::make_shared<internal::aws::credentials::Credentials>(
          std::make_shared<internal::credproviders::StaticProvider>(
              internal::aws::credentials::Value{"AKID", "secret", "", ""}));
      driver::auth::awsConversation conv(keys, clock);
      if (!conv.Step(std::nullopt).ok()) std::abort();
      // The fuzzer cannot guess the random nonce: success would mean the check is missing.
      if (conv.Step(body).ok()) std::abort();
      break;
    }
  }
  return 0;
}
