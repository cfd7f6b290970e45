#pragma once
// A TLS client configuration as plain data, so that it can be built, copied and compared without the TLS
// library's types: the trusted roots, whether the server's certificate is checked, and the client's
// certificate chains with their private keys. The connection layer makes its TLS context from it. A value;
// thread-safe to read once built.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace base {

// Certificates in DER.
struct CertPool {
  std::vector<std::string> DER;
};

struct TLSCertificate {
  std::vector<std::string> ChainDER;  // leaf first
  std::string PrivateKeyDER;          // PKCS #8, unencrypted; keep out of logs and errors
};

struct TLSConfig {
  // Trusted roots; none means the system's roots.
  std::shared_ptr<CertPool> RootCAs;
  // Skips the check of the server's certificate chain and host name.
  bool InsecureSkipVerify = false;
  std::vector<TLSCertificate> Certificates;
  // The lowest protocol version a key-management configuration asks for, as the protocol number (0x0303 is
  // TLS 1.2); 0: unset. The driver's own connections always offer TLS 1.2 and later and do not read it.
  uint16_t MinVersion = 0;
};

}  // namespace base
