// The error object of log lines: labelled-error metadata, then the keys of the error's own kind.
#include "base/log_fields.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/log/logger/entry.h"
#include "kelvane/log/logger/user_data.h"
#include "quarnlib/truncate/truncate.h"

namespace kelvane::logger {

namespace {

namespace primitive = quarn::bson::primitive;

// Texts that are empty or exactly "[]" say nothing and are left out.
void TextField(Event& ev, std::string_view key, std::string_view text) {
  if (text.empty() || text == "[]") return;
  ev.Str(key, text);
}

// Writes the members into the object that is already open in ev, and nothing when there is no
// labelled error. The optional texts go through TextField, so an error without, say, an index name
// has no "indexName" key at all.
void logMetadataFromLabeledError(Event& ev, const labelederror::LabeledError& le) {
  if (!le) return;
  std::vector<labelederror::Label> labels = le.Labels();
  std::vector<std::string> names;
  names.reserve(labels.size());
  for (const auto& l : labels) names.push_back(l.String());
  // The label list is never empty: an error without labels gets ["unclassifiedError"].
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
  // Truncated because the length of a command has no bound here.
  TextField(ev, "failedCommand", quarnlib::truncate::Truncate(le.FailedCommand()));
  // The command document can hold user documents (inserts, filters, updates).
  if (CanLogUserData()) {
    TextField(ev, "failedRunCommand",
              quarnlib::truncate::Truncate(primitive::ToString(primitive::Any(le.FailedRunCommand()))));
  }
  TextField(ev, "transactionIdentifier", le.TransactionIdentifier());
}

// The logger's side of base::LogFieldWriter: error kinds of lower layers write their own fields through it.
class FieldWriter final : public base::LogFieldWriter {
 public:
  // Keeps only a reference, so the writer must not outlive the event it writes to.
  explicit FieldWriter(Event& ev) : ev_(ev) {}
  // Unlike TextField, this passes empty texts on, so the error kind itself decides what to leave
  // out.
  void Str(std::string_view key, std::string_view val) override { ev_.Str(key, val); }
  void Int64(std::string_view key, int64_t val) override { ev_.Int64(key, val); }
  void Strs(std::string_view key, const std::vector<std::string>& vals) override { ev_.Strs(key, vals); }
  // Defined after FieldsObject and FieldsArray, which it and Objects need, while FieldsObject in
  // turn needs this class complete.
  void Object(std::string_view key, const base::LogFields& obj) override;
  void Objects(std::string_view key, const std::vector<const base::LogFields*>& objs) override;
  void Err(std::string_view key, const base::Error& err) override { ev_.AnErr(key, err); }
  void RawJSON(std::string_view key, std::string_view json) override { ev_.RawJSON(key, json); }
  bool UserDataAllowed() const override { return CanLogUserData(); }

 private:
  Event& ev_;
};

// Lets a base::LogFields be passed where the event expects a LogObject. It holds a reference, so
// it is built as a temporary that lasts only for the call.
class FieldsObject : public LogObject {
 public:
  explicit FieldsObject(const base::LogFields& f) : f_(f) {}
  // ev is the event of the enclosing line, so nested fields land in the same buffer, between the
  // braces that the event puts around this call.
  void MarshalLogObject(Event& ev) const override {
    FieldWriter w(ev);
    f_.WriteLogFields(w);
  }

 private:
  const base::LogFields& f_;
};

class FieldsArray : public LogArray {
 public:
  explicit FieldsArray(const std::vector<const base::LogFields*>& fs) : fs_(fs) {}
  void MarshalLogArray(Array& a) const override {
    // Every pointer is dereferenced, so the list must not contain null.
    for (const base::LogFields* f : fs_) a.Object(FieldsObject(*f));
  }

 private:
  const std::vector<const base::LogFields*>& fs_;
};

void FieldWriter::Object(std::string_view key, const base::LogFields& obj) { ev_.Object(key, FieldsObject(obj)); }

void FieldWriter::Objects(std::string_view key, const std::vector<const base::LogFields*>& objs) {
  ev_.Array(key, FieldsArray(objs));
}

// An error kind that knows its log fields writes them; any other error is its message.
void RenderKind(Event& ev, const base::ErrorBase& e) {
  // The test is on the dynamic type, so a lower layer can add an error kind with its own fields
  // without a change here.
  if (const auto* f = dynamic_cast<const base::LogFields*>(&e)) {
    FieldWriter w(ev);
    f->WriteLogFields(w);
  } else {
    ev.Str("message", e.Message());
  }
}

}  // namespace

namespace detail {

// The caller writes the braces, so a nil error ends up as {}. Only the outermost error is tested
// for labels. If it is labelled, its metadata comes first and the error it wraps supplies the
// remaining keys; otherwise le stays unset and err is rendered directly.
void MarshalErrorFields(Event& ev, const base::Error& err) {
  base::Error e = err;
  labelederror::LabeledError le;
  if (auto impl = std::dynamic_pointer_cast<const labelederror::implLabeledError>(err.shared())) {
    le = labelederror::LabeledError(std::const_pointer_cast<labelederror::implLabeledError>(impl));
    e = le.Unwrap();
  }
  // Also covers a labelled error that wraps nothing: its metadata is then left out as well.
  if (!e) return;
  logMetadataFromLabeledError(ev, le);
  RenderKind(ev, *e.get());
}

}  // namespace detail

}  // namespace kelvane::logger
