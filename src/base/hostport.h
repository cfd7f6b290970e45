#pragma once
// Splitting "host:port" texts: the port follows the last colon, and an IPv6 literal in square brackets may
// hold colons. Pure functions; thread-safe.
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/result.h"

namespace base {

// Why an address could not be split; the text is "address <addr>: <why>".
class AddrError final : public ErrorBase {
 public:
  AddrError(std::string why, std::string addr) : Err(std::move(why)), Addr(std::move(addr)) {}
  std::string Message() const override;
  std::string TypeName() const override { return "net.AddrError"; }
  std::string Err;
  std::string Addr;
};

inline constexpr std::string_view kMissingPort = "missing port in address";
inline constexpr std::string_view kTooManyColons = "too many colons in address";

// Host and port, without the brackets of an IPv6 literal; the port may be empty ("host:"). Fails with an
// AddrError: kMissingPort when there is no port at all (a bare name, "[::1]"), kTooManyColons for an
// unbracketed text with several colons ("::1"), and misplaced-bracket reasons otherwise.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

// True when err is an AddrError that says the port is missing.
bool IsMissingPort(const Error& err);

}  // namespace base
