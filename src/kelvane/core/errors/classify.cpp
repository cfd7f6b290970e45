/*
 * Answers questions about errors for code that must decide whether to retry, ignore or report: is
 * it transient, which server codes does it hold, is it a duplicate key, which collection does a
 * UUID mismatch name. Two ways of reading a code run through it. GetErrorCode reduces the error's
 * cause to one code, while errorHasCode asks the first server error in the chain whether it holds
 * a given code, which also finds codes further back in a list of write errors. IsTransientError
 * combines both with tests on kind, label and text, in an order that matters.
 */
#include "kelvane/core/errors/classify.h"

#include <algorithm>
#include <array>

#include "base/io.h"
#include "base/net_error.h"
#include "base/stack_error.h"
#include "kelvane/log/invariant/invariant.h"
#include "quarn-driver/bson/bsontype/bsontype.h"
#include "quarn-driver/bsoncore/bsoncore.h"
#include "quarn-driver/driver/errors.h"
#include "quarn-driver/driver/topology/errors.h"
#include "quarn-driver/quarn/errors.h"
#include "quarnlib/ctxutil/ctxutil.h"

namespace kelvane::errors {

namespace qd = quarn::driver;
namespace topology = quarn::driver::topology;
namespace bsoncore = quarn::bsoncore;
namespace bsontype = quarn::bson::bsontype;

namespace {

// Looks at the outermost error alone and gives null for any other kind or for a null error;
// findKind is the variant that searches the chain.
template <typename T>
const T* kindOf(const base::Error& e) {
  return dynamic_cast<const T*>(e.get());
}

// Returns the first match in the chain. The search hands back a pointer to the base type, so the
// cast is repeated to reach T.
template <typename T>
const T* findKind(const base::Error& e) {
  const base::ErrorBase* found =
      base::detail::FindInChain(e, [](const base::ErrorBase* x) { return dynamic_cast<const T*>(x) != nullptr; });
  return found ? dynamic_cast<const T*>(found) : nullptr;
}

// The error's whole text, wrapping included: a wrapped "connection closed" is some other failure that
// mentions one.
bool hasText(const base::Error& e, std::string_view text) { return e && e.Message() == text; }

// The first server error in the chain reports the code (for write exceptions: any write error or the
// write-concern error).
bool errorHasCode(const base::Error& err, ErrorCode code) {
  const quarn::ServerError* se = quarn::FirstServerError(err);
  return se && se->HasErrorCode(code.Int());
}

// True as soon as one code matches; an empty list of codes gives false.
bool isServerErrorWithAnyCode(const base::Error& err, std::span<const ErrorCode> codes) {
  for (ErrorCode c : codes) {
    if (errorHasCode(err, c)) return true;
  }
  return false;
}

// Network failures: the network layer's own kind, end of stream, the driver's texts for a lost
// connection, or its network label.
bool isNetworkError(const base::Error& e) {
  if (base::As<base::NetError>(e)) return true;
  if (base::Is(e, base::ErrEOF())) return true;
  if (hasText(e, "no reachable servers")) return true;
  if (hasText(e, "Closed explicitly")) return true;
  if (base::Is(e, base::ErrUnexpectedEOF())) return true;
  if (hasText(e, "connection closed")) return true;
  return quarn::errorHasLabel(e, qd::NetworkError);
}

// Counts only when the wrapped cause is a network failure. A connection error that wraps nothing,
// or some other failure, is left to the later tests of IsTransientError.
bool isConnectionError(const base::Error& e) {
  const topology::ConnectionError* ce = base::As<topology::ConnectionError>(e);
  return ce && ce->Wrapped && isNetworkError(ce->Wrapped);
}

// GetErrorCode sees just the first write error of a write exception. If that one has a permanent
// code and the second a transient one, the first test fails and the loop finds the second, so both
// steps are needed.
std::optional<ErrorCode> transientCode(const base::Error& e) {
  ErrorCode k = GetErrorCode(e);
  if (IsTransientErrorCode(k)) return k;
  for (ErrorCode c : TransientErrorCodes()) {
    if (errorHasCode(e, c)) return c;
  }
  return std::nullopt;
}

// With several matching labels, the one that comes first in TransientErrorLabels is reported,
// whatever their order in the error.
std::optional<std::string> transientLabel(const base::Error& e) {
  const quarn::ServerError* se = quarn::FirstServerError(e);
  if (!se) return std::nullopt;
  for (const char* label : TransientErrorLabels()) {
    if (se->HasErrorLabel(label)) return std::string(label);
  }
  return std::nullopt;
}

// The kind alone is not enough: the pool error must also say of itself that it can be retried.
bool isRetryablePoolError(const base::Error& e) {
  const qd::RetryablePoolError* p = findKind<qd::RetryablePoolError>(e);
  return p && p->Retryable();
}

// A write exception holding exactly one write error, for asking the client API's duplicate-key test about
// that write error alone.
base::Error alone(const quarn::WriteError& we) {
  auto single = std::make_shared<quarn::WriteException>();
  single->WriteErrors.push_back(we);
  return base::Error(single);
}

// The trailing space belongs to the prefix, so the remaining text starts at its first word:
// "E11000 duplicate key error collection: a.b" becomes "collection: a.b".
constexpr std::string_view kDupKeyPrefix = "E11000 duplicate key error ";

// The text with every occurrence of the prefix removed; nullopt when there was none.
std::optional<std::string> sanitizeDuplicateKeyError(std::string text) {
  bool removed = false;
  // Each search starts again from the beginning, so a prefix that forms when the text on both
  // sides of a removed one joins up is removed too. Every pass shortens the text, which ends the
  // loop.
  for (size_t pos; (pos = text.find(kDupKeyPrefix)) != std::string::npos;) {
    text.erase(pos, kDupKeyPrefix.size());
    removed = true;
  }
  if (!removed) return std::nullopt;
  return text;
}

// The reply document a collection-UUID-mismatch error carries, by its kind. Aggregates whose write errors
// carry no reply of their own give an error instead: they report a mismatch that names no collection.
base::Result<bsoncore::OwnedDocument> rawForCollectionUUIDMismatch(const base::Error& c) {
  if (auto* e = kindOf<qd::Error>(c)) return e->Raw;
  if (auto* e = kindOf<quarn::WriteError>(c)) return e->Raw;
  if (auto* e = kindOf<quarn::CommandError>(c)) return e->Raw;
  if (auto* e = kindOf<quarn::WriteConcernError>(c)) return e->Raw;
  if (auto* e = kindOf<quarn::BulkWriteError>(c)) return e->WriteError.Raw;
  if (kindOf<quarn::WriteException>(c) || kindOf<quarn::BulkWriteException>(c) || kindOf<qd::WriteCommandError>(c)) {
    return base::NewError("the collection UUID mismatch is reported by a " + c.TypeName() +
                          " as a whole, which names no actual collection");
  }
  return bsoncore::OwnedDocument();
}

// Expects an error whose single code is CollectionUUIDMismatch. The result has three shapes: a
// name; an empty name without an error, when the server says that there is no actual collection;
// and an empty name with an error, when the reply could not be read. The true in each of them says
// that the error is a mismatch, even where no name was found.
ActualCollectionName readActualCollection(const base::Error& err) {
  const base::Error c = base::Cause(err);
  invariant::Assert(nullptr, GetErrorCode(c) == CollectionUUIDMismatch,
                    "GetActualCollectionFromCollectionUUIDMismatchError must be called with a "
                    "CollectionUUIDMismatchError, received {}",
                    err.Message());
  base::Result<bsoncore::OwnedDocument> raw = rawForCollectionUUIDMismatch(c);
  if (!raw.ok()) return {"", true, labelederror::NewFromError(raw.error())};
  bsoncore::Document doc = raw->View();
  base::Result<bsoncore::Value> v = doc.LookupErr("actualCollection");
  if (!v.ok()) return {"", true, labelederror::NewFromError(v.error())};
  // Null is a valid answer and not a decoding failure, so it carries no error; a missing field, by
  // contrast, was reported as one just above.
  if (v->Type == bsontype::Type::Null) return {"", true, nullptr};
  if (v->Type == bsontype::Type::String) {
    if (std::optional<std::string> s = v->StringValueOK()) return {*s, true, nullptr};
    return {"", true, labelederror::NewFromError(base::NewError("actualCollection holds a malformed string"))};
  }
  return {"", true,
          labelederror::New(std::string("actualCollection must be a string, received ") + bsontype::TypeName(v->Type))};
}

}  // namespace

// Works on the cause, so wrapping does not hide the code, and gives 0 for a null error or one
// without a known code. In the aggregates the first write error wins over the write-concern error,
// and later write errors are not looked at: write errors 11000 and 112 with write-concern error 64
// give 11000. Callers that must see all three use FindAllServerErrorCodes.
ErrorCode GetErrorCode(const base::Error& err) {
  if (!err) return ErrorCode(0);
  const base::Error c = base::Cause(err);
  if (auto* ce = base::As<quarn::CommandError>(c)) return ErrorCode(ce->Code);
  if (auto* de = base::As<qd::Error>(c)) return ErrorCode(de->Code);
  if (auto* we = kindOf<quarn::WriteError>(c)) return ErrorCode(we->Code);
  if (auto* bwe = kindOf<quarn::BulkWriteError>(c)) return ErrorCode(bwe->WriteError.Code);
  if (auto* ex = kindOf<quarn::WriteException>(c)) {
    if (!ex->WriteErrors.empty()) return ErrorCode(ex->WriteErrors.front().Code);
    if (ex->WriteConcernError) return ErrorCode(ex->WriteConcernError->Code);
    return ErrorCode(0);
  }
  if (auto* ex = kindOf<quarn::BulkWriteException>(c)) {
    if (!ex->WriteErrors.empty()) return ErrorCode(ex->WriteErrors.front().WriteError.Code);
    if (ex->WriteConcernError) return ErrorCode(ex->WriteConcernError->Code);
    return ErrorCode(0);
  }
  if (auto* wce = kindOf<quarn::WriteConcernError>(c)) return ErrorCode(wce->Code);
  if (auto* wc = kindOf<qd::WriteCommandError>(c)) {
    if (!wc->WriteErrors.empty()) return ErrorCode(wc->WriteErrors.front().Code);
    if (wc->WriteConcernError) return ErrorCode(wc->WriteConcernError->Code);
    return ErrorCode(0);
  }
  if (auto* qf = kindOf<qd::QueryFailureError>(c)) {
    bsoncore::Document reply = qf->Response.View();
    bsoncore::Value code = reply.Lookup("code");
    // A code of any other BSON type, or a reply without one, counts as no code.
    if (code.Type == bsontype::Type::Int32) {
      if (std::optional<int32_t> v = code.Int32OK()) return ErrorCode(*v);
    }
    return ErrorCode(0);
  }
  return ErrorCode(0);
}

// The first matching test decides and supplies the reason. The tests for non-retryable and
// write-concern errors come first because they need the error with its wrapping; the others look
// at the cause.
TransientVerdict IsTransientError(const base::Context& ctx, const base::Error& err) {
  if (base::Is(err, ErrNonRetryable())) return {};
  // Stands ahead of the tests on codes, so a write exception with a write-concern error is
  // transient even if its write errors, such as a duplicate key, would not be.
  if (IsWriteConcernError(err)) return {true, "error is a write concern error"};
  const base::Error e = base::Cause(err);
  if (!e) return {};
  // A cancelled operation must stop rather than be retried, so this comes before the network and
  // time-out tests, which could otherwise claim the error.
  if (base::Is(e, base::ContextCanceled())) return {};
  if (base::As<WrappedRetryableError>(e)) return {true, "error is a wrapped retryable error"};
  if (isNetworkError(e)) return {true, "error is a network error"};
  if (isConnectionError(e)) return {true, "error is a connection error"};
  const ErrorCode code = GetErrorCode(e);
  // The text is consulted only when there is no code; an error with a code is judged by that code.
  if (code == ErrorCode(0) && e.Message().find("not master") != std::string::npos) {
    return {true, "error is a 'not master' error"};
  }
  if (std::optional<ErrorCode> c = transientCode(e)) {
    return {true, "error has transient error code: " + std::to_string(c->Int())};
  }
  if (std::optional<std::string> label = transientLabel(e)) return {true, "error has transient error label: " + *label};
  if (isRetryablePoolError(e)) return {true, "error is a retryable pool error"};
  if (base::As<topology::ServerSelectionError>(e)) return {true, "error is a server selection error"};
  // InvalidOptions is permanent in general. This one case passes by itself, because the cluster
  // time moves on until it reaches the requested value.
  if (code == InvalidOptions &&
      e.Message().find("readConcern afterClusterTime value must not be greater than the current clusterTime") !=
          std::string::npos) {
    return {true, "error is an InvalidOptions errors about the given afterClusterTime"};
  }
  // A time-out is worth a retry only while the caller's context is still live. Once the context
  // has ended, another attempt under it would end the same way.
  if (!quarnlib::ctxutil::Err(ctx) && quarn::IsTimeout(e)) return {true, "error is a timeout error"};
  return {};
}

// For the three aggregate kinds the write-concern field alone decides, so one that holds nothing
// but write errors gives false at once, without reaching the wider search at the end.
bool IsWriteConcernError(const base::Error& err) {
  if (!err) return false;
  if (auto* ex = kindOf<quarn::WriteException>(err)) return ex->WriteConcernError != nullptr;
  if (auto* ex = kindOf<quarn::BulkWriteException>(err)) return ex->WriteConcernError != nullptr;
  if (auto* wc = kindOf<qd::WriteCommandError>(err)) return wc->WriteConcernError != nullptr;
  if (kindOf<quarn::WriteConcernError>(err)) return true;
  return base::As<quarn::WriteConcernError>(err) != nullptr;
}

// Three outcomes: a set of codes; an error, when a server error yields no codes; and neither, when
// there is no server error at all. The set is ordered and drops repeats, so fifty duplicate-key
// write errors give one entry.
ServerErrorCodes FindAllServerErrorCodes(const base::Error& err) {
  const base::Error c = base::Cause(err);
  // Unset means that the cause is of none of the kinds below; set but empty means a known kind
  // that holds no code. The two lead to different messages.
  std::optional<std::set<int64_t>> codes;
  if (auto* ex = kindOf<quarn::WriteException>(c)) {
    codes.emplace();
    if (ex->WriteConcernError) codes->insert(ex->WriteConcernError->Code);
    for (const auto& we : ex->WriteErrors) codes->insert(we.Code);
  } else if (auto* ex = kindOf<quarn::BulkWriteException>(c)) {
    codes.emplace();
    if (ex->WriteConcernError) codes->insert(ex->WriteConcernError->Code);
    for (const auto& we : ex->WriteErrors) codes->insert(we.WriteError.Code);
  } else if (auto* wc = kindOf<qd::WriteCommandError>(c)) {
    codes.emplace();
    if (wc->WriteConcernError) codes->insert(wc->WriteConcernError->Code);
    for (const auto& we : wc->WriteErrors) codes->insert(we.Code);
  } else if (auto* ce = kindOf<quarn::CommandError>(c)) {
    codes.emplace();
    codes->insert(ce->Code);
  }
  if (codes) {
    if (codes->empty()) return {{}, labelederror::Newf("found no error codes for server error: {}", err.Message())};
    return {std::move(*codes), nullptr};
  }
  // A server error of a kind not handled above must not pass for an error without codes, so it is
  // reported with its type name.
  if (quarn::FirstServerError(err)) {
    return {{}, labelederror::Newf("unknown type ({}) for server error: {}", err.TypeName(), err.Message())};
  }
  return {};
}

std::vector<int64_t> GetNonDuplicateKeyErrorCodes(const base::Error& err) {
  std::vector<int64_t> out;
  // The set lives through the loop although it is a member of a temporary, since binding the range
  // to it extends the temporary's life. The error beside the codes is not passed on, so an empty
  // result can also mean that no codes were found.
  for (int64_t code : FindAllServerErrorCodes(err).codes) {
    if (code != DuplicateKey.Int()) out.push_back(code);
  }
  return out;
}

// True when duplicate keys are all that went wrong. Write errors 11000 and 121 together give
// false, as does a write-concern error beside the duplicates or a duplicate key reported by
// something other than a write exception.
bool IsSimpleDuplicateKeyError(const base::Error& err) {
  if (!quarn::IsDuplicateKeyError(err)) return false;
  const quarn::WriteException* ex = base::As<quarn::WriteException>(err);
  if (!ex || ex->WriteConcernError) return false;
  for (const quarn::WriteError& we : ex->WriteErrors) {
    // Each write error is tested by itself, because the test on the whole exception does not tell
    // which of them matched.
    if (!quarn::IsDuplicateKeyError(alone(we))) return false;
  }
  return true;
}

std::optional<SanitizedDuplicateKeyErrorStrings> NewSanitizedDuplicateKeyErrorStrings(const base::Error& dupKeyErr) {
  if (!quarn::IsDuplicateKeyError(dupKeyErr)) return std::nullopt;
  const quarn::WriteException* ex = base::As<quarn::WriteException>(dupKeyErr);
  if (!ex) return std::nullopt;
  std::vector<std::string> texts;
  for (const quarn::WriteError& we : ex->WriteErrors) {
    if (!quarn::IsDuplicateKeyError(alone(we))) continue;
    // A text without the prefix is left out, and so is not counted in the "more" line either.
    if (std::optional<std::string> s = sanitizeDuplicateKeyError(we.Message())) texts.push_back(std::move(*s));
  }
  if (texts.empty()) return std::nullopt;
  // The closing line comes on top of the limit: three texts too many leave the maximum number of
  // texts plus "...and 3 more".
  if (texts.size() > maxNumDuplicateKeyErrorStrings) {
    const size_t more = texts.size() - maxNumDuplicateKeyErrorStrings;
    texts.resize(maxNumDuplicateKeyErrorStrings);
    texts.push_back("...and " + std::to_string(more) + " more");
  }
  return SanitizedDuplicateKeyErrorStrings(std::move(texts));
}

// The write errors are searched one by one because GetErrorCode would miss a mismatch behind
// another error. The match is passed on as an error of its own, since its reply names the
// collection and the aggregate as a whole has none to offer.
ActualCollectionName GetActualCollectionNameAndIsCollectionUUIDMismatchError(const base::Error& err) {
  const base::Error c = base::Cause(err);
  if (auto* ex = kindOf<quarn::WriteException>(c)) {
    for (const quarn::WriteError& we : ex->WriteErrors) {
      if (ErrorCode(we.Code) == CollectionUUIDMismatch) {
        return readActualCollection(base::MakeError<quarn::WriteError>(we));
      }
    }
  } else if (auto* ex = kindOf<quarn::BulkWriteException>(c)) {
    for (const quarn::BulkWriteError& we : ex->WriteErrors) {
      if (ErrorCode(we.WriteError.Code) == CollectionUUIDMismatch) {
        return readActualCollection(base::MakeError<quarn::BulkWriteError>(we));
      }
    }
  }
  // Also reached by an aggregate whose mismatch is in its write-concern error; that one is
  // reported as a mismatch with an error in place of a name.
  if (GetErrorCode(err) != CollectionUUIDMismatch) return {};
  return readActualCollection(err);
}

// Covers both ends: codes from the server, found in any write error, and a failure to marshal on
// the client, which has no server code.
bool IsPossiblyRelatedToBSONSizeLimit(const base::Error& err) {
  if (!err) return false;
  static constexpr std::array kSizeCodes = {BSONObjectTooLarge, UnknownError, InvalidBSON,
                                            SplitLargeEventFragmentTooLarge, StringTooLong};
  if (isServerErrorWithAnyCode(err, kSizeCodes)) return true;
  return base::As<quarn::MarshalError>(err) != nullptr;
}

// Matches the driver's text anywhere in the message, so an error that was wrapped with more text
// is still recognised.
bool IsDriverDocumentTooLargeError(const base::Error& err) {
  return err && err.Message().find(qd::ErrDocumentTooLarge().Message()) != std::string::npos;
}

bool IsContextCanceledError(const base::Error& err) { return base::Is(err, base::ContextCanceled()); }

// The predicates from here to IsRetryableTransactionError compare the single code of GetErrorCode.
// A write exception whose second write error carries the code is not recognised by them, but is by
// those after it that use errorHasCode.
bool IsNamespaceNotFoundError(const base::Error& err) { return GetErrorCode(err) == NamespaceNotFound; }
bool IsNamespaceExistsError(const base::Error& err) { return GetErrorCode(err) == NamespaceExists; }
bool IsIndexNotFoundError(const base::Error& err) { return GetErrorCode(err) == IndexNotFound; }
bool IsIndexConflictError(const base::Error& err) {
  ErrorCode c = GetErrorCode(err);
  return c == IndexOptionsConflict || c == IndexKeySpecsConflict;
}
bool IsInvalidOptionsError(const base::Error& err) { return GetErrorCode(err) == InvalidOptions; }
bool IsStaleClusterTimeError(const base::Error& err) { return GetErrorCode(err) == StaleClusterTime; }
bool IsCommandNotSupportedOnViewError(const base::Error& err) { return GetErrorCode(err) == CommandNotSupportedOnView; }
bool IsOptionNotSupportedOnView(const base::Error& err) { return GetErrorCode(err) == OptionNotSupportedOnView; }
bool IsCollectionUUIDMismatchError(const base::Error& err) { return GetErrorCode(err) == CollectionUUIDMismatch; }
bool IsRetryableTransactionError(const base::Error& err) {
  static constexpr std::array kCodes = {TransactionTooOld,
                                        TransactionTooLarge,
                                        TransactionCoordinatorSteppingDown,
                                        TransactionCoordinatorReachedAbortDecision,
                                        TransactionExceededLifetimeLimitSeconds,
                                        TransactionCoordinatorDeadlineTaskCanceled,
                                        TransactionCoordinatorCanceled,
                                        TransactionTooLargeForCache};
  ErrorCode c = GetErrorCode(err);
  return std::find(kCodes.begin(), kCodes.end(), c) != kCodes.end();
}
bool IsUnauthorizedError(const base::Error& err) { return errorHasCode(err, Unauthorized); }
bool IsSplitLargeEventWrongPosition(const base::Error& err) { return errorHasCode(err, SplitLargeEventWrongPosition); }
bool HasDatabaseDifferCaseError(const base::Error& err) { return errorHasCode(err, DatabaseDifferCase); }
bool HasDocumentConstraintError(const base::Error& err) {
  return isServerErrorWithAnyCode(err, DocumentConstraintErrorCodes());
}
bool IsServerError(const base::Error& err) { return quarn::FirstServerError(err) != nullptr; }
bool IsMarshalError(const base::Error& err) { return base::As<quarn::MarshalError>(err) != nullptr; }
bool IsNoDocumentsError(const base::Error& err) { return base::Is(err, quarn::ErrNoDocuments()); }
bool IsNoDocMatchedError(const base::Error& err) { return base::As<NoDocMatchedError>(err) != nullptr; }

}  // namespace kelvane::errors
