#include <string>
#include <string_view>

#include "kelvane/access/connect/connect.h"

namespace kelvane::access::connect {

std::string RedactConnString(std::string_view uri) {
  constexpr std::string_view kScheme = "quarndb://";
  constexpr std::string_view kSRVScheme = "quarndb+srv://";
  if (uri.substr(0, kScheme.size()) == kScheme) uri.remove_prefix(kScheme.size());
  if (uri.substr(0, kSRVScheme.size()) == kSRVScheme) uri.remove_prefix(kSRVScheme.size());
  if (size_t at = uri.rfind('@'); at != std::string_view::npos) uri.remove_prefix(at + 1);
  // The host list ends at the path or, when there is none, at the options, which may hold secrets
  // (proxyPassword, tlsCertificateKeyFilePassword, an AWS session token).
  return std::string(uri.substr(0, uri.find_first_of("/?")));
}

}  // namespace kelvane::access::connect
