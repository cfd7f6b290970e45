#pragma once
// Cloud credentials: one set of keys, and what a consumer (the request signer) asks of the credential cache.
// Values are plain and thread-safe to copy; a ValueSource's own header says how it locks.
#include <string>

#include "base/context.h"
#include "base/result.h"

namespace quarn::internal::aws::credentials {

struct Value {
  std::string AccessKeyID;
  std::string SecretAccessKey;  // never logged or shown
  std::string SessionToken;
  std::string ProviderName;

  bool HasKeys() const { return !AccessKeyID.empty() && !SecretAccessKey.empty(); }
};

// Gives the current credentials, retrieving them when none are held or they expired.
class ValueSource {
 public:
  virtual ~ValueSource() = default;
  virtual base::Result<Value> GetWithContext(const base::Context& ctx) = 0;
};

}  // namespace quarn::internal::aws::credentials
