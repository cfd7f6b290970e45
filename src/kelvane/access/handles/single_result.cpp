/*
 * Builds the one-document results of collections and databases and labels the driver's error each
 * time one is read. What the result stored when it was made decides the form of that error.
 */
#include "kelvane/access/handles/single_result.h"

namespace kelvane::access::handles {

using labelederror::LabeledError;

SingleResultWithLabeledError newSingleResultForCollection(quarn::SingleResult result, const UnsafeCollection& coll,
                                                          std::string label) {
  return SingleResultWithLabeledError(coll.UnsafeDatabase(), coll, std::move(label), std::move(result), {});
}

SingleResultWithLabeledError newSingleResultForDatabase(quarn::SingleResult result, const UnsafeDatabase& db,
                                                        std::string label, quarn::bson::primitive::D command) {
  // The missing collection is what later selects the database form of the error.
  return SingleResultWithLabeledError(db, std::nullopt, std::move(label), std::move(result), std::move(command));
}

LabeledError newLabeledErrorForSingleResult(const base::Error& err, const SingleResultWithLabeledError& result) {
  if (!err) return nullptr;
  // A collection result holds its database too, but the database form takes no collection and
  // could not name it, so the collection is tested first.
  LabeledError out = result.collection_ ? newLabeledErrorForCollection(err, *result.collection_, result.failedCommand_)
                                        : newLabeledErrorForDatabase(err, result.database_, result.failedCommand_);
  return out.WithFailedRunCommand(result.failedRunCommand_);
}

LabeledError SingleResultWithLabeledError::label(const base::Error& err) const {
  return newLabeledErrorForSingleResult(err, *this);
}

LabeledError SingleResultWithLabeledError::Err() { return label(singleResult_.Err()); }

std::pair<quarn::bson::Raw, LabeledError> SingleResultWithLabeledError::Raw() {
  // The document is passed on whatever the error; only the error is changed.
  auto [raw, err] = singleResult_.Raw();
  return {std::move(raw), label(err)};
}

}  // namespace kelvane::access::handles
