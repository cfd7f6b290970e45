#pragma once
// What the index checker does with one index, given how the source and the destination see it: create it on
// the destination, drop it there, record it as in step (after a creation or a drop), or wait for a build.
// Pure apart from the double-check of a specification mismatch, which asks the destination server.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "kelvane/access/handles/handles.h"
#include "kelvane/core/retry/retry.h"
#include "kelvane/prep/indexes/index_info.h"

namespace kelvane::prep::indexes {

using IndexState = std::string;
inline const IndexState IndexNonexistent = "nonexistent";
inline const IndexState IndexIncomplete = "incomplete";
inline const IndexState IndexInconsistent = "inconsistent";
inline const IndexState IndexFullyExists = "fully exists";
inline const IndexState IndexNotReady = "not ready";

IndexState GetIndexState(const std::optional<IndexInfo>& info);

enum class IndexCheckerDecisionCategory : uint32_t { Create = 0, Drop = 1, DoneCreate = 2, DoneDrop = 3, RetryLater = 4 };
std::string String(IndexCheckerDecisionCategory c);

struct IndexCheckerDecision {
  IndexCheckerDecisionCategory Category = IndexCheckerDecisionCategory::Create;
  IndexState SourceState;
  IndexState DestinationState;
  bool SpecsMatch = false;

  // "<category> (source state: <s>; destination state: <s>; specs match? yes|no)".
  std::string String() const;
};

std::pair<IndexCheckerDecision, labelederror::LabeledError> GetIndexDecision(
    const opcontext::C& ctx, const access::handles::DestinationClient& dstClient, const std::optional<IndexInfo>& srcIndexInfo,
    const std::optional<IndexInfo>& dstIndexInfo, const retry::Retryer& retryer);

}  // namespace kelvane::prep::indexes
