// The error object of log lines: labelled-error metadata, then the keys of the error's own kind.
#include "kelvane/core/labelederror/labelederror.h"
#include "kelvane/core/logger/entry.h"
#include "kelvane/core/logger/user_data.h"
#include "quarn-driver/driver/errors.h"
#include "quarn-driver/quarn/errors.h"
#include "quarnlib/truncate/truncate.h"

namespace kelvane::logger {

namespace {

namespace primitive = quarn::bson::primitive;

// Texts that are empty or exactly "[]" say nothing and are left out.
void TextField(Event& ev, std::string_view key, std::string_view text) {
  if (text.empty() || text == "[]") return;
  ev.Str(key, text);
}

// An empty le writes nothing, which is how errors without labels pass through here.
void logMetadataFromLabeledError(Event& ev, const labelederror::LabeledError& le) {
  if (!le) return;
  std::vector<labelederror::Label> labels = le.Labels();
  std::vector<std::string> names;
  names.reserve(labels.size());
  for (const auto& l : labels) names.push_back(l.String());
  // An error that was labelled but has no label in its list still gets one entry, so klErrorLabels
  // is present whenever this metadata is.
  if (names.empty()) names.emplace_back("unclassifiedError");
  ev.Strs("klErrorLabels", names);
  TextField(ev, "clientType", le.ClientType());
  TextField(ev, "database", le.Database());
  TextField(ev, "remapSourceDatabase", le.RemapSourceDatabase());
  TextField(ev, "remapDestinationDatabase", le.RemapDestinationDatabase());
  TextField(ev, "collection", le.Collection());
  if (le.CollectionUUID()) ev.Str("collectionUUID", le.CollectionUUID()->String());
  TextField(ev, "indexName", le.IndexName());
  if (le.Partition()) ev.Object("partition", *le.Partition());
  TextField(ev, "operationDescription", le.OperationDescription());
  // Truncated to bound the length of the line, since a command can be large.
  TextField(ev, "failedCommand", quarnlib::truncate::Truncate(le.FailedCommand()));
  // The command document can hold user documents (inserts, filters, updates).
  if (CanLogUserData()) {
    TextField(ev, "failedRunCommand",
              quarnlib::truncate::Truncate(primitive::ToString(primitive::Any(le.FailedRunCommand()))));
  }
  TextField(ev, "transactionIdentifier", le.TransactionIdentifier());
}

void Labels(Event& ev, const std::vector<std::string>& labels) {
  if (!labels.empty()) ev.Strs("labels", labels);
}

// Zero is taken as "no code" and left out.
void Code(Event& ev, int64_t code) {
  if (code != 0) ev.Int64("code", code);
}

// Server error details (errInfo) as raw JSON. They can quote document values (validation failures), so
// they are written only where user data may be logged, and only when they are a well-formed document.
void Details(Event& ev, const quarn::bsoncore::OwnedDocument& details) {
  if (details.empty() || !CanLogUserData()) return;
  std::string json = details.View().String();
  // RawJSON takes the text as it is, so an empty one would leave the key without a value.
  if (!json.empty()) ev.RawJSON("details", json);
}

// Declared ahead because the two are mutually recursive: RenderKind wraps nested errors in
// KindObject, and KindObject calls RenderKind to write them.
void RenderKind(Event& ev, const base::ErrorBase& e);

// One nested error object rendered by its kind.
class KindObject : public LogObject {
 public:
  // Keeps only a reference, so the error must outlive this object. The uses below pass temporaries
  // straight to the event or array while the parent error is still alive.
  explicit KindObject(const base::ErrorBase& e) : e_(e) {}
  void MarshalLogObject(Event& ev) const override { RenderKind(ev, e_); }

 private:
  const base::ErrorBase& e_;
};

// Writes each error of a vector as its own object, in the vector's order. It borrows the vector in
// the same way as KindObject borrows its error, and T must derive from base::ErrorBase.
template <typename T>
class ErrorList : public LogArray {
 public:
  explicit ErrorList(const std::vector<T>& errs) : errs_(errs) {}
  void MarshalLogArray(Array& a) const override {
    for (const T& e : errs_) a.Object(KindObject(e));
  }

