/*
 * Assembles the server-side stages that a change stream of the replay sends.
 * CreateChangeStreamFilter first joins the namespace and oplog-rollover predicates into one
 * optional filter; CreatePipelineForChangeStreamReader then places that filter among the
 * projection, match, hash, rename-flag, document-filter and split stages. CheckSizeLimit sends a
 * pipeline from the same builder to the source, so a change to the builder also changes what is
 * checked. Stage order matters throughout, since each stage sees only what the earlier ones left.
 */
#include "kelvane/replay/stream/change_stream_filter.h"

#include <chrono>

#include "base/scope_exit.h"
#include "kelvane/config/constants/constants.h"
#include "kelvane/core/errors/classify.h"
#include "kelvane/core/errors/error_codes.h"
#include "kelvane/core/retry/retry.h"
#include "kelvane/log/invariant/invariant.h"

namespace kelvane::replay::stream {

namespace {

namespace primitive = quarn::bson::primitive;
using primitive::A;
using primitive::D;

// Fields no stage of the replay reads; left out by the server.
const std::vector<std::string>& unneededChangeStreamFields() {
  static const std::vector<std::string> f{"lsid", "txnNumber", "wallTime", "updateDescription"};
  return f;
}
// Left out as well by the fallback stream that hides large fields.
const std::vector<std::string>& largeFields() {
  static const std::vector<std::string> f{"fullDocument", "rawUpdateDescription"};
  return f;
}
// Aggregation form of the test, usable inside $expr and $cond but not as a plain $match condition.
D opTypeIsUpdateAgg() { return D{{"$eq", A{"$operationType", "update"}}}; }

// true when the event is a rename whose namespace at `dbPath`.`collPath` lies inside the filter; absent for
// every other event.
D renameFlag(const state::namespaces::Filter& nsFilter, std::string_view dbPath, std::string_view collPath) {
  return D{{"$cond", A{D{{"$ne", A{"$operationType", "rename"}}}, "$$REMOVE",
                       D{{"$cond", A{nsFilter.NamespaceMigratedExpr(dbPath, collPath), true, false}}}}}};
}

}  // namespace

D GetDispatchHashAggregation(const access::handles::UnsafeClient& client, std::string_view fieldName) {
  // The leading "$" turns a field name into a field path: "documentKey._id" becomes
  // "$documentKey._id".
  const std::string path = "$" + std::string(fieldName);
  if (client.VersionFlagIsEnabled(versionflags::PerClientVersionFlag::LacksInternalKeyStringValue)) {
    return D{{"$toHashedIndexKey", path}};
  }
  return D{{"$toHashedIndexKey", D{{"$_internalKeyStringValue", D{{"input", path}}}}}};
}

Pipeline aggStagesForFilter(const D& filterExpr) {
  // An event passes when any one of three branches holds: it is no insert, replace or update; it
  // is an update that carries no document to test; or the filter holds for its document. With the
  // filter {$gt: ["$qty", 5]}, an insert with qty 7 passes, one with qty 3 is dropped, and a
  // delete or an update whose fullDocument is null passes.
  D notFiltered{{"$not", D{{"$in", A{"$operationType", A{"insert", "replace", "update"}}}}}};
  D updateWithoutDoc{{"$and", A{opTypeIsUpdateAgg(), D{{"$ne", A{D{{"$type", "$fullDocument"}}, "object"}}}}}};
  // A path such as "$qty" is short for "$$CURRENT.qty". Rebinding CURRENT makes the user's
  // expression read the document instead of the event around it, without rewriting its paths.
  D filterOnDoc{{"$let", D{{"vars", D{{"CURRENT", "$fullDocument"}}}, {"in", filterExpr}}}};
  // The match must run before the second stage, which strips fullDocument from updates: stripped
  // first, every update would look like one without a document and pass unfiltered. Other event
  // types keep their document.
  return Pipeline{
      D{{"$match", D{{"$expr", D{{"$or", A{std::move(notFiltered), std::move(updateWithoutDoc), std::move(filterOnDoc)}}}}}}},
      D{{"$addFields",
         D{{"fullDocument",
            D{{"$cond", D{{"if", opTypeIsUpdateAgg()}, {"then", "$$REMOVE"}, {"else", "$fullDocument"}}}}}}}},
  };
}

Pipeline CreatePipelineForChangeStreamReader(const access::handles::SourceClient& srcClient, const ChangeStreamFilter* filter,
                                             const event::OpTypeSet* watchEvents, bool hideLargeFields,
                                             const std::optional<state::globalstate::DocumentFilter>& docFilterOpt,
                                             const state::namespaces::Filter* namespaceFilter, bool splitLargeEvents) {
  Pipeline pipeline;
  D project;
  // A projection made up only of zeros is an exclusion, so all fields not named here stay in the
  // event.
  for (const std::string& f : unneededChangeStreamFields()) project.push_back({f, int32_t{0}});
  if (hideLargeFields) {
    for (const std::string& f : largeFields()) project.push_back({f, int32_t{0}});
  }
  // Comes first, so later stages, including the caller's predicate and the document filter, cannot
  // refer to the fields removed here.
  pipeline.push_back(D{{"$project", std::move(project)}});

  // $nin also holds for a missing field, so an event without a collection name, such as a
  // dropDatabase, is not lost here. These two fixed conditions also mean the $and below is never
  // empty, which the server would refuse.
  A conditions{D{{"ns.db", D{{"$nin", constants::ExcludedSystemDBs()}}}},
               D{{"ns.coll", D{{"$nin", A{constants::ExcludedSystemCollRegex()}}}}}};
  if (filter != nullptr) conditions.push_back(filter->Filter);
  // A null set means no restriction on the operation type, whereas an empty set would match no
  // event.
  if (watchEvents != nullptr) {
    A members;
    for (const std::string& m : watchEvents->Members()) members.push_back(m);
    conditions.push_back(D{{"operationType", D{{"$in", std::move(members)}}}});
  }
  pipeline.push_back(D{{"$match", D{{"$and", std::move(conditions)}}}});

  // Placed after the match, so the hash is asked for only on events that passed it.
  pipeline.push_back(D{{"$addFields", D{{"_klh", GetDispatchHashAggregation(srcClient, "documentKey._id")}}}});

  // The two flags judge the source and the target of a rename separately. A rename from a
  // namespace inside the filter to one outside it carries true in the first and false in the
  // second.
  if (namespaceFilter != nullptr) {
    pipeline.push_back(
        D{{"$addFields", D{{"isOriginalNamespaceMigrated", renameFlag(*namespaceFilter, "$ns.db", "$ns.coll")}}}});
    pipeline.push_back(D{{"$addFields", D{{"isTargetNamespaceMigrated",
                                           renameFlag(*namespaceFilter, "$operationDescription.to.db",
                                                      "$operationDescription.to.coll")}}}});
  }
  if (docFilterOpt) {
    for (D& stage : aggStagesForFilter(docFilterOpt->Expr)) pipeline.push_back(std::move(stage));
  }
  // The server accepts this stage only as the last one of a pipeline, so anything added later must
  // go above it.
  if (splitLargeEvents) pipeline.push_back(D{{"$changeStreamSplitLargeEvent", D{}}});
  return pipeline;
}

std::optional<ChangeStreamFilter> CreateChangeStreamFilter(const opcontext::C& ctx,
                                                           const state::namespaces::Filter* namespaceFilter,
                                                           const ORRExclusionFilter* orrExclusionFilter) {
  ChangeStreamFilter out;
  A predicates;
  if (namespaceFilter != nullptr) {
    out.hasNamespaceFilter_ = true;
    predicates.push_back(namespaceFilter->CreateMatchStageForChangeEventApplication());
  }
  // An empty exclusion filter counts as none: the flag stays false, and CheckSizeLimit then words
  // its messages for the namespace filter.
  if (orrExclusionFilter != nullptr && !orrExclusionFilter->IsEmpty()) {
    out.hasORRExclusionFilter_ = true;
    predicates.push_back(orrExclusionFilter->CreateMatchStageForOplogRolloverResilience(ctx));
  }
  // Returning no filter avoids an empty $and, which the server rejects.
  if (predicates.empty()) return std::nullopt;
  out.Filter = D{{"$and", std::move(predicates)}};
  return out;
}

labelederror::LabeledError ChangeStreamFilter::CheckSizeLimit(const opcontext::C& ctx,
                                                              const access::handles::SourceClient& srcClient,
                                                              const std::optional<state::globalstate::DocumentFilter>& docFilter,
                                                              const state::namespaces::Filter* namespaceFilter) const {
  invariant::Assert(&ctx, !Filter.empty(), "cannot check size limit of a nil change stream filter");
  invariant::Assert(&ctx, hasNamespaceFilter_ || hasORRExclusionFilter_,
                    "a non-nil change stream filter must contain at least a namespace filter or an ORR filter");
  std::string_view errMsg;
  std::string_view finished;
  // With both filters present the oplog-rollover wording is used; the namespace wording appears
  // only when that filter stands alone.
  if (hasORRExclusionFilter_) {
    ctx.Logger().Info().Msg("Checking compatibility of migration size with Oplog Rollover Resilience.");
    errMsg = "migration size is too large and not compatible with Oplog Rollover Resilience";
    finished = "Finished checking compatibility of migration size with Oplog Rollover Resilience.";
  } else {
    ctx.Logger().Info().Msg("Checking compatibility of namespace filter.");
    errMsg = "namespace filter is too large";
    finished = "Finished checking compatibility of namespace filter.";
  }
  // Logs the closing line on every return path below. The lambda copies the view, whose text is a
  // string literal, so it has to be created after the branch above has chosen the text.
  base::ScopeExit logFinished([&ctx, finished] { ctx.Logger().Info().Msg(finished); });

  // A killed cursor is added to the codes worth retrying, so it does not end the check on the
  // first attempt.
  const retry::Retryer retryer = retry::Retryer::NewWithRandomlyRetries(std::chrono::seconds(600), false)
                                     .WithClientTypeLogField(util::dbtypes::Source)
                                     .WithMoreErrorCodes({errors::CursorKilled});
  labelederror::LabeledError err = retryer.RunForTransientErrorsOnly(
      ctx, "Validating change stream filter using a dummy change stream.",
      [&](const opcontext::C& c, retry::State&) -> labelederror::LabeledError {
        // Hiding the large fields lengthens the projection by two names, so the longer of the two
        // projection forms is the one measured. The remaining inputs have to match those of the
        // real stream for the result to mean anything.
        Pipeline pipeline = CreatePipelineForChangeStreamReader(
            srcClient, this, &event::CRUDApplierEvents(), true, docFilter, namespaceFilter,
            srcClient.VersionFlagIsEnabled(versionflags::PerClientVersionFlag::UseChangeStreamSplitLargeEvent));
        auto [stream, werr] = srcClient.Watch(c, pipeline);
        if (werr) return werr;
        // A failed close counts as a failed attempt too, even though the server had already
        // accepted the pipeline.
        if (base::Status s = stream->Close(c.Context()); !s.ok()) return labelederror::NewFromError(s.error());
        return nullptr;
      });
  if (!err) return nullptr;
  // Only this branch stops the caller, with the server's error wrapped in the text chosen above. A
  // null result therefore means "not refused for its size" and does not prove that the stream
  // could be opened.
  if (errors::IsPossiblyRelatedToBSONSizeLimit(err)) return labelederror::NewFromErrorWithMsg(err, errMsg);
  ctx.Logger().Warn().Err(err).Msg(
      "Validation of migration size failed. This will not impact sync functionality because the failure is not "
      "directly related to the validation. However, this indicates an issue with running the validation operation "
      "on the source that should be addressed. Kelvane will proceed assuming a valid migration size.");
  return nullptr;
}

}  // namespace kelvane::replay::stream
