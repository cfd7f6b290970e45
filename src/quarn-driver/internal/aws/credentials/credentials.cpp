/*
 * Serves keys from a cache guarded by mu_ and turns a miss into one flight, a shared record that a
 * worker thread fills and its callers wait on. The worker stores the result and clears inFlight_
 * under the lock, then fires done; waiters read the result only after that signal. The chain
 * provider is one possible source behind the cache.
 */
#include "quarn-driver/internal/aws/credentials/credentials.h"

#include <optional>

#include "base/signal.h"
#include "base/wait_any.h"
#include "quarn-driver/internal/aws/awserr/awserr.h"

namespace quarn::internal::aws::credentials {

bool ChainProvider::IsExpired() { return curr_ == nullptr || curr_->IsExpired(); }

base::Result<Value> ChainProvider::Retrieve() {
  std::vector<base::Error> errs;
  for (const std::shared_ptr<Provider>& p : Providers) {
    base::Result<Value> v = p->Retrieve();
    if (v.ok()) {
      // curr_ is a borrowed pointer; the Providers entry keeps its target alive.
      curr_ = p.get();
      return v;
    }
    errs.push_back(v.error());
  }
  curr_ = nullptr;
  return awserr::NewBatchError("NoCredentialProviders", "no valid providers in chain", std::move(errs));
}

struct Credentials::flight {
  base::Signal done;
  std::optional<base::Result<Value>> result;  // written once, before done fires
};

Credentials::~Credentials() {
  base::Thread t;
  {
    // The thread is moved out and joined without the lock, because retrieve needs mu_ to finish.
    base::MutexLock lk(mu_);
    t = std::move(worker_);
  }
  t.Join();
}

bool Credentials::isExpiredLocked() { return creds_.IsZero() || provider_->IsExpired(); }

base::Result<Value> Credentials::GetWithContext(const base::Context& ctx) {
  auto canceled = [&] { return awserr::New("RequestCanceled", "request context canceled", ctx.Err()); };
  if (ctx.IsDone()) return canceled();

  std::shared_ptr<flight> f;
  base::Thread finished;
  {
    base::MutexLock lk(mu_);
    // While a retrieval runs, only it touches the provider.
    if (!inFlight_ && !isExpiredLocked()) return creds_;
    f = inFlight_;
    if (!f) {
      f = inFlight_ = std::make_shared<flight>();
      finished = std::move(worker_);
      worker_ = base::Thread("aws-credentials", [this, f, rctx = base::WithoutCancel(ctx)] { retrieve(rctx, f); });
    }
  }
  finished.Join();  // the previous retrieval has ended; only its thread remains

  // A result that arrives together with the cancellation is still returned.
  if (base::WaitAny({f->done.AsContext(), ctx}) != 0 && !f->done.IsFired()) return canceled();
  return *f->result;
}

void Credentials::retrieve(const base::Context& ctx, const std::shared_ptr<flight>& f) {
  auto* withCtx = dynamic_cast<ProviderWithContext*>(provider_.get());
  base::Result<Value> v = withCtx ? withCtx->RetrieveWithContext(ctx) : provider_->Retrieve();
  {
    base::MutexLock lk(mu_);
    // A failure leaves creds_ as they were and reaches the callers through the flight.
    if (v.ok()) creds_ = *v;
    f->result = v;
    inFlight_ = nullptr;
  }
  f->done.Fire();
}

}  // namespace quarn::internal::aws::credentials
