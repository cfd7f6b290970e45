/*
 * Decides from a collection's options and the source's topology whether its collation bars the
 * migration. The options are read first and the node type is requested only once a collation has
 * been found, so a collection without one never reaches the getter. A null result lets the
 * collection through; any other is the refusal itself or a lookup that failed.
 */
#include "kelvane/prep/checks/collation.h"

#include <fmt/format.h>

#include "base/format.h"
#include "quarnlib/qbson/qbson.h"
#include "quarnlib/quarn/names.h"

namespace kelvane::prep::checks {

namespace {

using quarn::bson::RawValue;
using quarn::bson::primitive::Any;
using quarn::bson::primitive::D;

labelederror::LabeledError lookupFailed(const base::Error& err, std::string_view key, std::string_view ns) {
  return labelederror::NewFromErrorWithMsgf(err, "failed to look up {} in {}\u2019s options", base::QuoteBackquote(key),
                                            base::QuoteBackquote(ns));
}

}  // namespace

std::string SpecialCollationFromShardedError::Message() const {
  return fmt::format(
      "namespace {} uses a non-default collation ({}), which kelvane cannot migrate reliably from sharded clusters; "
      "try excluding this namespace",
      base::QuoteBackquote(Namespace), quarn::bson::primitive::ToString(Any(Collation)));
}

labelederror::LabeledError ForbidShardedSpecialCollation(const opcontext::C& ctx, SourceNodeTypeGetter& srcTopologyCache,
                                                         std::string_view ns, const quarn::bson::Raw& collectionOpts,
                                                         const retry::Retryer& retryer) {
  // Only the presence of "viewOn" matters, its value is not used. This test comes first so that a
  // view with a collation of its own is let through.
  RawValue viewOn;
  quarnlib::qbson::RawLookupResult view = quarnlib::qbson::RawLookup(collectionOpts, &viewOn, {"viewOn"});
  if (view.err) return lookupFailed(view.err, "viewOn", ns);
  if (view.found) return nullptr;

  D collation;
  quarnlib::qbson::RawLookupResult found = quarnlib::qbson::RawLookup(collectionOpts, &collation, {"collation"});
  if (found.err) return lookupFailed(found.err, "collation", ns);
  // Presence alone decides: whatever collation the options hold counts as non-default, and its
  // locale is not examined.
  if (!found.found) return nullptr;

  auto [nodeType, err] = srcTopologyCache.Get(ctx, retryer);
  if (err) return labelederror::NewFromErrorWithMsg(err, "failed to discover if source is sharded");
  if (nodeType != kShardedNodeType) return nullptr;

  labelederror::LabeledError refused =
      labelederror::NewFromErrorWithLabels(base::MakeError<SpecialCollationFromShardedError>(std::string(ns), collation),
                                           {labelederror::NonTransientError, labelederror::UnsupportedCollectionTypeError});
  // The database and collection are extra metadata. A namespace that does not split leaves them
  // out instead of replacing the refusal with another error; the message names the namespace in
  // either case.
  auto split = quarnlib::quarn::SplitNamespace(ns);
  if (split.ok()) refused = refused.WithDatabase(split->first).WithCollection(split->second);
  return refused;
}

}  // namespace kelvane::prep::checks
