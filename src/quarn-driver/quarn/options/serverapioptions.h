#pragma once
// The declared server API a client asks for. A plain record; not locked.
#include <optional>
#include <string>

#include "base/result.h"

namespace quarn::options {

struct ServerAPIVersion {
  std::string Version;
  // Only "1" is known.
  base::Status Validate() const;
  friend bool operator==(const ServerAPIVersion&, const ServerAPIVersion&) = default;
};

inline const ServerAPIVersion ServerAPIVersion1{"1"};

struct ServerAPIOptions {
  options::ServerAPIVersion ServerAPIVersion;
  std::optional<bool> Strict;
  std::optional<bool> DeprecationErrors;

  ServerAPIOptions& SetStrict(bool strict) {
    Strict = strict;
    return *this;
  }
  ServerAPIOptions& SetDeprecationErrors(bool deprecationErrors) {
    DeprecationErrors = deprecationErrors;
    return *this;
  }
};

}  // namespace quarn::options
