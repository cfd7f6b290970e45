#pragma once
// SingleResultWithLabeledError: the one-document result of the handles (FindOne and the find-and-modify
// operations of a collection, RunCommand of a database). It never fails by itself: the driver's failure, a
// missing document included, comes out of Err, Decode and Raw, labelled with the side, the database, the
// collection or, for a command, the command as it was given.
//
// Belongs to the thread that ran the operation (Err records the outcome in the driver's result).
#include <optional>
#include <string>
#include <utility>

#include "kelvane/access/handles/collection.h"
#include "quarn-driver/quarn/single_result.h"

namespace kelvane::access::handles {

class SingleResultWithLabeledError {
 public:
  SingleResultWithLabeledError(SingleResultWithLabeledError&&) noexcept = default;
  SingleResultWithLabeledError& operator=(SingleResultWithLabeledError&&) noexcept = default;

  // The driver result's error, reading the document first (so that no document gives the driver's
  // no-document error, still recognisable through the labelled error's cause).
  labelederror::LabeledError Err();
  template <typename T>
  labelederror::LabeledError Decode(T& val) {
    return label(singleResult_.Decode(val).error());
  }
  std::pair<quarn::bson::Raw, labelederror::LabeledError> Raw();

 private:
  friend SingleResultWithLabeledError newSingleResultForCollection(quarn::SingleResult, const UnsafeCollection&,
                                                                   std::string);
  friend SingleResultWithLabeledError newSingleResultForDatabase(quarn::SingleResult, const UnsafeDatabase&,
                                                                 std::string, quarn::bson::primitive::D);
  friend labelederror::LabeledError newLabeledErrorForSingleResult(const base::Error&,
                                                                   const SingleResultWithLabeledError&);
  SingleResultWithLabeledError(UnsafeDatabase database, std::optional<UnsafeCollection> collection,
                               std::string failedCommand, quarn::SingleResult singleResult,
                               quarn::bson::primitive::D failedRunCommand)
      : database_(std::move(database)),
        collection_(std::move(collection)),
        failedCommand_(std::move(failedCommand)),
        singleResult_(std::move(singleResult)),
        failedRunCommand_(std::move(failedRunCommand)) {}
  labelederror::LabeledError label(const base::Error& err) const;

  UnsafeDatabase database_;
  std::optional<UnsafeCollection> collection_;
  std::string failedCommand_;
  quarn::SingleResult singleResult_;
  quarn::bson::primitive::D failedRunCommand_;  // RunCommand only
};

SingleResultWithLabeledError newSingleResultForCollection(quarn::SingleResult result, const UnsafeCollection& coll,
                                                          std::string label);
SingleResultWithLabeledError newSingleResultForDatabase(quarn::SingleResult result, const UnsafeDatabase& db,
                                                        std::string label, quarn::bson::primitive::D command);
// Nil for nil; the collection form when the result has a collection, else the database form, then the failed
// run command (empty for collection results).
labelederror::LabeledError newLabeledErrorForSingleResult(const base::Error& err,
                                                          const SingleResultWithLabeledError& result);

}  // namespace kelvane::access::handles
