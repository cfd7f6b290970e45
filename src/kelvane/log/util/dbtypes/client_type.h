#pragma once
// ClientType: which cluster a client, an error or a log line concerns. A plain value; thread-safe.
#include <string>
#include <string_view>

namespace kelvane::util::dbtypes {

class ClientType {
 public:
  ClientType() = default;
  explicit ClientType(std::string_view value) : value_(value) {}
  // The text itself: "source" or "destination".
  const std::string& String() const { return value_; }
  friend bool operator==(const ClientType&, const ClientType&) = default;

 private:
  std::string value_;
};

inline const ClientType Source{"source"};
inline const ClientType Destination{"destination"};

}  // namespace kelvane::util::dbtypes
