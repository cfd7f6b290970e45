/*
 * Maps what the source and the destination report about one index to a single action, with the
 * observed states kept beside it for logging. The checks form a cascade in which the first match
 * wins, so later ones rely on what earlier ones ruled out. The answer comes from the two inputs
 * alone until the specifications differ; then the source's specification is passed through the
 * destination server and compared once more.
 */
#include "kelvane/prep/indexes/decision.h"

#include <fmt/format.h>

#include "kelvane/prep/indexes/sanitize.h"

namespace kelvane::prep::indexes {

using labelederror::LabeledError;
using Category = IndexCheckerDecisionCategory;

IndexState GetIndexState(const std::optional<IndexInfo>& info) {
  // The order sets the precedence: an index that is ready but only partially exists reads as
  // incomplete, not as fully existing.
  if (!info) return IndexNonexistent;
  if (info->PartiallyExists()) return IndexIncomplete;
  if (info->HasInconsistentSpecs()) return IndexInconsistent;
  if (info->Ready) return IndexFullyExists;
  return IndexNotReady;
}

std::string String(IndexCheckerDecisionCategory c) {
  switch (c) {
    case Category::Create:
      return "Create";
    case Category::Drop:
      return "Drop";
    case Category::DoneCreate:
      return "DoneCreate";
    case Category::DoneDrop:
      return "DoneDrop";
    case Category::RetryLater:
      return "RetryLater";
  }
  return "Undefined index checker decision";
}

std::string IndexCheckerDecision::String() const {
  return fmt::format("{} (source state: {}; destination state: {}; specs match? {})", prep::indexes::String(Category),
                     SourceState, DestinationState, boolYN(SpecsMatch));
}

std::pair<IndexCheckerDecision, LabeledError> GetIndexDecision(const opcontext::C& ctx,
                                                               const access::handles::DestinationClient& dstClient,
                                                               const std::optional<IndexInfo>& src,
                                                               const std::optional<IndexInfo>& dst,
                                                               const retry::Retryer& retryer) {
  IndexCheckerDecision d;
  d.SourceState = GetIndexState(src);
  d.DestinationState = GetIndexState(dst);
  // False when either side is absent, so a decision to create a missing index also prints "specs
  // match? no".
  d.SpecsMatch = src && dst && dst->SameSpecsWithoutCollModOptions(ctx, *src);

  auto decide = [&](Category c) {
    d.Category = c;
    return std::pair<IndexCheckerDecision, LabeledError>{d, nullptr};
  };
  // A destination build in progress is waited for, whatever the source says.
  if (dst && !dst->Ready) return decide(Category::RetryLater);
  // The source's readiness is not tested: a source index reported as "not ready" can still lead to
  // a creation.
  if (!src || src->PartiallyExists() || src->HasInconsistentSpecs()) {
    return decide(dst ? Category::Drop : Category::DoneDrop);
  }
  if (!dst) return decide(Category::Create);
  if (dst->HasInconsistentSpecs()) return decide(Category::Drop);
  if (!d.SpecsMatch) {
    ctx.Logger()
        .Info()
        .Str("indexName", src->Name)
        .Str("srcSpec", src->String())
        .Str("dstSpec", dst->String())
        .Msg("The destination’s index mismatches the source’s specifications. Sanitizing the source’s index "
             "specifications to double-check the mismatch.");
    auto [sanitized, err] = SanitizeSpec(ctx, retryer, dstClient, *src);
    if (err) {
      // Category still holds its default, Create, at this point, so a caller must look at the
      // error before the decision.
      return {d, labelederror::Wrapf(err, "failed to sanitize index specification ({})", src->String())
                     .WithIndexName(src->Name)};
    }
    ctx.Logger()
        .Info()
        .Str("indexName", src->Name)
        .Str("origSrcSpec", extJSON(src->Spec))
        .Str("sanitizedSrcSpec", extJSON(sanitized))
        .Msg("Fetched sanitized source index by 1) creating the index in a dummy collection on the destination then "
             "2) reading the index back.");
    IndexInfo sanitizedSrc = *src;
    sanitizedSrc.Spec = std::move(sanitized);
    // A mismatch that survives sanitizing is answered with a drop; once the index is gone, a later
    // call reaches the Create branch above.
    if (!dst->SameSpecsWithoutCollModOptions(ctx, sanitizedSrc)) return decide(Category::Drop);
    d.SpecsMatch = true;
  }
  // Only matching specifications get this far, so a partial index is answered with another
  // creation instead of a drop.
  if (dst->PartiallyExists()) return decide(Category::Create);
  return decide(Category::DoneCreate);
}

}  // namespace kelvane::prep::indexes
