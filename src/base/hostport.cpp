#include "base/hostport.h"

namespace base {

std::string AddrError::Message() const {
  if (Addr.empty()) return Err;
  return "address " + Addr + ": " + Err;
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  auto fail = [&](std::string_view why) { return MakeError<AddrError>(std::string(why), std::string(hostport)); };
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return fail(kMissingPort);
  std::string_view host;
  size_t j = 0;  // no '[' may stand at or after j
  size_t k = 0;  // no ']' may stand at or after k
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail(kMissingPort);
    if (end + 1 != i) {
      // Either ']' is not followed by a colon, or the colon after it is not the last one.
      if (hostport[end + 1] == ':') return fail(kTooManyColons);
      return fail(kMissingPort);
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  if (hostport.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  return std::make_pair(std::string(host), std::string(hostport.substr(i + 1)));
}

bool IsMissingPort(const Error& err) {
  const auto* a = As<AddrError>(err);
  return a != nullptr && a->Err == kMissingPort;
}

}  // namespace base
