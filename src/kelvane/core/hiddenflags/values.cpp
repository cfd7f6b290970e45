/*
 * Turns the hidden flag values into log fields, grouped in four nested objects, with helpers to
 * copy the values and to convert counts to durations. Several fields are written only when they
 * differ from a default, so a missing key carries meaning.
 */
#include "kelvane/core/hiddenflags/values.h"

#include <limits>

#include "base/format.h"
#include "kelvane/core/logger/event.h"

namespace kelvane::hiddenflags {

namespace {
constexpr int64_t kNanosPerSecond = 1'000'000'000;
}  // namespace

// On overflow the result is clamped to the nearest end of the int64 range instead of wrapping. The
// end is picked from the sign of count alone, so nanosPerUnit must be positive. For example,
// 10,000,000,000 seconds times 1,000,000,000 is 10^19, above the maximum of about 9.22 * 10^18, so
// the maximum comes back.
std::chrono::nanoseconds SaturatingDuration(int64_t count, int64_t nanosPerUnit) {
  int64_t out = 0;
  if (__builtin_mul_overflow(count, nanosPerUnit, &out)) {
    out = count < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return std::chrono::nanoseconds(out);
}

// Relies on the struct's own copy constructor, so a field that held a shared pointer would be
// shared by both copies.
HiddenFlagValues HiddenFlagValues::DeepCopy() const { return *this; }

void HiddenFlagValues::MarshalLogObject(logger::Event& e) const {
  e.Dict("loadLevel", [this](logger::Event& d) {
    d.Bool("wasProvided", ExplicitLoadLevelValue != 0);
    // Zero stands for "not given": the number is left out and wasProvided is false.
    if (ExplicitLoadLevelValue != 0) d.Int64("loadLevel", ExplicitLoadLevelValue);
  });
  e.Dict("collectionCopy", [this](logger::Event& d) {
    d.Int64("docBufferMaxNumDocs", DocBufferMaxNumDocs)
        .Int64("docBufferFlushBytes", DocBufferFlushBytes)
        .Int64("numParallelPartitions", NumParallelPartitions)
        .Int64("numInsertersPerPartition", NumInsertersPerPartition)
        .Int64("maxNumDocsToSamplePerPartition", MaxNumDocsToSamplePerPartition)
        .Int64("numDocBuffersPerInserter", NumDocBuffersPerInserter)
        .Int32("partitionCursorBatchSize", PartitionCursorBatchSize)
        .Int64("partitionSizeInBytes", PartitionSizeInBytes);
  });
  e.Dict("cea", [this](logger::Event& d) {
    d.Int64("numEventApplierThreads", NumEventApplierThreads)
        .Int64("ceaMaxMemoryGB", CEAMaxMemoryGB)
        .Str("crudEventBatchFlushInterval", base::FormatDuration(CRUDEventBatchFlushInterval));
    // Written only when it differs from 5, so a line without this key means 5.
    if (DispatcherCheckpointIntervalSecs != 5) {
      d.Int64("dispatcherCheckpointIntervalSecs", DispatcherCheckpointIntervalSecs);
    }
  });
  e.Dict("other", [this](logger::Event& d) {
    d.Bool("acceptRemoteAPIRequest", AcceptRemoteAPIRequest)
        .Str("vantorLiveMigrateID", VantorLiveMigrateID)
        .Str("fatalLogPath", FatalLogPath)
        .Str("kelvaneSleepBeforeInitDuration", base::FormatDuration(KelvaneSleepBeforeInitDuration))
        .Str("orchestrator", Orchestrator);
    // Written only when true, so absence means false; the two verifier switches below work the
    // same way.
    if (Pre60GA) d.Bool("pre60GA", true);
    d.Bool("retainAllMetadataAfterCommit", RetainAllMetadataAfterCommit)
        .Str("slowOperationWarningThreshold", base::FormatDuration(SlowOperationWarningThreshold))
        .Bool("skipSrcAndDstVersionsCheck", SkipSrcAndDstVersionsCheck)
        .Str("syncStartDelay", base::FormatDuration(SyncStartDelay))
        .Str("transactionLifetimeLimit",
             base::FormatDuration(SaturatingDuration(TransactionLifetimeLimitSeconds, kNanosPerSecond)));
    if (VerifierNumInitialHashers != 0) d.Int64("verifierNumInitialHashers", VerifierNumInitialHashers);
    if (VerifierV2Test) d.Bool("verifierV2Test", true);
    if (DisableVerification) d.Bool("disableVerification", true);
  });
}

}  // namespace kelvane::hiddenflags
