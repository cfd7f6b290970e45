#pragma once
// ClientType: which cluster a piece of work runs against, "source" or "destination". A plain value;
// thread-safe to copy and read.
#include <string>
#include <string_view>

namespace quarnlib::clienttype {

class ClientType {
 public:
  ClientType() = default;
  explicit ClientType(std::string_view text) : text_(text) {}

  // The text itself.
  const std::string& String() const { return text_; }
  // "src" for "source", "dst" for "destination", any other text unchanged.
  std::string ShortString() const {
    if (IsSource()) return "src";
    if (IsDestination()) return "dst";
    return text_;
  }
  bool IsSource() const { return text_ == "source"; }
  bool IsDestination() const { return text_ == "destination"; }

  friend bool operator==(const ClientType&, const ClientType&) = default;

 private:
  std::string text_;
};

inline const ClientType Source{"source"};
inline const ClientType Destination{"destination"};

}  // namespace quarnlib::clienttype
