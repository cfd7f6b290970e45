#pragma once
// A throw-away OCSP responder for tests: `openssl ocsp` on a loopback port, answering from an index of the
// certificates a test authority issued (good or revoked; any other serial is unknown) and signing with the
// authority's key. Stopped and its files removed when the object goes. One owner; not thread-safe.
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace testsupport {

struct OCSPEntry {
  std::string serialDecimal;
  bool revoked = false;
};

class OCSPResponder {
 public:
  // Starts on `port` (chosen by the caller, since the certificates name the responder's address).
  static base::Result<std::unique_ptr<OCSPResponder>> Start(int port, const std::string& caCertPEM,
                                                            const std::string& caKeyPEM,
                                                            const std::vector<OCSPEntry>& entries);
  ~OCSPResponder();
  OCSPResponder(const OCSPResponder&) = delete;
  OCSPResponder& operator=(const OCSPResponder&) = delete;

  // "http://127.0.0.1:<port>/"
  std::string URL() const;

 private:
  OCSPResponder() = default;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string dir_;
};

}  // namespace testsupport
