/*
 * Replaces the per-provider TLS table as a whole, while the configuration objects stay shared with
 * the caller.
 */
#include "quarn-driver/options/encryptionoptions.h"

namespace quarn::options {

AutoEncryptionOptions& AutoEncryptionOptions::SetTLSConfig(
    const std::map<std::string, std::shared_ptr<base::TLSConfig>>& v) {
  std::map<std::string, std::shared_ptr<base::TLSConfig>> table;
  for (const auto& [provider, config] : v) {
    // A null entry skips the floor but keeps its key in the table; a nonzero minimum stays as
    // given.
    if (config != nullptr && config->MinVersion == 0) config->MinVersion = kTLS12;
    table.emplace(provider, config);
  }
  TLSConfig = std::move(table);
  return *this;
}

}  // namespace quarn::options
