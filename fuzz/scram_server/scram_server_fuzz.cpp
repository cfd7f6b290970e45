// Arbitrary server-first and server-final messages (split at the first newline) fed to the SCRAM client after
// its first message. Every outcome must be a value: no crash, no read outside the text, no success without
// the right signature.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quarn-driver/driver/auth/scram.h"

using namespace quarn::driver::auth;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view serverFirst = in.substr(0, nl);
  std::string_view serverFinal = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  // Key derivation runs for as many rounds as the server asks; keep the fuzzer's inputs cheap.
  if (size_t i = serverFirst.find(",i="); i != std::string_view::npos && serverFirst.size() - i > 8) return 0;

  static auto client = std::make_shared<ScramClient>(ScramHash::SHA256, "user", "pencil");
  ScramConversation conv(client, "fyko+d2lbbFgONRv9qkxdawL");
  if (!conv.Step("").ok()) std::abort();
  if (!conv.Step(serverFirst).ok()) return 0;
  if (conv.Step(serverFinal).ok() != conv.Valid()) std::abort();
  return 0;
}
