#pragma once
// Cloud credentials: one set of keys, the provider contract, the chain that asks providers in order, and the
// cache (Credentials) that keeps the chain's result until it expires, with one retrieval at a time shared by
// every caller that finds the cache expired. Values are plain and thread-safe to copy; a Credentials is
// thread-safe; a provider is used by one cache at a time and is not thread-safe by itself (StaticProvider is).
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread.h"

namespace quarn::internal::aws::credentials {

struct Value {
  std::string AccessKeyID;
  std::string SecretAccessKey;  // never logged or shown
  std::string SessionToken;
  std::string ProviderName;

  bool HasKeys() const { return !AccessKeyID.empty() && !SecretAccessKey.empty(); }
  bool IsZero() const {
    return AccessKeyID.empty() && SecretAccessKey.empty() && SessionToken.empty() && ProviderName.empty();
  }
};

// Gives the current credentials, retrieving them when none are held or they expired.
class ValueSource {
 public:
  virtual ~ValueSource() = default;
  virtual base::Result<Value> GetWithContext(const base::Context& ctx) = 0;
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual bool IsExpired() = 0;
  virtual base::Result<Value> Retrieve() = 0;
};

// A provider whose retrieval can be bounded by the caller's context.
class ProviderWithContext : public Provider {
 public:
  virtual base::Result<Value> RetrieveWithContext(const base::Context& ctx) = 0;
};

// Asks each provider in order; the first that succeeds is remembered for IsExpired. When all fail the error
// is "NoCredentialProviders: no valid providers in chain" with every provider's error as a cause, in order.
class ChainProvider final : public Provider {
 public:
  explicit ChainProvider(std::vector<std::shared_ptr<Provider>> providers) : Providers(std::move(providers)) {}
  bool IsExpired() override;
  base::Result<Value> Retrieve() override;

  std::vector<std::shared_ptr<Provider>> Providers;

 private:
  Provider* curr_ = nullptr;
};

// The cache. A caller that finds it expired joins the retrieval in flight or starts one on a thread of the
// cache's own; the retrieval runs under the first caller's values but not its cancellation, so a caller that
// gives up ("RequestCanceled") leaves it running to fill the cache for the next. Destruction waits for a
// retrieval in flight (each provider request is bounded by its own time limit).
class Credentials final : public ValueSource {
 public:
  explicit Credentials(std::shared_ptr<Provider> provider) : provider_(std::move(provider)) {}
  ~Credentials() override;
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;

  base::Result<Value> GetWithContext(const base::Context& ctx) override;

 private:
  struct flight;
  bool isExpiredLocked() REQUIRES(mu_);
  void retrieve(const base::Context& ctx, const std::shared_ptr<flight>& f);

  const std::shared_ptr<Provider> provider_;
  base::Mutex mu_;
  Value creds_ GUARDED_BY(mu_);
  std::shared_ptr<flight> inFlight_ GUARDED_BY(mu_);
  base::Thread worker_ GUARDED_BY(mu_);
};

}  // namespace quarn::internal::aws::credentials
