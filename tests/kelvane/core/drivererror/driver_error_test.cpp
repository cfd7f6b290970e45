/*
 * Checks how a driver error becomes a labelled error with a fixed message prefix, and how a
 * command error with code 359 gets the conflicting ids from its server reply added to its message.
 * Replies are built as raw BSON: Violations writes the bytes, Cmd359 puts them in a command error,
 * and AugmentedMessage runs the function and reads the message back. The conflict tests also
 * depend on a scoped setting that says whether user data may be logged, held in a local so that it
 * lasts for the whole test body.
 */
#include "kelvane/core/drivererror/driver_error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kelvane/log/logger/user_data.h"
#include "quarn-driver/bsoncore/bsoncore.h"
#include "quarn-driver/driver/topology/errors.h"
#include "quarn-driver/quarn/errors.h"

namespace kelvane::labelederror {
namespace {

namespace bsoncore = quarn::bsoncore;

// Keeps the order and number of labels, so comparing the result with a one-element vector also
// fails on an extra label.
std::vector<std::string> Names(const LabeledError& e) {
  std::vector<std::string> out;
  for (const Label& l : e.Labels()) out.push_back(l.String());
  return out;
}

TEST(NewFromDriverCommandError, NilInNilOut) { EXPECT_TRUE(drivererror::NewFromDriverCommandError(nullptr).IsNil()); }

// A reply with "violations": groups of ids.
bsoncore::Buffer Violations(const std::vector<std::vector<int32_t>>& groups) {
  // BSON stores an array as a document keyed "0", "1" and so on, hence std::to_string on both
  // indexes. Each Start call returns a position that the matching End call needs, so levels are
  // closed from the inside out. For {{1, 2}, {3}} the reply is {violations: [{ids: [1, 2]}, {ids:
  // [3]}]}.
  bsoncore::Buffer arr;
  int32_t arrStart = bsoncore::AppendArrayStart(arr);
  for (size_t g = 0; g < groups.size(); ++g) {
    int32_t docStart = bsoncore::AppendDocumentElementStart(arr, std::to_string(g));
    int32_t idsStart = bsoncore::AppendArrayElementStart(arr, "ids");
    for (size_t i = 0; i < groups[g].size(); ++i) bsoncore::AppendInt32Element(arr, std::to_string(i), groups[g][i]);
    (void)bsoncore::AppendArrayEnd(arr, idsStart);
    (void)bsoncore::AppendDocumentEnd(arr, docStart);
  }
  (void)bsoncore::AppendArrayEnd(arr, arrStart);
  // The finished array is copied in as one value, so it has to be closed before this point.
  bsoncore::Buffer doc;
  int32_t start = bsoncore::AppendDocumentStart(doc);
  bsoncore::AppendArrayElement(doc, "violations", bsoncore::ByteView(arr.data(), arr.size()));
  (void)bsoncore::AppendDocumentEnd(doc, start);
  return doc;
}

base::Error Cmd359(bsoncore::Buffer raw) {
  auto e = std::make_shared<quarn::CommandError>();
  e->Code = 359;
  e->Msg = "cannot convert";
  e->Labels = {"L"};
  // The error takes over the bytes. A caller that passes a named buffer, such as notArray, hands
  // in a copy and keeps its own.
  e->Raw = bsoncore::OwnedDocument::Adopt(std::move(raw));
  return base::Error(e);
}

std::string AugmentedMessage(const base::Error& err) {
  base::Error out = drivererror::maybeAugmentErrorWithDocumentConflicts(err);
  const auto* ce = dynamic_cast<const quarn::CommandError*>(out.get());
  // The placeholder turns a failed cast into a readable mismatch instead of a null dereference.
  return ce ? ce->Msg : "<not a command error>";
}

TEST(DocumentConflicts, ListsGroupsAndIds) {
  logger::ScopedCanLogUserData allow(true);
  std::vector<std::vector<int32_t>> twelve;
  // Both limits are passed at once: eleven ids in the first group leave 11 - 10 = 1 more, and ids
  // 12 to 22 add eleven groups, so 12 - 10 = 2 more groups.
  twelve.push_back({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  for (int32_t id = 12; id <= 22; ++id) twelve.push_back({id});
  EXPECT_EQ(AugmentedMessage(Cmd359(Violations(twelve))),
            "cannot convert There are 12 total groups of conflicts. The first 10 conflicts in each of the first 10 "
            "groups are: [[1, 2, 3, 4, 5, 6, 7, 8, 9, 10, ...and 1 more], [12], [13], [14], [15], [16], [17], [18], "
            "[19], [20], ...and 2 more]");

  // Exactly ten groups is the boundary: the wording still says "first 10 groups", but no "...and
  // more" tail follows. With nine, the wording changes to "each group".
  std::vector<std::vector<int32_t>> ten(10, {7});
  EXPECT_EQ(AugmentedMessage(Cmd359(Violations(ten))),
            "cannot convert There are 10 total groups of conflicts. The first 10 conflicts in each of the first 10 "
            "groups are: [[7], [7], [7], [7], [7], [7], [7], [7], [7], [7]]");
  std::vector<std::vector<int32_t>> nine(9, {7});
  EXPECT_THAT(
      AugmentedMessage(Cmd359(Violations(nine))),
      ::testing::HasSubstr("There are 9 total groups of conflicts. The first 10 conflicts in each group are: ["));

  // The rest of the command error is kept.
  base::Error augmented = drivererror::maybeAugmentErrorWithDocumentConflicts(Cmd359(Violations(nine)));
  const auto* ce = dynamic_cast<const quarn::CommandError*>(augmented.get());
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->Code, 359);
  EXPECT_EQ(ce->Labels, std::vector<std::string>{"L"});
}

TEST(DocumentConflicts, IdsAreLeftOutWhereUserDataMayNotBeLogged) {
  logger::ScopedCanLogUserData deny(false);
  // The count of groups stays in the message because it reveals no ids.
  EXPECT_EQ(AugmentedMessage(Cmd359(Violations({{1, 2}, {3}}))),
            "cannot convert There are 2 total groups of conflicts.");
}

TEST(DocumentConflicts, UndecodableAndUntouchedErrors) {
  logger::ScopedCanLogUserData allow(true);
  // This reply is well-formed, but "violations" holds a string where an array is expected. The
  // test checks just the fixed prefix, since the decoder's own text comes after it.
  bsoncore::Buffer notArray;
  int32_t start = bsoncore::AppendDocumentStart(notArray);
  bsoncore::AppendStringElement(notArray, "violations", "x");
  (void)bsoncore::AppendDocumentEnd(notArray, start);
  EXPECT_THAT(AugmentedMessage(Cmd359(notArray)),
              ::testing::StartsWith("cannot convert The conflicting documents could not be parsed due to an "
                                    "unmarshaling error: "));
  // Three bytes are too few even for the four-byte length that starts a BSON document.
  bsoncore::Buffer garbage = {1, 2, 3};
  EXPECT_THAT(AugmentedMessage(Cmd359(garbage)), ::testing::HasSubstr("could not be parsed"));

  // The error comes back as it was given, although the command error inside it has code 359 and
  // readable conflicts: wrapping is enough to prevent the addition.
  base::Error wrapped = base::Wrap(Cmd359(Violations({{1}})), "outer");
  EXPECT_EQ(drivererror::maybeAugmentErrorWithDocumentConflicts(wrapped), wrapped);
  base::Error other = base::NewError("x");
  EXPECT_EQ(drivererror::maybeAugmentErrorWithDocumentConflicts(other), other);
}

TEST(NewFromDriverCommandError, LabelsAndMessages) {
  auto cmd = [](int32_t code) {
    auto e = std::make_shared<quarn::CommandError>();
    e->Code = code;
    e->Msg = "m";
    return base::Error(e);
  };
  // Timeouts on the driver side and on the server share this text, so the label is what tells them
  // apart.
  const std::string timeoutMsg =
      "timed out after attempting to execute a command on the QuarnDB server; this may be due to server resource "
      "contention or because kelvane lost connection to the server: ";
  const std::string failMsg = "failed to execute a command on the QuarnDB server: ";
  struct Case {
    const char* name;
    base::Error err;
    const char* label;
    std::string text;
  } cases[] = {
      {"driver timeout", base::Wrap(quarn::driver::topology::ErrServerSelectionTimeout(), "select"),
       "driverTimeoutError", timeoutMsg + "select: server selection timeout"},
      {"server timeout", cmd(50), "serverTimeoutError", timeoutMsg + "m"},
      {"server error", base::Wrap(cmd(2), "w"), "serverError", failMsg + "w: m"},
      {"driver error", base::NewError("connection refused"), "driverError", failMsg + "connection refused"},
  };
  for (const Case& c : cases) {
    // The label follows from the cause beneath any wrapping, while the text keeps the wrapping:
    // code 2 wrapped with "w" gives serverError and ends in "w: m".
    LabeledError e = drivererror::NewFromDriverCommandError(c.err);
    EXPECT_EQ(Names(e), std::vector<std::string>{c.label}) << c.name;
    EXPECT_EQ(e.Error(), c.text) << c.name;
    // The original error has to stay in the chain, so that callers can still match on it after
    // labelling.
    EXPECT_TRUE(base::Is(e, c.err)) << c.name;
  }
}

}  // namespace
}  // namespace kelvane::labelederror
