/*
 * Turns a server's reply document into typed errors, then answers questions about retrying and
 * server state from what those errors hold. The reply parser walks the top-level fields once and
 * collects them in locals, so field order does not matter; after the walk it chooses between no
 * error and one of the error records. The predicates later work from the stored code, message and
 * labels, using the code tables of the header, and the text and log writers read the same records.
 */
#include "quarn-driver/driver/errors.h"

#include <algorithm>
#include <cctype>

#include "base/context.h"
#include "base/error.h"
#include "quarn-driver/internal/csot/csot.h"

namespace quarn::driver {

bool ContainsLabel(const std::vector<std::string>& labels, std::string_view label) {
  for (const std::string& l : labels) {
    if (l == label) return true;
  }
  return false;
}

// The space is written even when there is no name. Neither the code nor the labels appear in the
// text, so callers have to read those from the fields.
std::string Error::Message() const {
  std::string out;
  if (!Name.empty()) out = "(" + Name + ")";
  out += " ";
  out += Msg;
  if (Wrapped) {
    out += ": ";
    out += Wrapped.Message();
  }
  return out;
}

std::vector<base::Error> Error::Unwrap() const {
  if (!Wrapped) return {};
  return {Wrapped};
}

void LogCodeField(base::LogFieldWriter& w, int64_t code) {
  if (code != 0) w.Int64("code", code);
}

void LogLabelsField(base::LogFieldWriter& w, const std::vector<std::string>& labels) {
  if (!labels.empty()) w.Strs("labels", labels);
}

void LogDetailsField(base::LogFieldWriter& w, const bsoncore::OwnedDocument& details) {
  // Permission is checked before the document is rendered, so no JSON text is built from user data
  // that may not be logged.
  if (details.empty() || !w.UserDataAllowed()) return;
  // Only a well-formed document is written.
  std::string json = details.View().String();
  if (!json.empty()) w.RawJSON("details", json);
}

void WriteError::WriteLogFields(base::LogFieldWriter& w) const {
  w.Str("type", TypeName());
  w.Str("message", Msg);
  LogCodeField(w, Code);
  LogDetailsField(w, Details);
}

void WriteConcernError::WriteLogFields(base::LogFieldWriter& w) const {
  w.Str("type", TypeName());
  w.Str("message", Msg);
  LogCodeField(w, Code);
  if (!Name.empty()) w.Str("name", Name);
  LogLabelsField(w, Labels);
  LogDetailsField(w, Details);
}

void WriteCommandError::WriteLogFields(base::LogFieldWriter& w) const {
  w.Str("type", TypeName());
  LogLabelsField(w, Labels);
  // Inside this class WriteConcernError is the member pointer, which hides the class of that name;
  // null means the reply reported none and the field is left out.
  if (WriteConcernError) w.Object("writeConcernError", *WriteConcernError);
  if (!WriteErrors.empty()) w.Objects("writeErrors", LogFieldsOf(WriteErrors));
}

std::string WriteErrorsText(const std::vector<WriteError>& errs) {
  std::string out = "write errors: [";
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i) out += ", ";
    out += "{" + errs[i].Message() + "}";
  }
  out += "]";
  return out;
}

std::string WriteConcernError::Message() const {
  if (Name.empty()) return Msg;
  return "(" + Name + ") " + Msg;
}

std::string WriteCommandError::Message() const {
  // With one write error "dup" and no write concern error this gives: write command error: [{write
  // errors: [{dup}]}, {<nil>}]. An empty list still prints its brackets.
  std::string out = "write command error: [";
  out += "{" + WriteErrorsText(WriteErrors) + "}, ";
  out += "{" + (WriteConcernError ? WriteConcernError->Message() : std::string("<nil>")) + "}]";
  return out;
}

std::string QueryFailureError::Message() const { return Msg + ": " + Response.View().String(); }

std::vector<base::Error> QueryFailureError::Unwrap() const {
  if (!Wrapped) return {};
  return {Wrapped};
}

