// The coordinator's side of the embedded verifier.
#include "kelvane/coordinator/kelvane/kelvane.h"

namespace kelvane {

std::shared_ptr<Verifier> Kelvane::GetVerifier() const {
  base::MutexLock lock(mu_);
  return verifier_;
}

void Kelvane::SetVerifier(std::shared_ptr<Verifier> v) {
  base::MutexLock lock(mu_);
  verifier_ = std::move(v);
}

}  // namespace kelvane
