#pragma once
// The declared server API a client asks for: the record the command layer sends, and the check of its
// version. Plain values; not locked.
#include <string>

#include "base/result.h"
#include "quarn-driver/driver/driver.h"

namespace quarn::options {

using ServerAPIVersion = std::string;
inline const ServerAPIVersion ServerAPIVersion1 = "1";
// Only "1" is known.
base::Status ValidateServerAPIVersion(const ServerAPIVersion& version);

using ServerAPIOptions = driver::ServerAPIOptions;

}  // namespace quarn::options