namespace {

template <size_t N>
bool InCodes(const int32_t (&codes)[N], int64_t code) {
  // The table's 32-bit codes are widened for the comparison and the 64-bit code is not narrowed. A
  // code of 4294967387, which is 2^32 + 91, therefore does not match 91.
  return std::find(std::begin(codes), std::end(codes), code) != std::end(codes);
}

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool LowerStartsWith(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    // Only text is folded to lower case, so prefix must be given in lower case. The cast is needed
    // because std::tolower is undefined for negative char values.
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// Servers from wire version 9 on add the retryable-write label themselves, so its absence is the answer.
bool LabelsDecideRetry(const description::VersionRange* wireVersion) {
  // With no known range the codes decide, as they do for a Max of 8; from 9 on the label does.
  return wireVersion != nullptr && wireVersion->Max >= kRetryableWriteLabelWireVersion;
}

bool NodeIsRecoveringOf(int64_t code, std::string_view msg) {
  // The message counts only when the code is 0, the value a record keeps when the reply gave no
  // usable code. A reply with code 26 and the text "node is recovering" is not classed as
  // recovering.
  return InCodes(nodeIsRecoveringCodes, code) || (code == 0 && Contains(msg, "node is recovering"));
}
bool NodeIsShuttingDownOf(int64_t code, std::string_view msg) {
  // Both codes of this table are also in the recovering table, so a code of 91 or 11600 satisfies
  // both questions. The text forms do not overlap in that way.
  return InCodes(nodeIsShuttingDownCodes, code) || (code == 0 && Contains(msg, "node is shutting down"));
}
bool NotPrimaryOf(int64_t code, std::string_view msg) {
  // Code 10058 is in this table but not in retryableCodes, so being "not primary" does not by
  // itself imply that the code allows a retry.
  return InCodes(notPrimaryCodes, code) || (code == 0 && Contains(msg, "not master"));
}
bool UnsupportedStorageEngineOf(int64_t code, std::string_view msg) {
  // Both parts are required: the code alone covers other illegal operations, and the message start
  // narrows it to the storage engine case.
  return code == kIllegalOperationCode && LowerStartsWith(msg, "transaction numbers");
}

}  // namespace

// Reads take no wire version: the code table applies to every server, unlike for writes.
bool Error::RetryableRead() const { return NetworkError() || InCodes(retryableCodes, Code); }

bool Error::RetryableWrite(const description::VersionRange* wireVersion) const {
  // Labels are tested first so that they count at any wire version. Without a label, code 91 is
  // retryable when Max is 8 but not when Max is 9, because the next test then ends the matter
  // before the table is consulted.
  if (NetworkError() || HasErrorLabel(RetryableWriteError)) return true;
  if (LabelsDecideRetry(wireVersion)) return false;
  return InCodes(retryableCodes, Code);
}

bool Error::NodeIsRecovering() const { return NodeIsRecoveringOf(Code, Msg); }
bool Error::NodeIsShuttingDown() const { return NodeIsShuttingDownOf(Code, Msg); }
bool Error::NotPrimary() const { return NotPrimaryOf(Code, Msg); }
// Unlike the checks above, the text counts whatever the code is, but it must equal the whole
// message.
bool Error::NamespaceNotFound() const { return Code == kNamespaceNotFoundCode || Msg == "ns not found"; }
bool Error::UnsupportedStorageEngine() const { return UnsupportedStorageEngineOf(Code, Msg); }

bool WriteConcernError::Retryable() const { return InCodes(retryableCodes, Code); }
bool WriteConcernError::NodeIsRecovering() const { return NodeIsRecoveringOf(Code, Msg); }
bool WriteConcernError::NodeIsShuttingDown() const { return NodeIsShuttingDownOf(Code, Msg); }
bool WriteConcernError::NotPrimary() const { return NotPrimaryOf(Code, Msg); }

bool WriteCommandError::Retryable(const description::VersionRange* wireVersion) const {
  if (HasErrorLabel(RetryableWriteError)) return true;
  // The null test guards the dereference below. Individual write errors play no part: a command
  // that failed with those alone, and without the label, is not retryable.
  if (LabelsDecideRetry(wireVersion) || !WriteConcernError) return false;
  return WriteConcernError->Retryable();
}

bool WriteCommandError::UnsupportedStorageEngine() const {
  for (const WriteError& we : WriteErrors) {
    if (UnsupportedStorageEngineOf(we.Code, we.Msg)) return true;
  }
  return false;
}

std::string ResponseError::Message() const {
  if (!Wrapped) return Msg;
  return Msg + ": " + Wrapped.Message();
}

std::vector<base::Error> ResponseError::Unwrap() const {
  std::vector<base::Error> out;
  if (Wrapped) out.push_back(Wrapped);
  if (ServerErr) out.push_back(ServerErr);
  return out;
}

KL_FIXED_ERROR(ErrCursorNotFound, "cursor not found")
KL_FIXED_ERROR(ErrDocumentTooLarge, "an inserted document is too large")
KL_FIXED_ERROR(ErrMultiDocCommandResponse, "command returned multiple documents")
KL_FIXED_ERROR(ErrNegativeMaxTime, "a negative value was provided for MaxTime on an operation")
KL_FIXED_ERROR(ErrNoCursor, "database response does not contain a cursor")
KL_FIXED_ERROR(ErrNoDocCommandResponse, "command returned no documents")
KL_FIXED_ERROR(ErrNonPrimaryReadPref, "read preference in a transaction must be primary")
KL_FIXED_ERROR(ErrReplyDocumentMismatch, "number of documents returned does not match numberReturned field")
KL_FIXED_ERROR(ErrUnacknowledgedWrite, "unacknowledged write")
KL_FIXED_ERROR(ErrUnsupportedStorageEngine,
               "this QuarnDB deployment does not support retryable writes. Please add retryWrites=false to your "
               "connection string")
KL_FIXED_ERROR(errDatabaseNameEmpty, "database name cannot be empty")

const base::Error& ErrDeadlineWouldBeExceeded() {
  // The static is built on the first call, once even if threads race for it, and later calls
  // return the same object, which comparison by identity relies on.
  static const base::Error e = base::WrapWithText(
      "operation not sent to server, as Timeout would be exceeded: " + base::DeadlineExceeded().Message(),
      {base::DeadlineExceeded()});
  return e;
}

namespace {

// The string elements of an array, appended in order; anything else is skipped.
void AppendLabels(const bsoncore::Value& v, std::vector<std::string>* labels) {
  // Labels are added to what the list already holds, since one reply can supply them both at top
  // level and inside writeConcernError. If the array cannot be read, nothing is added.
  auto arr = v.ArrayOK();
  if (!arr) return;
  std::vector<bsoncore::Value> values;
  if (!arr->Values(&values).ok()) return;
  for (const bsoncore::Value& lv : values) {
    if (auto s = lv.StringValueOK()) labels->push_back(std::move(*s));
  }
}

std::string StringField(const bsoncore::Document& doc, std::string_view key) {
  base::Result<bsoncore::Value> v = doc.LookupErr(key);
  // A missing field and one of another type both give the empty string, so callers cannot tell
  // them apart.
  if (!v.ok()) return {};
  return v->StringValueOK().value_or(std::string());
}

int64_t NumberField(const bsoncore::Document& doc, std::string_view key) {
  base::Result<bsoncore::Value> v = doc.LookupErr(key);
  // Missing and non-numeric values become 0, which the classifiers and the log writer treat as
  // having no code.
  if (!v.ok()) return 0;
  return v->AsInt64OK().value_or(0);
}

// A nested document of the reply, sharing the reply's bytes.
bsoncore::OwnedDocument DocumentField(const bsoncore::OwnedDocument& reply, const bsoncore::Document& doc,
                                      std::string_view key) {
  base::Result<bsoncore::Value> v = doc.LookupErr(key);
  if (!v.ok()) return {};
  auto d = v->DocumentOK();
  return d ? reply.Share(*d) : bsoncore::OwnedDocument();
}

bool OkValue(const bsoncore::Value& v) {
  switch (v.Type) {
    case bsoncore::Type::Double:
      return v.DoubleOK() == 1.0;
    case bsoncore::Type::Boolean:
      // The comparison tests the held value; testing the result for presence alone would accept a
      // stored false. Across these cases only a numeric 1 or true counts as success, so 2 or the
      // string "1" does not.
      return v.BooleanOK() == true;
    case bsoncore::Type::Int32:
      return v.Int32OK() == 1;
    case bsoncore::Type::Int64:
      return v.Int64OK() == 1;
    default:
      return false;
  }
}

}  // namespace

// Calls fn on each top-level element in order without collecting them (every reply passes here); a
// malformed document gives the element splitter's error.
template <typename Fn>
base::Status forEachElement(const bsoncore::Document& doc, Fn fn) {
  auto length = bsoncore::ReadLength(doc.bytes());
  // A BSON length counts its own four bytes and the closing zero byte, so 5 is the smallest valid
  // value. The lower bound is tested before the casts, as a negative length would turn into a huge
  // size.
  bool sound = length.ok && length.value >= 5 && static_cast<size_t>(length.value) <= doc.size() &&
               doc.bytes()[static_cast<size_t>(length.value) - 1] == 0;
  // Drops the length prefix and the final zero. A document holding one int32 field named "a" has
  // length 12, which leaves 7 bytes of elements starting at offset 4; length 5 leaves none.
  bsoncore::ByteView rest =
      sound ? doc.bytes().subspan(4, static_cast<size_t>(length.value) - 5) : bsoncore::ByteView();
  while (sound && !rest.empty()) {
    auto e = bsoncore::ReadElement(rest);
    if (!e.ok) {
      sound = false;
      break;
    }
    // fn runs before the later elements have been checked, so on failure it has already seen the
    // earlier ones. Callers must discard what they gathered when the status is an error.
    fn(e.value);
    rest = e.rem;
  }
  if (sound) return nullptr;
  // Reached only for an unsound document, which is split again just to obtain a precise error.
  // Should the splitter find no fault, the fixed text is used so that the failure is not reported
  // as success.
  std::vector<bsoncore::Element> elems;
  base::Status st = doc.Elements(&elems);
  return st.ok() ? base::Status(base::NewError("malformed document")) : st;
}

base::Error ExtractErrorFromServerResponse(const base::Context& ctx, const bsoncore::OwnedDocument& reply) {
  bool ok = false;
  std::string errmsg, codeName;
  int32_t code = 0;
  std::vector<std::string> labels;
  std::vector<WriteError> writeErrors;
  std::shared_ptr<WriteConcernError> wce;
  std::optional<description::TopologyVersion> tv;
  // The write-error fields of an accepted reply are what says whether the write happened: one that cannot be
  // read must not pass as a clean success.
  const char* unreadable = nullptr;

  // A return inside this callback ends the handling of one element, not the walk, so the remaining
  // fields are still collected.
  base::Status walked = forEachElement(reply.View(), [&](const bsoncore::Element& e) {
    base::Result<bsoncore::Value> vr = e.ValueErr();
    if (!vr.ok()) return;
    const bsoncore::Value& v = *vr;
    if (e.CompareKey("ok")) {
      if (OkValue(v)) ok = true;
    } else if (e.CompareKey("errmsg")) {
      if (auto s = v.StringValueOK()) errmsg = std::move(*s);
    } else if (e.CompareKey("codeName")) {
      if (auto s = v.StringValueOK()) codeName = std::move(*s);
    } else if (e.CompareKey("code")) {
      // Only a 32-bit integer is taken here; with any other type the code stays 0 and the message
      // text then decides the classification. The nested codes below are read more leniently,
      // through NumberField.
      if (auto n = v.Int32OK(); n && v.Type == bsoncore::Type::Int32) code = *n;
    } else if (e.CompareKey("errorLabels")) {
      AppendLabels(v, &labels);
    } else if (e.CompareKey("writeErrors")) {
      auto arr = v.ArrayOK();
      std::vector<bsoncore::Value> values;
      if (!arr || !arr->Values(&values).ok()) {
        // The fault is noted rather than returned, because whether it matters depends on ok, which
        // may come later in the reply.
        unreadable = "malformed writeErrors in server reply";
        return;
      }
      for (const bsoncore::Value& wv : values) {
        auto doc = wv.DocumentOK();
        if (!doc) {
          unreadable = "malformed writeErrors in server reply";
          return;
        }
        WriteError we;
        we.Index = NumberField(*doc, "index");
        we.Code = NumberField(*doc, "code");
        we.Msg = StringField(*doc, "errmsg");
        we.Details = DocumentField(reply, *doc, "errInfo");
        we.Raw = reply.Share(*doc);
        writeErrors.push_back(std::move(we));
      }
    } else if (e.CompareKey("topologyVersion")) {
      if (auto doc = v.DocumentOK()) {
        if (base::Result<description::TopologyVersion> parsed = description::NewTopologyVersion(*doc); parsed.ok()) {
          tv = *parsed;
        }
      }
    } else if (e.CompareKey("writeConcernError")) {
      auto doc = v.DocumentOK();
      if (!doc) {
        unreadable = "malformed writeConcernError in server reply";
        return;
      }
      wce = std::make_shared<WriteConcernError>();
      wce->Raw = reply.Share(*doc);
      wce->Code = NumberField(*doc, "code");
      wce->Name = StringField(*doc, "codeName");
      wce->Msg = StringField(*doc, "errmsg");
      wce->Details = DocumentField(reply, *doc, "errInfo");
      // These labels join the outer list because HasErrorLabel on the resulting error looks there;
      // the write concern error's own Labels stays empty.
      if (base::Result<bsoncore::Value> lv = doc->LookupErr("errorLabels"); lv.ok()) AppendLabels(*lv, &labels);
    }
  });
  // This must come before any use of the locals, which may hold just part of a broken reply.
  if (!walked.ok()) return walked.error();

  if (ok) {
    // Tested before the success check below: if writeErrors was the only error field and could not
    // be read, both collections may be empty and the reply would pass as a success.
    if (unreadable != nullptr) return base::MakeError<ResponseError>(unreadable, nullptr);
    if (writeErrors.empty() && !wce) return nullptr;
    auto out = std::make_shared<WriteCommandError>();
    if (wce) {
      // The version is attached now because topologyVersion may follow writeConcernError in the
      // reply, and because the record becomes const once moved into the outer error. With write
      // errors alone it is not kept as a field.
      wce->TopologyVersion = tv;
      out->WriteConcernError = std::move(wce);
    }
    out->WriteErrors = std::move(writeErrors);
    out->Labels = std::move(labels);
    out->Raw = reply;
    return base::Error(std::move(out));
  }

  // Reached when ok is missing or not accepted. Write errors and the write concern error get no
  // fields here and remain readable only in Raw, though labels found inside writeConcernError are
  // kept.
  auto out = std::make_shared<Error>();
  out->Code = code;
  out->Msg = errmsg.empty() ? "command failed" : std::move(errmsg);
  out->Name = std::move(codeName);
  out->Labels = std::move(labels);
  out->TopologyVersion = tv;
  out->Raw = reply;
  if (code == kMaxTimeMSExpiredCode && internal::csot::IsTimeoutContext(ctx)) out->Wrapped = base::DeadlineExceeded();
  return base::Error(std::move(out));
}

}  // namespace quarn::driver
