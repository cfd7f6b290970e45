#pragma once
// Revocation checking of a TLS server's certificate after the handshake: the stapled response first, then the
// client's cache, then the certificate's OCSP responders. It fails softly: a "revoked" answer, a stapled
// response that does not check out, or a must-staple certificate without a staple fail the connection; when
// no answer can be had the connection goes ahead.
//
// Thread safety: Verify keeps no state; a ConcurrentCache is shared by all connections of a client and locks
// every operation.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"

namespace quarn::driver::ocsp {

// Certificate statuses as OCSP numbers them.
inline constexpr int Good = 0;
inline constexpr int Revoked = 1;
inline constexpr int Unknown = 2;

struct ResponseDetails {
  int Status = Good;
  base::WallTime NextUpdate{};  // the zero instant when the response has none
};

// What identifies a certificate in a request: hash algorithm, issuer name and key hashes, decimal serial.
struct Request {
  std::string HashAlgorithm;
  std::string IssuerNameHash;
  std::string IssuerKeyHash;
  std::string SerialNumber;
};

class Cache {
 public:
  virtual ~Cache() = default;
  virtual std::optional<ResponseDetails> Get(const Request& req) = 0;
  virtual ResponseDetails Update(const Request& req, const ResponseDetails& current) = 0;
};

class ConcurrentCache final : public Cache {
 public:
  // `clock` gives the wall time staleness is judged by (nullptr: the system clock).
  explicit ConcurrentCache(base::Clock* clock = nullptr) : clock_(clock) {}
  std::optional<ResponseDetails> Get(const Request& req) override;
  ResponseDetails Update(const Request& req, const ResponseDetails& current) override;

 private:
  using cacheKey = std::tuple<std::string, std::string, std::string, std::string>;
  base::Clock* clock_;
  base::Mutex mu_;
  std::map<cacheKey, ResponseDetails> cache_ GUARDED_BY(mu_);
};

// Posts the DER request to a responder URL; the reply body, or an error for a failed exchange or a status
// other than 200. The default uses libcurl.
using Poster =
    std::function<base::Result<std::string>(const base::Context& ctx, const std::string& url, const std::string& body)>;

struct VerifyOptions {
  std::shared_ptr<ocsp::Cache> Cache;
  bool DisableEndpointChecking = false;
  Poster HTTPClient;             // absent: the default HTTP client
  base::Clock* Clock = nullptr;  // the wall time responses are judged by; nullptr: the system clock
};

// "OCSP verification failed: <cause>"
class Error final : public base::ErrorBase {
 public:
  explicit Error(base::Error wrapped) : wrapped_(std::move(wrapped)) {}
  std::string Message() const override { return "OCSP verification failed: " + wrapped_.Message(); }
  std::vector<base::Error> Unwrap() const override { return {wrapped_}; }

 private:
  base::Error wrapped_;
};

// Checks the first verified chain (leaf first, DER) and the stapled response (DER, empty when none).
base::Status Verify(const base::Context& ctx, const VerifyOptions& opts,
                    const std::vector<std::vector<std::string>>& verifiedChains, const std::string& staple);

}  // namespace quarn::driver::ocsp