 private:
  const std::vector<T>& errs_;
};

// Tests the concrete type with a chain of casts in which the first match wins, so a type derived
// from another one here would have to be tested before its base. The quarn and driver error types
// are separate classes with similar names, and the "type" text tells them apart. A new error kind
// needs its own branch, or it falls to the last one and loses its code and labels.
void RenderKind(Event& ev, const base::ErrorBase& e) {
  if (const auto* we = dynamic_cast<const quarn::WriteError*>(&e)) {
    ev.Str("type", "quarn.WriteError").Str("message", we->Msg);
    Code(ev, we->Code);
  } else if (const auto* bwe = dynamic_cast<const quarn::BulkWriteError*>(&e)) {
    // The write error held inside is flattened, so message and code sit at the same level as for a
    // plain WriteError.
    ev.Str("type", "quarn.BulkWriteError").Str("message", bwe->WriteError.Msg);
    Code(ev, bwe->WriteError.Code);
  } else if (const auto* wex = dynamic_cast<const quarn::WriteException*>(&e)) {
    ev.Str("type", "quarn.WriteException");
    Labels(ev, wex->Labels);
    // Nested errors go back through RenderKind by way of KindObject, so each carries its own type,
    // message and code.
    if (wex->WriteConcernError) ev.Object("writeConcernError", KindObject(*wex->WriteConcernError));
    if (!wex->WriteErrors.empty()) {
      ev.Array("writeErrors", ErrorList<quarn::WriteError>(wex->WriteErrors));
    }
  } else if (const auto* ce = dynamic_cast<const quarn::CommandError*>(&e)) {
    ev.Str("type", "quarn.CommandError").Str("message", ce->Msg);
    Code(ev, ce->Code);
    if (!ce->Name.empty()) ev.Str("name", ce->Name);
    Labels(ev, ce->Labels);
    // The cause goes through AnErr rather than KindObject, as it can be an error of any kind.
    if (ce->Wrapped) ev.AnErr("wrapped", ce->Wrapped);
  } else if (const auto* qwce = dynamic_cast<const quarn::WriteConcernError*>(&e)) {
    ev.Str("type", "quarn.WriteConcernError").Str("message", qwce->Msg);
    Code(ev, qwce->Code);
  } else if (const auto* dwce = dynamic_cast<const quarn::driver::WriteConcernError*>(&e)) {
    ev.Str("type", "driver.WriteConcernError").Str("message", dwce->Msg);
    Code(ev, dwce->Code);
    if (!dwce->Name.empty()) ev.Str("name", dwce->Name);
    Labels(ev, dwce->Labels);
    // Only the driver's own error types pass server details on; Details decides whether they may
    // be written.
    Details(ev, dwce->Details);
  } else if (const auto* dwc = dynamic_cast<const quarn::driver::WriteCommandError*>(&e)) {
    ev.Str("type", "driver.WriteCommandError");
    Labels(ev, dwc->Labels);
    if (dwc->WriteConcernError) ev.Object("writeConcernError", KindObject(*dwc->WriteConcernError));
    if (!dwc->WriteErrors.empty()) {
      ev.Array("writeErrors", ErrorList<quarn::driver::WriteError>(dwc->WriteErrors));
    }
  } else if (const auto* dwe = dynamic_cast<const quarn::driver::WriteError*>(&e)) {
    ev.Str("type", "driver.WriteError").Str("message", dwe->Msg);
    Code(ev, dwe->Code);
    Details(ev, dwe->Details);
  } else {
    // An unknown kind gets its message and no "type" key.
    ev.Str("message", e.Message());
  }
}

}  // namespace

namespace detail {

// Splits a labelled error in two: the metadata comes from the wrapper, while the kind is taken
// from the error inside it. Only err itself is tested for being labelled, not the errors it may
// wrap. For an unlabelled error le stays empty and e is err, so just the kind's fields are
// written.
void MarshalErrorFields(Event& ev, const base::Error& err) {
  base::Error e = err;
  labelederror::LabeledError le;
  if (auto impl = std::dynamic_pointer_cast<const labelederror::implLabeledError>(err.shared())) {
    // LabeledError is built from a non-const pointer, hence the cast; the object is only read
    // here.
    le = labelederror::LabeledError(std::const_pointer_cast<labelederror::implLabeledError>(impl));
    e = le.Unwrap();
  }
  // Without an error to render nothing is written, not even the metadata.
  if (!e) return;
  logMetadataFromLabeledError(ev, le);
  RenderKind(ev, *e.get());
}

}  // namespace detail

}  // namespace kelvane::logger
