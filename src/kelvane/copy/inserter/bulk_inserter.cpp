/*
 * Builds insert commands for batches of documents, runs them against the destination and decides,
 * for each failure, whether to go on, retry with a smaller command, set documents aside or stop.
 * The bulk call loops over its documents inside a retried step; progress, command size and
 * set-aside _ids live outside that step, so a retry resumes where the last command succeeded.
 * Duplicates are split by index: those on _id are dropped, the others go to the conflict store or
 * end the copy. Conflicts are written only after the retry loop has ended. For a capped
 * collection, the documents behind a duplicate are then inserted one by one, in order.
 */
#include "kelvane/copy/inserter/bulk_inserter.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "kelvane/access/handles/database.h"
#include "kelvane/access/handles/single_result.h"
#include "kelvane/config/versionflags/versionflags.h"
#include "kelvane/core/errors/classify.h"
#include "kelvane/core/errors/error_codes.h"
#include "kelvane/log/invariant/invariant.h"
#include "quarn-driver/bson/marshal.h"
#include "quarn-driver/driver/errors.h"
#include "quarn-driver/quarn/error_mapping.h"
#include "quarn-driver/quarn/errors.h"

namespace kelvane::copy::inserter {

using labelederror::LabeledError;
using quarn::bson::primitive::D;

namespace {

// The bulk insert adds these two codes to its retryer, so that a step that has just lowered its
// command size is run again. The single-document insert leaves them out, having nothing to shrink.
constexpr int kBSONObjectTooLarge = 10334;
constexpr int kUnknownError = 8;

// Missing version flags count as a disabled flag. For a flag named in the negative, as in
// insertCommand, that means the bypass option is sent.
bool globalFlag(const opcontext::C& ctx, versionflags::GlobalVersionFlag f) {
  return ctx.VersionFlags() != nullptr && ctx.VersionFlags()->IsEnabled(f);
}

// For messages only: a document without a readable _id yields a placeholder, so building an error
// text cannot itself fail.
std::string idText(const quarn::bson::Raw& doc) {
  auto id = doc.LookupErr("_id");
  if (!id.ok()) return "<no _id>";
  return id->String();
}

// Sets only logging details, shared by the bulk and the single insert; extra retryable error codes
// are the caller's to add.
retry::Retryer destinationRetryer(const retry::Retryer& base, const state::globalstate::UUIDEntry& entry,
                                  const access::handles::DestinationDatabase& dstDB, std::string_view dupKeyMessage) {
  return base.WithOperationLogLevel(logger::Level::kTrace)
      .WithClientTypeLogField(access::handles::DestinationClientType)
      .WithSourceAndDestinationDatabase(entry.SrcDBName, dstDB.Name())
      .WithDuplicateKeyErrorLogMessage(dupKeyMessage);
}

}  // namespace

namespace {

// The documents' bytes when each one starts where the one before it ends; empty otherwise.
std::span<const uint8_t> contiguousBytes(std::span<const quarn::bson::Raw> docs) {
  if (docs.empty()) return {};
  const uint8_t* const first = docs.front().bytes().data();
  const uint8_t* end = first;
  for (const quarn::bson::Raw& d : docs) {
    // With documents of 100 and 50 bytes, the second must start at first + 100, and the result
    // spans 150 bytes. One gap or a different order gives up the whole span, and the caller falls
    // back to the array form. A single document always passes.
    if (d.bytes().data() != end) return {};
    end += d.bytes().size();
  }
  return {first, static_cast<size_t>(end - first)};
}

}  // namespace

InsertCommand insertCommand(const opcontext::C& ctx, const std::string& collName,
                            std::span<const quarn::bson::Raw> docs, const quarnlib::uuid::UUID& dstUUID,
                            std::optional<bool> ordered) {
  InsertCommand out;
  // The span borrows the documents' memory, so the buffer behind docs must stay alive and
  // unchanged until runInsert has returned.
  out.sequence = contiguousBytes(docs);
  D& cmd = out.cmd;
  cmd.push_back({"insert", collName});
  // Without a sequence, views of the documents' bytes: the encoder appends each one as it is.
  if (out.sequence.empty()) cmd.push_back({"documents", std::vector<quarn::bson::Raw>(docs.begin(), docs.end())});
  cmd.push_back({"collectionUUID", dstUUID});
  cmd.push_back({"bypassDocumentValidation", true});
  if (!globalFlag(ctx, versionflags::GlobalVersionFlag::DoNotBypassEmptyTsReplacement)) {
    cmd.push_back({"bypassEmptyTsReplacement", true});
  }
  // The bulk insert passes isCapped here: true stops the command at the first write error, false
  // lets the server try every document. The single insert passes nothing and leaves the field out.
  if (ordered) cmd.push_back({"ordered", *ordered});
  return out;
}

LabeledError runInsert(const opcontext::C& ctx, const access::handles::DestinationDatabase& dstDB, const InsertCommand& cmd) {
  std::vector<quarn::options::RunCmdOptions> opts;
  // Must mirror the test in insertCommand: a non-empty sequence means the command has no
  // "documents" array, so leaving out this option would send an insert without documents.
  if (!cmd.sequence.empty()) {
    opts.push_back(quarn::options::RunCmdOptions().SetDocumentSequence({"documents", cmd.sequence}));
  }
  LabeledError err = dstDB.RunCommand(ctx, cmd.cmd, opts).Err();
  if (!err) return nullptr;
  // Write errors of an acknowledged insert come back as the command layer's error; as the client API's write
  // exception they answer the duplicate-key and code questions the way every other write does.
  const auto* wce = base::As<quarn::driver::WriteCommandError>(err);
  // Errors of other kinds, such as a lost connection, pass through unchanged, so the retry loop
  // can still classify them.
  if (wce == nullptr) return err;
  return labelederror::NewFromError(base::Error(quarn::convertDriverWriteCommandError(*wce)))
      .WithClientType(access::handles::DestinationClientType)
      .WithDatabase(dstDB.Name());
}

// Collects every server code in err and decides on the whole set: a constraint code alone or
// beside duplicates gives the refusal; duplicates alone, or a constraint code beside any other
// code, give nil. A nil err is accepted, so callers may pass a command's result without testing it
// first.
LabeledError findAndHandleSimpleDocConstraintErr(const opcontext::C& ctx, const std::string& dbName,
                                                 const std::string& collName, const LabeledError& err,
                                                 std::span<const quarn::bson::Raw> cmdDocs) {
  if (!err || !errors::IsServerError(err)) return nullptr;
  errors::ServerErrorCodes found = errors::FindAllServerErrorCodes(err);
  invariant::AssertNoError(&ctx, found.err, "Failed to find server error codes for error.");
  const auto constraint = errors::DocumentConstraintErrorCodes();
  auto isConstraint = [&](int64_t code) {
    return std::find(constraint.begin(), constraint.end(), errors::ErrorCode(code)) != constraint.end();
  };
  bool anyConstraint = false;
  for (int64_t code : found.codes) {
    // Duplicates beside a refusal are still duplicates; any other code is an error of its own, returned as is.
    if (errors::ErrorCodeIs(code, errors::DuplicateKey)) continue;
    if (!isConstraint(code)) return nullptr;
    anyConstraint = true;
  }
  // Duplicates alone are left to the caller's duplicate-key handling.
  if (!anyConstraint) return nullptr;
  // Leaving the refused documents out would lose them without a trace, so the copy stops and names the first one.
  std::string id = "<unknown>";
  if (const auto* ex = base::As<quarn::WriteException>(err)) {
    for (const quarn::WriteError& we : ex->WriteErrors) {
      if (!isConstraint(we.Code)) continue;
      // The index comes from the server's reply, so it is checked against the command before use;
      // out of range, the id stays "<unknown>" and the copy still stops.
      if (we.Index >= 0 && static_cast<size_t>(we.Index) < cmdDocs.size()) {
        id = idText(cmdDocs[static_cast<size_t>(we.Index)]);
      }
      break;
    }
  }
  return labelederror::NewFromErrorWithMsgf(
             err, "the destination refused the document with _id {} of namespace {}.{}; it cannot be copied", id,
             dbName, collName)
      .WithLabels({labelederror::NonTransientError})
      .WithDatabase(dbName)
      .WithCollection(collName);
}

namespace {

// Whether a duplicate-key write error is on the _id index, that is the document itself is already on the
// destination. The server names the index's key pattern; a reply without one names the index in its message.
bool duplicateOfOwnID(const quarn::WriteError& we) {
  const auto raw = we.Raw.View();
  // A key pattern of {_id: 1} is the document's own duplicate; {email: 1} and the compound {_id:
  // 1, email: 1} are not, since another document may hold those values.
  if (auto pattern = raw.LookupErr("keyPattern"); pattern.ok()) {
    auto doc = pattern->DocumentOK();
    // A pattern that cannot be read counts as another index. That is the cautious answer: the
    // document is then recorded or reported instead of being dropped as already present.
    if (!doc) return false;
    auto fields = doc->Elements();
    return fields.ok() && fields->size() == 1 && (*fields)[0].CompareKey("_id");
  }
  return we.Msg.find(" index: _id_ dup key: ") != std::string::npos;
}

}  // namespace

// Scans past duplicates on _id and reports the first one on another index. Nil therefore means
// that every write error, if there are any, concerns a document already on the destination, or
// that err carries no write exception.
LabeledError refuseDuplicatesOfOtherDocuments(const std::string& dbName, const std::string& collName,
                                              const LabeledError& err, std::span<const quarn::bson::Raw> cmdDocs) {
  const auto* ex = base::As<quarn::WriteException>(err);
  if (ex == nullptr) return nullptr;
  for (const quarn::WriteError& we : ex->WriteErrors) {
    if (duplicateOfOwnID(we)) continue;
    std::string id = "<unknown>";
    if (we.Index >= 0 && static_cast<size_t>(we.Index) < cmdDocs.size()) {
      id = idText(cmdDocs[static_cast<size_t>(we.Index)]);
    }
    // A new error rather than a wrapped one: wrapping the write exception would let it pass for an expected
    // duplicate further up.
    return labelederror::Newf(
               "the destination refused the document with _id {} of namespace {}.{} as a duplicate key of another "
               "document on a unique index; it cannot be copied: {}",
               id, dbName, collName, we.Message())
        .WithLabels({labelederror::NonTransientError})
        .WithDatabase(dbName)
        .WithCollection(collName);
  }
  return nullptr;
}

// The first of the pair is what remains to be treated as expected duplicates, the second an error
// that ends the copy; at most one is set. Both nil means every duplicate was moved to keptOut. Of
// three write errors with two on _id, the first carries those two and keptOut grows by one.
std::pair<LabeledError, LabeledError> BulkInserter::setAsideDuplicatesOfOtherDocuments(
    const opcontext::C& ctx, const std::string& dbName, const std::string& collName, const LabeledError& err,
    std::span<const quarn::bson::Raw> cmdDocs, std::vector<quarn::bson::RawValue>& keptOut) const {
  if (!conflicts_) {
    if (LabeledError other = refuseDuplicatesOfOtherDocuments(dbName, collName, err, cmdDocs)) return {nullptr, other};
    return {err, nullptr};
  }
  const auto* ex = base::As<quarn::WriteException>(err);
  if (ex == nullptr) return {err, nullptr};
  std::vector<quarn::WriteError> own;
  for (const quarn::WriteError& we : ex->WriteErrors) {
    if (duplicateOfOwnID(we)) {
      own.push_back(we);
      continue;
    }
    std::optional<quarn::bson::RawValue> id;
    if (we.Index >= 0 && static_cast<size_t>(we.Index) < cmdDocs.size()) {
      if (auto v = cmdDocs[static_cast<size_t>(we.Index)].LookupErr("_id"); v.ok()) {
        // Takes a copy of the value's bytes, because keptOut is read after the command and its
        // retry loop are over.
        id = quarn::bson::RawValue::Owning(v->Type, {v->Value.begin(), v->Value.end()});
      }
    }
    // A document that cannot be named cannot be recorded either.
    if (!id) return {nullptr, refuseDuplicatesOfOtherDocuments(dbName, collName, err, cmdDocs)};
    // The other document may give the value up later (the source's events replayed after the copy): the
    // conflict's resolution then copies this one from the source, and the commit fails while it stands.
    ctx.Logger()
        .Info()
        .Str("clientType", "destination")
        .Str("database", dbName)
        .Str("collection", collName)
        .Msgf(
            "The destination refused the document with _id {} as a duplicate key of another document on a unique "
            "index ({}). It is recorded as a document conflict and copied from the source once the conflict "
            "clears.",
            id->String(), we.Message());
    keptOut.push_back(std::move(*id));
  }
  if (own.empty()) return {nullptr, nullptr};
  // Copies the exception and replaces only its list of write errors; the caller's err stays as it
  // was, which the capped path relies on for the index of the failed document.
  auto kept = std::make_shared<quarn::WriteException>(*ex);
  kept->WriteErrors = std::move(own);
  return {labelederror::NewFromError(base::Error(std::move(kept))), nullptr};
}

// Needs a conflict store whenever keptOut is not empty. This holds because
// setAsideDuplicatesOfOtherDocuments returns before adding anything when there is none. The first
// failure ends the loop: earlier _ids are recorded by then, later ones are not.
LabeledError BulkInserter::recordKeptOut(const opcontext::C& ctx, const state::globalstate::UUIDEntry& entry,
                                         const std::vector<quarn::bson::RawValue>& keptOut) const {
  for (const quarn::bson::RawValue& id : keptOut) {
    const state::replay_stores::DocConflictKey key =
        state::replay_stores::NewDocConflictKey(entry.SrcDBName, entry.SrcCollName, id);
    // The store takes the document key as a document of its own, so the bare _id value is wrapped
    // as {_id: value} first.
    auto docKeyBytes = quarn::bson::Marshal(D{{"_id", id}});
    if (!docKeyBytes.ok()) return labelederror::NewFromError(docKeyBytes.error());
    const quarn::bson::Raw docKey(std::move(docKeyBytes).value());
    if (LabeledError err = conflicts_->IncrementConflictCounter(ctx, key, docKey)) {
      return labelederror::Wrapf(err, "failed to add doc {} with docKey {} to conflict collection", key.String(),
                                 docKey.String());
    }
  }
  return nullptr;
}

// The error made by refuseDuplicatesOfOtherDocuments carries no write exception and so never
// passes here, which keeps it from being dropped as an expected duplicate.
bool isDuplicateOfOwnIDs(const LabeledError& err) {
  if (!err || !errors::IsSimpleDuplicateKeyError(err)) return false;
  const auto* ex = base::As<quarn::WriteException>(err);
  return ex != nullptr && std::all_of(ex->WriteErrors.begin(), ex->WriteErrors.end(), duplicateOfOwnID);
}

// With nothing accumulated yet, the new error is returned as it is. Otherwise a copy of the
// accumulated exception is extended. Each write error keeps the index it had in its own command,
// so indexes in a joined error do not point into the full document list.
LabeledError appendDuplicateKeyErrors(const opcontext::C& ctx, const LabeledError& accumulatedDupKeyErrs,
                                      const LabeledError& newDupKeyErrs) {
  const auto* next = base::As<quarn::WriteException>(newDupKeyErrs);
  invariant::Assert(&ctx, next != nullptr, "new duplicate key error ({}) must be a {}, not a {}",
                    newDupKeyErrs.Error(), "quarn.WriteException", base::Error(newDupKeyErrs).TypeName());
  if (!accumulatedDupKeyErrs) return newDupKeyErrs;
  const auto* acc = base::As<quarn::WriteException>(accumulatedDupKeyErrs);
  invariant::Assert(&ctx, acc != nullptr, "accumulated duplicate key error ({}) must be a {}, not a {}",
                    accumulatedDupKeyErrs.Error(), "quarn.WriteException",
                    base::Error(accumulatedDupKeyErrs).TypeName());
  auto joined = std::make_shared<quarn::WriteException>(*acc);
  joined->WriteErrors.insert(joined->WriteErrors.end(), next->WriteErrors.begin(), next->WriteErrors.end());
  return labelederror::NewFromError(base::Error(std::move(joined)));
}

// Sends docs in commands of at most numDocsPerCmd, starting with all of them in one. Expected
// duplicates are gathered and dropped at the end; for a capped collection the first duplicate ends
// the batching and the remainder goes through InsertOneForCappedColl.
LabeledError BulkInserter::RunInsertManyWithCollectionUUID(const opcontext::C& ctx,
                                                           std::span<const quarn::bson::Raw> docs,
                                                           const access::handles::DestinationDatabase& dstDB,
                                                           const quarnlib::uuid::UUID& srcUUID, bool isCapped) const {
  std::shared_ptr<const state::globalstate::UUIDEntry> entry = uuidMap_->GetCachedEntry(ctx, srcUUID);
  invariant::Assert(&ctx, entry != nullptr, "no UUID entry for source collection {} in the bulk inserter",
                    srcUUID.String());
  const quarnlib::uuid::UUID cachedDstUUID = entry->DstUUID;
  const std::string cachedDstCollName = entry->DstCollName;

  // These variables are captured by reference and outlive each attempt. Were they set inside the
  // step, a retry would start at document 0 again and forget the reduced command size.
  size_t numDocsInserted = 0;
  size_t numDocsPerCmd = docs.size();
  LabeledError nonCappedAccumulatedDupKeyErrs;
  LabeledError cappedDupKeyErr;
  size_t cappedFailedCmdStart = 0;
  std::vector<quarn::bson::RawValue> keptOut;

  const retry::Retryer r = destinationRetryer(retryer_, *entry, dstDB, "bulk insertion")
                               .WithErrorCodes({errors::ErrorCode(kBSONObjectTooLarge), errors::ErrorCode(kUnknownError)});
  const opcontext::C timed = ctx.WithTimedOp(opcontext::CollectionCopyDestinationWriteOperation);
  auto [name, err] = r.RunForUUIDAndTransientErrors(
      timed, fmt::format("Flushing documents from [{}:{}) in batches of {}.", 0, docs.size(), docs.size()),
      cachedDstCollName, [&](const opcontext::C& actx, retry::State&, const std::string& collName) -> LabeledError {
        while (numDocsInserted < docs.size()) {
          // The last command may be shorter: with 6000 documents and 2500 per command, the ranges
          // are [0, 2500), [2500, 5000) and [5000, 6000).
          const size_t endIndex = std::min(docs.size(), numDocsInserted + numDocsPerCmd);
          const auto cmdDocs = docs.subspan(numDocsInserted, endIndex - numDocsInserted);
          LabeledError ierr = runInsert(actx, dstDB, insertCommand(actx, collName, cmdDocs, cachedDstUUID, isCapped));
          if (!ierr) {
            numDocsInserted = endIndex;
            continue;
          }
          // Tested before the size and constraint checks, since a command that failed only on
          // duplicates counts as done and must not be sent again.
          if (errors::IsSimpleDuplicateKeyError(ierr)) {
            // Only a document already there may be left out; one whose value another document holds on a
            // unique index is recorded as a conflict, or ends the copy.
            auto [own, oerr] = setAsideDuplicatesOfOtherDocuments(actx, dstDB.Name(), collName, ierr, cmdDocs, keptOut);
            if (oerr) return oerr;
            if (isCapped) {
              // The ordered command stopped at its one write error; the documents after it go one at a time.
              cappedDupKeyErr = ierr;
              cappedFailedCmdStart = numDocsInserted;
              return ierr;
            }
            // Nil when all of the command's duplicates were set aside; appendDuplicateKeyErrors
            // would assert on it.
            if (own)
              nonCappedAccumulatedDupKeyErrs = appendDuplicateKeyErrors(actx, nonCappedAccumulatedDupKeyErrs, own);
            // The command was unordered, so the server tried the documents after each duplicate
            // too, and the whole range is finished.
            numDocsInserted = endIndex;
            continue;
          }
          if (!errors::IsPossiblyRelatedToBSONSizeLimit(ierr)) {
            if (LabeledError refused =
                    findAndHandleSimpleDocConstraintErr(actx, dstDB.Name(), collName, ierr, cmdDocs)) {
              return refused;
            }
            // Progress and command size are unchanged, so a retry repeats this same command.
            // Documents it had already written then come back as duplicates on _id, which are
            // accepted.
            return ierr;
          }
          // From 10000 the size goes to 5000, then 2500; the next halving gives 1250, which is
          // below the minimum and is raised to 2500 again.
          numDocsPerCmd /= 2;
          if (numDocsPerCmd >= kMinNumDocsPerCmd) {
            actx.Logger().Info().Err(ierr).Msgf(
                "The max number of documents in each insertion will be reduced to {} in the next attempt.",
                numDocsPerCmd);
          } else {
            numDocsPerCmd = kMinNumDocsPerCmd;
            actx.Logger().Info().Err(ierr).Msgf(
                "The max number of documents in each insertion is at its minimum of {} for the next attempt.",
                kMinNumDocsPerCmd);
          }
          // Returning the error hands control to the retry loop, whose next attempt starts at the
          // same document with the new size.
          return ierr;
        }
        // The gathered duplicates leave the loop as an error and are turned into success after it.
        return nonCappedAccumulatedDupKeyErrs;
      });
  // Stores the name the retry loop ended with, so later calls start from it, among them the single
  // inserts below, which read the cache again.
  if (!name.empty() && name != cachedDstCollName) uuidMap_->UpdateCachedDstCollName(ctx, srcUUID, name);
  // Whatever the loop ended with, what it kept out is recorded: nothing refused is left unaccounted for.
  if (LabeledError rerr = recordKeptOut(ctx, *entry, keptOut)) return rerr;

  if (cappedDupKeyErr) {
    const auto* ex = base::As<quarn::WriteException>(cappedDupKeyErr);
    if (ex != nullptr && !ex->WriteErrors.empty()) {
      // The write error's index counts from the start of its command. If the command began at
      // document 3000 and failed at index 10, document 3010 is the duplicate and the single
      // inserts start at 3011.
      const size_t from = cappedFailedCmdStart + static_cast<size_t>(ex->WriteErrors.front().Index) + 1;
      for (size_t i = from; i < docs.size(); ++i) {
        // One at a time and in order, since a capped collection keeps insertion order. Duplicates
        // met here are handled inside the call, so an error returned is a real failure and ends
        // the copy.
        if (LabeledError oneErr = InsertOneForCappedColl(ctx, docs[i], dstDB, srcUUID)) {
          return labelederror::Wrap(oneErr,
                                    "failed to insert single document for capped collection during bulk insertion "
                                    "fallback");
        }
      }
      return nullptr;
    }
  }
  // Only now are the duplicates gathered in the loop dropped; an error of any other kind is
  // returned.
  if (isDuplicateOfOwnIDs(err)) return nullptr;
  return err;
}

// Works like one round of the bulk insert, without batching or size reduction. Returns nil when
// the document was inserted, was already there by its _id, or was recorded as a conflict.
LabeledError BulkInserter::InsertOneForCappedColl(const opcontext::C& ctx, const quarn::bson::Raw& doc,
                                                  const access::handles::DestinationDatabase& dstDB,
                                                  const quarnlib::uuid::UUID& srcUUID) const {
  std::shared_ptr<const state::globalstate::UUIDEntry> entry = uuidMap_->GetCachedEntry(ctx, srcUUID);
  invariant::Assert(&ctx, entry != nullptr, "no UUID entry for source collection {} in the bulk inserter",
                    srcUUID.String());
  const quarnlib::uuid::UUID cachedDstUUID = entry->DstUUID;
  const std::string cachedDstCollName = entry->DstCollName;
  const retry::Retryer r = destinationRetryer(retryer_, *entry, dstDB, "capped collection insertion");
  std::vector<quarn::bson::RawValue> keptOut;
  auto [name, err] = r.RunForUUIDAndTransientErrors(
      ctx, "Inserting one document for a capped collection.", cachedDstCollName,
      [&](const opcontext::C& actx, retry::State&, const std::string& collName) -> LabeledError {
        const std::span<const quarn::bson::Raw> one(&doc, 1);
        LabeledError ierr = runInsert(actx, dstDB, insertCommand(actx, collName, one, cachedDstUUID, std::nullopt));
        // Runs on success too, where the nil error gives nil. A refusal by a document constraint
        // is returned here as an error that names the document.
        if (LabeledError refused = findAndHandleSimpleDocConstraintErr(actx, dstDB.Name(), collName, ierr, one)) {
          return refused;
        }
        if (errors::IsSimpleDuplicateKeyError(ierr)) {
          // A retry of the step follows only an error of another kind: the document is kept out once.
          keptOut.clear();
          auto [own, oerr] = setAsideDuplicatesOfOtherDocuments(actx, dstDB.Name(), collName, ierr, one, keptOut);
          // Nil when the duplicate was set aside, which ends the retry loop as a success; a
          // duplicate on _id is returned and dropped below.
          return oerr ? oerr : own;
        }
        return ierr;
      });
  if (!name.empty() && name != cachedDstCollName) uuidMap_->UpdateCachedDstCollName(ctx, srcUUID, name);
  // Comes before the result is judged: a failure to record the conflict must be returned, or the
  // document would be missing with nothing to show for it.
  if (LabeledError rerr = recordKeptOut(ctx, *entry, keptOut)) return rerr;
  if (isDuplicateOfOwnIDs(err)) return nullptr;
  return err;
}

}  // namespace kelvane::copy::inserter
