#pragma once
// Address: a server's host:port (host name, IPv4 literal or bracketed IPv6 literal) or the path of a
// Unix-domain socket, and its canonical form. A plain value; thread-safe to copy and read.
#include <string>
#include <string_view>

namespace quarn::address {

class Address {
 public:
  Address() = default;
  Address(std::string text) : text_(std::move(text)) {}  // NOLINT(implicit): addresses are texts
  Address(const char* text) : text_(text) {}             // NOLINT(implicit)

  // "unix" for a socket path (longer than three characters, ending in "sock"), otherwise "tcp".
  std::string_view Network() const;
  // The canonical form: lower-cased, with the default port 27017 added to a tcp address that has none.
  // Texts that do not split into host and port are only lower-cased.
  std::string String() const;
  Address Canonicalize() const { return Address(String()); }

  // The text as given.
  const std::string& Text() const { return text_; }
  bool empty() const { return text_.empty(); }

  friend bool operator==(const Address&, const Address&) = default;
  friend auto operator<=>(const Address&, const Address&) = default;

 private:
  std::string text_;
};

inline constexpr int kDefaultPort = 27017;

}  // namespace quarn::address
