/*
 * Pins how errors from the driver and the server are classified: which code they carry, whether
 * they are transient, whether they report duplicate keys, and what a collection UUID mismatch says
 * about the collection's current name. Small builders make command errors, write errors and write
 * exceptions, with BSON replies where the classifier reads one. Larger tests run tables of named
 * cases, and many cases differ from a neighbour in one respect to show which rule takes
 * precedence.
 */
#include "kelvane/core/errors/classify.h"

#include <gtest/gtest.h>

#include "base/io.h"
#include "quarn-driver/bsoncore/bsoncore.h"
#include "quarn-driver/driver/errors.h"
#include "quarn-driver/driver/topology/errors.h"
#include "quarn-driver/quarn/errors.h"
#include "testing/support/mockclient/mockclient.h"

namespace kelvane::errors {
namespace {

namespace bsoncore = quarn::bsoncore;
using quarn::bson::bsontype::Type;

base::Error commandError(int32_t code, std::string msg = "failed", std::vector<std::string> labels = {},
                         bsoncore::Buffer raw = {}) {
  // With the default raw argument the error holds an empty reply, which the UUID mismatch test
  // uses as its "missing field" case.
  auto e = std::make_shared<quarn::CommandError>();
  e->Code = code;
  e->Msg = std::move(msg);
  e->Labels = std::move(labels);
  e->Raw = bsoncore::OwnedDocument::Adopt(std::move(raw));
  return base::Error(e);
}

// Returned by value rather than as an error, because it is meant to be an entry in a write
// exception's list.
quarn::WriteError writeError(int64_t code, std::string msg = "write failed", bsoncore::Buffer raw = {}) {
  quarn::WriteError w;
  w.Code = code;
  w.Msg = std::move(msg);
  w.Raw = bsoncore::OwnedDocument::Adopt(std::move(raw));
  return w;
}

base::Error writeException(std::vector<quarn::WriteError> errs, std::optional<int64_t> wceCode = std::nullopt) {
  auto e = std::make_shared<quarn::WriteException>();
  e->WriteErrors = std::move(errs);
  // The optional separates "no write concern error" from one with some code; several classifiers
  // give a different answer just because one is present.
  if (wceCode) {
    auto wce = std::make_shared<quarn::WriteConcernError>();
    wce->Code = *wceCode;
    wce->Msg = "waiting for replication timed out";
    e->WriteConcernError = wce;
  }
  return base::Error(e);
}

// {"actualCollection": <value written by add>}.
template <typename Add>
bsoncore::Buffer replyWith(Add add) {
  bsoncore::Buffer doc;
  // AppendDocumentEnd needs this position to complete the document, so the callback must append
  // whole elements and close whatever it opens.
  int32_t idx = bsoncore::AppendDocumentStart(doc);
  add(doc);
  EXPECT_TRUE(bsoncore::AppendDocumentEnd(doc, idx).ok());
  return doc;
}

// A background context is not cancelled and has no deadline. It lives at namespace scope so that
// the case tables can hold its address.
const base::Context kLive = base::Context::Background();

TEST(Classify, GetErrorCode) {
  struct Case {
    const char* name;
    base::Error err;
    int64_t code;
  };
  // The code of a query failure comes from the "code" field of its response document, and it has
  // to be a number: int32 13 gives 13, while the string "13" gives 0.
  auto qf = std::make_shared<quarn::driver::QueryFailureError>();
  qf->Msg = "query failure";
  qf->Response = bsoncore::OwnedDocument::Adopt(
      replyWith([](bsoncore::Buffer& d) { bsoncore::AppendInt32Element(d, "code", 13); }));
  auto qfString = std::make_shared<quarn::driver::QueryFailureError>();
  qfString->Response = bsoncore::OwnedDocument::Adopt(
      replyWith([](bsoncore::Buffer& d) { bsoncore::AppendStringElement(d, "code", "13"); }));
  auto wce = std::make_shared<quarn::WriteConcernError>();
  wce->Code = 100;
  // Zero stands for "no code found". Where a write exception has both kinds of error, the write
  // error is preferred: 11000 with write concern code 64 gives 11000, and 64 is used when the list
  // is empty.
  const std::vector<Case> cases = {
      {"none", nullptr, 0},
      {"labelled write exception: first write error wins",
       labelederror::NewFromError(writeException({writeError(11000)}, 64)), 11000},
      {"write exception without write errors: write concern error", writeException({}, 64), 64},
      {"write exception with neither", writeException({}), 0},
      {"wrapped command error", base::Wrap(commandError(50), "find"), 50},
      {"query failure with an int32 code", base::Error(qf), 13},
      {"query failure with a string code", base::Error(qfString), 0},
      {"client write concern error", base::Error(wce), 100},
      {"plain error", base::NewError("boom"), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(GetErrorCode(c.err).Int(), c.code) << c.name;
}

TEST(Classify, IsTransientError) {
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the table is built, so each case that points at this context sees one that
  // has already ended.
  cancel();
  auto selection = std::make_shared<quarn::driver::topology::ServerSelectionError>();
  selection->Wrapped = base::NewError("no primary");
  struct Case {
    const char* name;
    base::Error err;
    const base::Context* ctx;
    bool transient;
    std::string reason;
  };
  const std::string afterClusterTime =
      "readConcern afterClusterTime value must not be greater than the current clusterTime";
  // Read the cases in pairs. Code 11000 alone is not transient, but a write exception with it and
  // a write concern error is. Cancellation is not transient unless a retryable wrapper surrounds
  // it. Code 50 stays transient after the context has ended, whereas the driver's own deadline
  // error does not. For code 72 the message decides.
  const std::vector<Case> cases = {
      {"write concern failure", writeException({writeError(11000)}, 64), &kLive, true,
       "error is a write concern error"},
      {"non-retryable sentinel beats a transient code", base::WrapWithText("x", {ErrNonRetryable(), commandError(6)}),
       &kLive, false, ""},
      {"mock client sentinel", base::Wrap(mockclient::ErrNonRetryable(), "op"), &kLive, false, ""},
      {"bare cancellation", base::ContextCanceled(), &kLive, false, ""},
      {"cancellation inside a retryable wrapper", base::MakeError<WrappedRetryableError>(base::ContextCanceled()),
       &kLive, true, "error is a wrapped retryable error"},
      {"end of stream", base::Wrap(base::ErrEOF(), "read"), &kLive, true, "error is a network error"},
      {"no reachable servers", base::NewError("no reachable servers"), &kLive, true, "error is a network error"},
      {"Closed explicitly", base::NewError("Closed explicitly"), &kLive, true, "error is a network error"},
      {"connection closed", base::NewError("connection closed"), &kLive, true, "error is a network error"},
      // Only the whole text counts.
      {"connection closed, wrapped", base::Wrap(base::NewError("connection closed"), "read"), &kLive, false, ""},
      {"no reachable servers, longer", base::NewError("no reachable servers yet"), &kLive, false, ""},
      {"network label", commandError(1, "x", {"NetworkError"}), &kLive, true, "error is a network error"},
      {"not master", base::NewError("not master and secondaryOk=false"), &kLive, true, "error is a 'not master' error"},
      {"max time expired, live", commandError(50), &kLive, true, "error has transient error code: 50"},
      {"max time expired, ended", commandError(50), &ended, true, "error has transient error code: 50"},
      {"duplicate key", commandError(11000), &kLive, false, ""},
      {"transient label", commandError(999, "x", {"RetryableWriteError"}), &kLive, true,
       "error has transient error label: RetryableWriteError"},
      {"server selection", base::Error(selection), &kLive, true, "error is a server selection error"},
      {"invalid options", commandError(72, "bad option"), &kLive, false, ""},
      {"invalid options about afterClusterTime", commandError(72, afterClusterTime), &kLive, true,
       "error is an InvalidOptions errors about the given afterClusterTime"},
      {"deadline would be exceeded, live", quarn::driver::ErrDeadlineWouldBeExceeded(), &kLive, true,
       "error is a timeout error"},
      {"deadline would be exceeded, ended", quarn::driver::ErrDeadlineWouldBeExceeded(), &ended, false, ""},
      {"plain", base::NewError("boom"), &kLive, false, ""},
  };
  for (const Case& c : cases) {
    TransientVerdict v = IsTransientError(*c.ctx, c.err);
    EXPECT_EQ(v.transient, c.transient) << c.name;
    // Cases that are not transient expect an empty reason, so a leftover reason also fails.
    EXPECT_EQ(v.reason, c.reason) << c.name;
  }
}

TEST(Classify, DuplicateKeys) {
  // Simple means that each write error is a duplicate key and no write concern error is present.
  // One 121 in the list, or code 64 beside it, makes the answer false.
  EXPECT_FALSE(IsSimpleDuplicateKeyError(writeException({writeError(11000), writeError(121)})));
  EXPECT_TRUE(
      IsSimpleDuplicateKeyError(labelederror::NewFromError(writeException({writeError(11000), writeError(11000)}))));
  EXPECT_FALSE(IsSimpleDuplicateKeyError(writeException({writeError(11000)}, 64)));
  EXPECT_FALSE(IsSimpleDuplicateKeyError(commandError(11000)));  // not a write exception

  // Ids 0 to 11 give twelve usable messages, two above the ten that are listed.
  std::vector<quarn::WriteError> dups;
  for (int i = 0; i < 12; ++i) {
    dups.push_back(
        writeError(11000, "E11000 duplicate key error collection: db.c dup key: { _id: " + std::to_string(i) + " }"));
  }
  dups.push_back(writeError(11000, "no prefix here"));  // nothing removed: skipped
  auto texts = NewSanitizedDuplicateKeyErrorStrings(writeException(dups));
  ASSERT_TRUE(texts.has_value());
  // Ten texts plus one closing line make eleven. The closing line counts 12 - 10 = 2, not 3,
  // because the message without the prefix was dropped before counting.
  ASSERT_EQ(texts->texts.size(), 11u);
  EXPECT_EQ(texts->texts[0], "collection: db.c dup key: { _id: 0 }");
  EXPECT_EQ(texts->texts[10], "...and 2 more");
  // No duplicate key at all gives an empty optional rather than an empty list.
  EXPECT_FALSE(NewSanitizedDuplicateKeyErrorStrings(writeException({writeError(121)})).has_value());

  // 11000 is filtered out; 121 and the write concern code 64 remain.
  EXPECT_EQ(GetNonDuplicateKeyErrorCodes(writeException({writeError(11000), writeError(121)}, 64)).size(), 2u);
}

TEST(Classify, FindAllServerErrorCodes) {
  // A command error's code counts as found even when it is 0, unlike in GetErrorCode, where 0 also
  // means none.
  ServerErrorCodes zero = FindAllServerErrorCodes(commandError(0));
  EXPECT_EQ(zero.codes, (std::set<int64_t>{0}));
  EXPECT_TRUE(zero.err.IsNil());
  // A server error that yields no code is itself reported through err, so callers can tell it from
  // an error that did not come from a server, which leaves err nil as the plain error below does.
  ServerErrorCodes none = FindAllServerErrorCodes(writeException({}));
  ASSERT_TRUE(none.err);
  EXPECT_EQ(none.err.Error(), "found no error codes for server error: write exception: no causes");
  EXPECT_EQ(FindAllServerErrorCodes(writeException({writeError(11000), writeError(121)}, 64)).codes,
            (std::set<int64_t>{64, 121, 11000}));
  ServerErrorCodes unknown = FindAllServerErrorCodes(base::MakeError<quarn::BulkWriteError>());
  EXPECT_TRUE(unknown.err);
  EXPECT_TRUE(FindAllServerErrorCodes(base::NewError("plain")).err.IsNil());
}

TEST(Classify, CollectionUUIDMismatchReader) {
  struct Case {
    const char* name;
    base::Error err;
    std::string wantName;
    bool mismatch;
    std::string wantErr;  // empty: no error
  };
  // A null name is a valid answer: the mismatch is reported with an empty name and no error. An
  // empty name alone therefore doesn't show that reading failed; err does.
  auto nullName = replyWith([](bsoncore::Buffer& d) { bsoncore::AppendHeader(d, Type::Null, "actualCollection"); });
  auto renamed = replyWith([](bsoncore::Buffer& d) { bsoncore::AppendStringElement(d, "actualCollection", "b"); });
  auto intName = replyWith([](bsoncore::Buffer& d) { bsoncore::AppendInt32Element(d, "actualCollection", 5); });
  // Read as a BSON length, the first four bytes claim far more than the six bytes present.
  bsoncore::Buffer garbage = {0xff, 0xff, 0xff, 0x7f, 0x02, 'a'};
  // This is the driver's lower-level type, distinct from the write exception built by the helper
  // above. The mismatch is still recognised from code 361, but an error comes with it instead of a
  // name.
  auto writeCommand = std::make_shared<quarn::driver::WriteCommandError>();
  quarn::driver::WriteError dwe;
  dwe.Code = 361;
  writeCommand->WriteErrors.push_back(dwe);
  const std::vector<Case> cases = {
      {"not a mismatch", commandError(26), "", false, ""},
      {"dropped", commandError(361, "x", {}, nullName), "", true, ""},
      {"renamed", labelederror::NewFromError(commandError(361, "x", {}, renamed)), "b", true, ""},
      {"not a string", commandError(361, "x", {}, intName), "", true,
       "actualCollection must be a string, received 32-bit integer"},
      {"malformed reply", commandError(361, "x", {}, garbage), "", true, "*"},
      {"missing field", commandError(361), "", true, "*"},
      {"write exception: first mismatching write error",
       writeException({writeError(11000), writeError(361, "m", renamed)}), "b", true, ""},
      {"write command error: reported, not fatal", base::Error(writeCommand), "", true, "*"},
  };
  for (const Case& c : cases) {
    ActualCollectionName got = GetActualCollectionNameAndIsCollectionUUIDMismatchError(c.err);
    EXPECT_EQ(got.name, c.wantName) << c.name;
    // The code alone settles this flag, so it stays true when the name cannot be read from the
    // reply.
    EXPECT_EQ(got.isMismatch, c.mismatch) << c.name;
    if (c.wantErr.empty()) {
      EXPECT_TRUE(got.err.IsNil()) << c.name << ": " << got.err.Error();
    } else {
      // Stops here if err is nil, before its text is read below.
      ASSERT_TRUE(got.err) << c.name;
      // "*" accepts any error text, for cases where the exact wording is not pinned.
      if (c.wantErr != "*") {
        EXPECT_EQ(got.err.Error(), c.wantErr) << c.name;
      }
    }
  }
}

TEST(Classify, Predicates) {
  auto marshal = base::MakeError<quarn::MarshalError>();
  // The size-limit check accepts a command error, a code inside a write exception and a wrapped
  // marshalling failure, and it answers false for nil.
  EXPECT_TRUE(IsPossiblyRelatedToBSONSizeLimit(commandError(10334)));
  EXPECT_TRUE(IsPossiblyRelatedToBSONSizeLimit(writeException({writeError(16493)})));
  EXPECT_TRUE(IsPossiblyRelatedToBSONSizeLimit(base::Wrap(marshal, "encode")));
  EXPECT_FALSE(IsPossiblyRelatedToBSONSizeLimit(commandError(26)));
  EXPECT_FALSE(IsPossiblyRelatedToBSONSizeLimit(nullptr));
  EXPECT_TRUE(IsDriverDocumentTooLargeError(base::Wrap(quarn::driver::ErrDocumentTooLarge(), "insert")));
  EXPECT_TRUE(IsNamespaceNotFoundError(commandError(26)));
  EXPECT_TRUE(IsIndexConflictError(commandError(86)));
  // The two transaction codes are tested together because just one of them counts as retryable:
  // 225 does, 251 does not.
  EXPECT_TRUE(IsRetryableTransactionError(commandError(225)));
  EXPECT_FALSE(IsRetryableTransactionError(commandError(251)));
  EXPECT_TRUE(IsUnauthorizedError(base::Wrap(commandError(13), "auth")));
  EXPECT_TRUE(HasDocumentConstraintError(writeException({writeError(16755)})));
  EXPECT_TRUE(IsServerError(commandError(1)));
  EXPECT_FALSE(IsServerError(base::NewError("x")));
  EXPECT_TRUE(IsNoDocumentsError(base::Wrap(quarn::ErrNoDocuments(), "findOne")));
  EXPECT_TRUE(IsNoDocMatchedError(base::MakeError<NoDocMatchedError>("update")));
  EXPECT_TRUE(IsContextCanceledError(base::Wrap(base::ContextCanceled(), "x")));
}

}  // namespace
}  // namespace kelvane::errors
