#pragma once
// The TLS pieces of ApplyURI: trusted roots from a CA file, and the client certificate with its private key
// (which may be encrypted) from one or two PEM files. The functions change only the configuration they are
// given; thread-safe for distinct configurations.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/tls_config.h"

namespace quarn::options {

// Files of client certificates and keys given separately may not be larger than this.
inline constexpr uint64_t kMaxX509FileSize = 64ull << 20;

base::Status addCACertFromFile(base::TLSConfig& cfg, const std::string& path);
// Each returns the subject of the first certificate (RFC 2253 text).
base::Result<std::string> addClientCertFromConcatenatedFile(base::TLSConfig& cfg, const std::string& path,
                                                            std::string_view password);
base::Result<std::string> addClientCertFromSeparateFiles(base::TLSConfig& cfg, const std::string& keyPath,
                                                         const std::string& certPath, std::string_view password);
base::Result<std::string> addClientCertFromBytes(base::TLSConfig& cfg, std::string_view data,
                                                 std::string_view password);

// One PEM block: its type, headers, decoded bytes, and where its raw text ends in the input.
struct PEMBlock {
  std::string Type;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Bytes;
  size_t End = 0;
  const std::string* Header(std::string_view name) const;
};
// The next well-formed block at or after pos; text outside blocks and malformed blocks are passed over.
std::optional<PEMBlock> decodePEM(std::string_view data, size_t pos);
std::string encodePEM(std::string_view type, std::string_view bytes);

}  // namespace quarn::options
