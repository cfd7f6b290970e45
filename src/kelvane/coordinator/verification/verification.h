#pragma once
// EmbeddedVerification: the coordinator's side of the embedded verifier. Whether this instance verifies and
// building the verifier, checking the host's memory for it, running it beside the replication task on the
// coordinator's task threads, and recording a failed migration after a mismatch.
//
// Thread-safety: the verifier is replaced under a lock of its own (the progress query reads it meanwhile); the
// verifier task's tracker has its own lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/task_threads.h"
#include "kelvane/access/connect/connect.h"
#include "kelvane/config/publicapi/publicapi.h"
#include "kelvane/coordinator/shared_record/object_records.h"
#include "kelvane/coordinator/verification/verifier.h"
#include "kelvane/core/taskstate/taskstate.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/prep/record/record.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "kelvane/state/namespaces/filter.h"

namespace kelvane::coordinator::verification {

// What a test replaces: the verifier of the first run (empty: none until a start or restart builds one), the
// builder of the verifiers of later runs (empty: the embedded verifier), where the verifier's clients read the
// environment, whether a verifier's error ends the process, and the host's total memory (empty: the system's).
struct VerificationSettings {
  std::shared_ptr<Verifier> verifier{};
  VerifierBuilderFunc builder{};
  access::connect::Settings clientSettings{};
  bool errorsAreFatal = true;
  std::function<uint64_t()> totalMemoryBytes{};
};

class EmbeddedVerification {
 public:
  // record and tasks outlive this object (the coordinator owns all three); the verifier task runs on tasks.
  EmbeddedVerification(const VerificationRecord& record, base::TaskThreads& tasks, VerificationSettings settings);
  EmbeddedVerification(const EmbeddedVerification&) = delete;
  EmbeddedVerification& operator=(const EmbeddedVerification&) = delete;

  // The verifier of the current run; empty when this instance does not verify.
  std::shared_ptr<Verifier> GetVerifier() const;
  // The verifier task's tracker.
  const taskstate::Task& TaskState() const { return taskState_; }
  // Marks the verifier task cancelled (the replication task's cancellation, before its context ends).
  void MarkCanceled() { taskState_.TransitionToCanceled(); }
  // Builds the verifier of this run, or clears it, or leaves it (a follower, verification not "v1").
  labelederror::LabeledError maybeRecreateVerifier(const opcontext::C& ctx,
                                                   const std::vector<publicapi::NamespaceFilterEntry>& include,
                                                   const std::vector<publicapi::NamespaceFilterEntry>& exclude);
  // Starts the verifier task under ctx (the replication task's context) when a verifier is set.
  void maybeLaunchVerifier(const opcontext::C& ctx);
  // Refuses a host with less memory than the verifier needs for the source's documents.
  labelederror::LabeledError maybeCheckAndLimitMemoryForVerifier(const opcontext::C& ctx,
                                                                 const state::namespaces::Filter* filter);
  std::pair<int64_t, labelederror::LabeledError> estimateNumDocsToMigrate(const opcontext::C& ctx,
                                                                          const state::namespaces::Filter* filter);
  // Gigabytes: the base requirement plus the rate per million documents, rounded up.
  int64_t EstimateVerifierMemoryRequirementGB(const opcontext::C& ctx, int64_t numDocs) const;
  // "COMMITTING" to "FAILED" after a verifier mismatch, then the phase "synchronization failed".
  labelederror::LabeledError generateFailedVerificationReport(const opcontext::C& ctx);

 private:
  void setVerifier(std::shared_ptr<Verifier> v);
  labelederror::LabeledError runVerifier(const opcontext::C& ctx);
  // A cancellation is logged; any other error ends the process (a warning where the settings say verifier errors
  // are not fatal).
  void handleRunVerifierError(const opcontext::C& ctx, const labelederror::LabeledError& err);

  const VerificationRecord& record_;
  base::TaskThreads& tasks_;
  const VerificationSettings settings_;
  taskstate::Task taskState_{"verifier task"};
  mutable base::Mutex mu_;
  std::shared_ptr<Verifier> verifier_ GUARDED_BY(mu_);
};

}  // namespace kelvane::coordinator::verification
