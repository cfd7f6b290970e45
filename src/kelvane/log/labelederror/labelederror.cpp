/*
 * Builds labelled errors and derives changed copies of them. The creating functions end in
 * makeLabeled, which wraps a base::Error in a fresh implLabeledError and hands back a shared
 * handle. Each With… setter goes through changed(), which copies the implementation, edits the
 * copy and returns a new handle, so handles already given out keep seeing the old values. The
 * wrapping functions capture the stack first and put the result inside a new labelled error.
 * Setters return their result, so a caller that drops it loses the change.
 */
#include "kelvane/log/labelederror/labelederror.h"

#include "base/mutex.h"
#include "base/programming_error.h"

namespace kelvane::labelederror {

// The bases and fields are listed by hand, so a field added to the class must be added here too,
// or each With… call would reset it to its default. origin_ is left null on purpose: changed()
// sets it right after the copy, to the source's own origin_ or else to the source. If B is made
// from A and C from B, both B and C have A as origin_, and Is() compares against that.
implLabeledError::implLabeledError(const implLabeledError& other)
    : base::ErrorBase(other),
      base::Causer(other),
      err_(other.err_),
      labels_(other.labels_),
      clientType_(other.clientType_),
      database_(other.database_),
      remapSrcDatabase_(other.remapSrcDatabase_),
      remapDstDatabase_(other.remapDstDatabase_),
      collection_(other.collection_),
      collectionUUID_(other.collectionUUID_),
      indexName_(other.indexName_),
      partition_(other.partition_),
      operationDescription_(other.operationDescription_),
      failedCommand_(other.failedCommand_),
      failedRunCommand_(other.failedRunCommand_),
      transactionIdentifier_(other.transactionIdentifier_) {}

namespace {

// Appends labels in the order given and skips those already there. The check runs against the
// growing list, so repeats within the input are dropped too: adding A, B, B to a list holding A
// gives A, B. The scan is linear, which suits short lists.
void AddLabels(std::vector<Label>* labels, const Label* begin, const Label* end) {
  for (const Label* l = begin; l != end; ++l) {
    bool present = false;
    for (const Label& have : *labels) present = present || have == *l;
    if (!present) labels->push_back(*l);
  }
}

}  // namespace

// Labels go onto the error being made, before anyone else can see it.
LabeledError makeLabeled(base::Error err, const Label* begin, const Label* end) {
  // Writing to impl directly is fine here because no handle to it exists yet; later changes must
  // go through changed() to keep shared errors constant.
  auto impl = std::make_shared<implLabeledError>(std::move(err));
  AddLabels(&impl->labels_, begin, end);
  return LabeledError(std::move(impl));
}

namespace {
LabeledError Make(base::Error err, const std::vector<Label>& labels) {
  return makeLabeled(std::move(err), labels.data(), labels.data() + labels.size());
}
}  // namespace

// Gate for the accessors and, through changed(), for the setters: on a nil handle they throw
// instead of dereferencing null. Callers that may hold nil must test the handle first.
implLabeledError& LabeledError::checked() const {
  if (!impl_) throw base::ProgrammingError("method called on a nil LabeledError");
  return *impl_;
}

std::string LabeledError::Error() const { return checked().Message(); }
base::Error LabeledError::Unwrap() const { return checked().err_; }
base::Error LabeledError::Cause() const { return checked().Cause(); }

// Returns a copy, so the caller may edit the list without touching the shared error.
std::vector<Label> LabeledError::Labels() const { return checked().labels_; }

// This and the accessors below that return a reference point into the shared implementation. The
// reference is valid only while some handle keeps that implementation alive, so don't keep one
// taken from a temporary such as the result of a With… call.
const std::string& LabeledError::ClientType() const { return checked().clientType_; }
const std::string& LabeledError::Database() const { return checked().database_; }
const std::string& LabeledError::RemapSourceDatabase() const { return checked().remapSrcDatabase_; }
const std::string& LabeledError::RemapDestinationDatabase() const { return checked().remapDstDatabase_; }
const std::string& LabeledError::Collection() const { return checked().collection_; }
const std::optional<quarnlib::uuid::UUID>& LabeledError::CollectionUUID() const { return checked().collectionUUID_; }
const std::string& LabeledError::IndexName() const { return checked().indexName_; }
const std::shared_ptr<const logger::LogObject>& LabeledError::Partition() const { return checked().partition_; }
const std::string& LabeledError::OperationDescription() const { return checked().operationDescription_; }
const std::string& LabeledError::FailedCommand() const { return checked().failedCommand_; }
const quarn::bson::primitive::D& LabeledError::FailedRunCommand() const { return checked().failedRunCommand_; }
const std::string& LabeledError::TransactionIdentifier() const { return checked().transactionIdentifier_; }

// Adds to the labels already present; nothing here removes one.
LabeledError LabeledError::WithLabels(std::initializer_list<Label> labels) const {
  return changed([&](implLabeledError& e) { AddLabels(&e.labels_, labels.begin(), labels.end()); });
}

LabeledError LabeledError::WithLabels(const std::vector<Label>& labels) const {
  return changed([&](implLabeledError& e) { AddLabels(&e.labels_, labels.data(), labels.data() + labels.size()); });
}

// Replaces only the wrapped error, and with it the text and the cause. Labels and context fields
// carry over from the copy, which is what WrapSkip relies on.
LabeledError LabeledError::WithError(base::Error err) const {
  return changed([&](implLabeledError& e) { e.err_ = std::move(err); });
}
LabeledError LabeledError::WithClientTypeText(std::string_view side) const {
  return changed([&](implLabeledError& e) { e.clientType_ = side; });
}
LabeledError LabeledError::WithDatabase(std::string_view dbName) const {
  return changed([&](implLabeledError& e) { e.database_ = dbName; });
}
// The fields of the branch not taken keep their earlier values: with "a" and "b" the remap fields
// become "a" and "b", while a database set before stays as it was.
LabeledError LabeledError::WithSourceAndDestinationDatabase(std::string_view srcDBName,
                                                            std::string_view dstDBName) const {
  return changed([&](implLabeledError& e) {
    if (srcDBName == dstDBName) {
      e.database_ = srcDBName;
    } else {
      e.remapSrcDatabase_ = srcDBName;
      e.remapDstDatabase_ = dstDBName;
    }
  });
}
LabeledError LabeledError::WithCollection(std::string_view collName) const {
  return changed([&](implLabeledError& e) { e.collection_ = collName; });
}
LabeledError LabeledError::WithCollectionUUID(const quarnlib::uuid::UUID& collUUID) const {
  return changed([&](implLabeledError& e) { e.collectionUUID_ = collUUID; });
}
LabeledError LabeledError::WithIndexName(std::string_view indexName) const {
  return changed([&](implLabeledError& e) { e.indexName_ = indexName; });
}
LabeledError LabeledError::WithPartition(std::shared_ptr<const logger::LogObject> partition) const {
  return changed([&](implLabeledError& e) { e.partition_ = std::move(partition); });
}
LabeledError LabeledError::WithOperationDescription(std::string_view operationDescription) const {
  return changed([&](implLabeledError& e) { e.operationDescription_ = operationDescription; });
}
LabeledError LabeledError::WithFailedCommand(std::string_view failedCommand) const {
  return changed([&](implLabeledError& e) { e.failedCommand_ = failedCommand; });
}
LabeledError LabeledError::WithFailedRunCommand(quarn::bson::primitive::D failedRunCommand) const {
  return changed([&](implLabeledError& e) { e.failedRunCommand_ = std::move(failedRunCommand); });
}
LabeledError LabeledError::WithTransactionIdentifier(std::string_view transactionIdentifier) const {
  return changed([&](implLabeledError& e) { e.transactionIdentifier_ = transactionIdentifier; });
}

// The handle shares the object found in the chain rather than copying it, so it compares equal to
// the original handle. The const cast is needed only because handles hold a non-const pointer; the
// setters write to copies, not to this object.
LabeledError FromError(const base::Error& err) {
  auto found = base::AsShared<implLabeledError>(err);
  return LabeledError(std::const_pointer_cast<implLabeledError>(found));
}

// The 1 skips this function's own frame so that the stack starts at the caller. That count holds
// only while the function is not inlined, hence the noinline mark on its declaration.
LabeledError New(std::string_view message, std::vector<Label> labels) {
  return Make(base::NewWithStack(std::string(message), 1), labels);
}

// A skip of 0 starts the stack at the direct caller; each helper in between adds one, as Newf does
// by passing 1.
LabeledError NewWithStackSkip(std::string message, int skip) {
  return Make(base::NewWithStack(std::move(message), 1 + skip), {});
}

// The nil check lets callers pass a result straight through: no error in, no error out. Without it
// a nil error would become a non-nil handle that reads as a failure.
LabeledError NewFromError(base::Error err) {
  if (!err) return nullptr;
  return Make(std::move(err), {});
}

LabeledError NewFromErrorWithMsg(base::Error err, std::string_view message, std::vector<Label> labels) {
  if (!err) return nullptr;
  return Make(base::WrapWithStack(std::move(err), message, 1), labels);
}

LabeledError WrapWithStackSkip(base::Error err, std::string_view message, int skip) {
  if (!err) return nullptr;
  return Make(base::WrapWithStack(std::move(err), message, 1 + skip), {});
}

LabeledError NewFromErrorWithLabels(base::Error err, std::vector<Label> labels) {
  if (!err) return nullptr;
  return Make(std::move(err), labels);
}

// Passes 1 so that WrapSkip leaves out this frame as well as its own, two in total.
LabeledError Wrap(const LabeledError& err, std::string_view message) {
  if (!err) return nullptr;
  return WrapSkip(err, std::string(message), 1);
}

// The result is a copy of err, with its labels and context, whose wrapped error is the message
// around err itself. Because err is not modified, the chain runs from the new error through the
// message to the old one and cannot loop back. The nil check must come first, since WithError
// throws on a nil handle.
LabeledError WrapSkip(const LabeledError& err, std::string message, int skip) {
  if (!err) return nullptr;
  return err.WithError(base::WrapWithStack(err.AsError(), message, 1 + skip));
}

}  // namespace kelvane::labelederror
