/*
 * Runs database operations through the driver and prepares raw commands before they are sent. A
 * raw command passes through runCommandOnSide, which first removes fields the server lacks, then
 * lets MaybeAddConcernAndReadPref add the read or write concern and the read preference that fit
 * the command's name, and only then calls the driver. Driver errors come back labelled with side,
 * database and operation. Apart from raw commands, the operations forward their arguments
 * unchanged, and the typed database handles pass their own client on to the collections they open.
 */
#include "kelvane/access/handles/database.h"

#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "kelvane/access/handles/collection.h"
#include "kelvane/access/handles/single_result.h"
#include "kelvane/log/invariant/invariant.h"
#include "kelvane/runtime/flagvalues/flagvalues.h"
#include "quarn-driver/quarn/session.h"

namespace kelvane::access::handles {

using labelederror::LabeledError;
using quarn::bson::primitive::Any;
using quarn::bson::primitive::D;
using versionflags::PerClientVersionFlag;

// The switch has no default, so a compiler can warn when a new enumerator is left out; the last
// return covers values outside the enumeration.
std::string_view String(concernType t) {
  switch (t) {
    case concernType::read:
      return "read";
    case concernType::write:
      return "write";
    case concernType::no:
      return "no";
  }
  return "unknown";
}

namespace {

// The concern each command the sync sends gets by its name (compared exactly).
const std::unordered_map<std::string_view, concernType>& commandToConcernMap() {
  // Built once, on first use, and deliberately never freed, so lookups still work while other
  // statics are being destroyed. The keys are views of string literals, which live as long as the
  // program. Because matching is exact, "createindexes" would not be found.
  static const auto* const m = new std::unordered_map<std::string_view, concernType>{
      {"aggregate", concernType::read},
      {"find", concernType::read},
      {"listCollections", concernType::read},

      {"appendOplogNote", concernType::write},
      {"collMod", concernType::write},
      {"create", concernType::write},
      {"createIndexes", concernType::write},
      {"delete", concernType::write},
      {"drop", concernType::write},
      {"dropIndexes", concernType::write},
      {"enableSharding", concernType::write},
      {"insert", concernType::write},
      {"moveChunk", concernType::write},
      {"renameCollection", concernType::write},
      {"shardCollection", concernType::write},
      {"update", concernType::write},
      {"convertToCapped", concernType::write},
      {"createRole", concernType::write},
      {"createUser", concernType::write},
      {"dropRole", concernType::write},
      {"dropUser", concernType::write},
      {"grantRolesToUser", concernType::write},
      {"movePrimary", concernType::write},
      {"revokeRolesFromUser", concernType::write},
      {"updateUser", concernType::write},

      {"addShard", concernType::no},
      {"addShardToZone", concernType::no},
      {"balancerStatus", concernType::no},
      {"buildInfo", concernType::no},
      {"collStats", concernType::no},
      {"connectionStatus", concernType::no},
      {"flushRouterConfig", concernType::no},
      {"getDefaultRWConcern", concernType::no},
      {"getReplSetStatus", concernType::no},
      {"getShardMap", concernType::no},
      {"hello", concernType::no},
      {"listDatabases", concernType::no},
      {"listShards", concernType::no},
      {"mapReduce", concernType::no},
      {"removeShardFromZone", concernType::no},
      {"setUserWriteBlockMode", concernType::no},
      {"split", concernType::no},
      {"updateZoneKeyRange", concernType::no},
      {"hostInfo", concernType::no},
      {"serverStatus", concernType::no},
      {"replSetGetConfig", concernType::no},
      {"replSetGetStatus", concernType::no},
      {"balancerStart", concernType::no},
      {"balancerStop", concernType::no},
      {"replSetResizeOplog", concernType::no},
      {"rolesInfo", concernType::no},
      {"usersInfo", concernType::no},
      {"fsync", concernType::no},
      {"fsyncUnlock", concernType::no},
      {"explain", concernType::no},
      {"configureFailPoint", concernType::no},
  };
  // A command with no row fails the assertion in MaybeAddConcernAndReadPref when it is sent
  // outside a session without a concern of its own, so a new command needs a row here, even if
  // that row is concernType::no.
  return *m;
}

// The parameters a server may lack, with the flag that says it does.
constexpr std::pair<std::string_view, PerClientVersionFlag> kUnsupportedParameterToVersionFlag[] = {
    {"collectionUUID", PerClientVersionFlag::CollUUIDParameterNotSupported},
    {"commitQuorum", PerClientVersionFlag::CommitQuorumParameterNotSupported},
};

// Keeps two cases apart: an empty result means the command is unknown, while concernType::no means
// it is known and takes no concern.
std::optional<concernType> concernOf(std::string_view commandName) {
  const auto& m = commandToConcernMap();
  auto it = m.find(commandName);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

// The command without the fields whose keys `drop` names; an "explain" field's document is processed the same
// way and kept.
template <typename Drop>
D withoutFields(const D& command, const Drop& drop) {
  // Rebuilds the document in its old order. The order matters because the first key is the
  // command's name, which MaybeAddConcernAndReadPref reads later.
  D out;
  out.reserve(command.size());
  for (const auto& e : command) {
    if (e.Key == "explain") {
      // With "collectionUUID" dropped, {explain: {aggregate: "c", collectionUUID: u}} becomes
      // {explain: {aggregate: "c"}}. An "explain" value that is not a document goes on to the
      // ordinary test below. Other nested documents are not entered, so a field of the same name
      // deeper down stays.
      if (const D* inner = e.Value.Get<D>()) {
        out.push_back({e.Key, withoutFields(*inner, drop)});
        continue;
      }
    }
    if (drop(e.Key)) continue;
    out.push_back(e);
  }
  return out;
}

}  // namespace

// Each parameter depends on its own flag. With only CommitQuorumParameterNotSupported set,
// {createIndexes: "c", commitQuorum: 1, collectionUUID: u} loses "commitQuorum" and keeps
// "collectionUUID".
D maybeModifyCommandForOlderVersions(const versionflags::PerClientVersionFlags& flags, const D& command) {
  bool any = false;
  for (const auto& [param, flag] : kUnsupportedParameterToVersionFlag) any = any || flags.IsEnabled(flag);
  // With no flag set there is nothing to remove, so the command is returned as it is and not
  // rebuilt.
  if (!any) return command;
  return withoutFields(command, [&flags](const std::string& key) {
    for (const auto& [param, flag] : kUnsupportedParameterToVersionFlag) {
      // Both tests are needed: the key alone would also remove the parameter for servers that
      // support it.
      if (key == param && flags.IsEnabled(flag)) return true;
    }
    return false;
  });
}

// The narrower form: it looks at one flag and leaves "commitQuorum" alone even if the server lacks
// it.
D omitCollUUIDParamForPre60Sources(const versionflags::PerClientVersionFlags& flags, const D& command) {
  if (!flags.IsEnabled(PerClientVersionFlag::CollUUIDParameterNotSupported)) return command;
  return withoutFields(command, [](const std::string& key) { return key == "collectionUUID"; });
}

namespace {

// Writes out a concern as a command field. W "majority" with journalling and a timeout of 1500 ms
// gives {w: "majority", j: true, wtimeout: 1500}. A null concern gives an empty "w" and j false;
// both fields are present in every case.
D writeConcernDocument(const quarn::writeconcern::WriteConcern* wc) {
  Any w;
  bool j = false;
  int64_t wtimeoutMS = 0;
  if (wc != nullptr) {
    // W holds one of several types, and a number must stay a number and a name a string. If it
    // holds neither, "w" keeps its empty value.
    if (const auto* n = std::get_if<int64_t>(&wc->W)) {
      w = *n;
    } else if (const auto* s = std::get_if<std::string>(&wc->W)) {
      w = *s;
    }
    j = wc->GetJ();
    // The cast drops fractions of a millisecond, so a timeout below 1 ms becomes 0 and is then
    // left out below.
    wtimeoutMS = std::chrono::duration_cast<std::chrono::milliseconds>(wc->GetWTimeout()).count();
  }
  D doc{{"w", w}, {"j", j}};
  if (wtimeoutMS != 0) doc.push_back({"wtimeout", wtimeoutMS});
  return doc;
}

}  // namespace

// Works on a copy, so the command that is sent keeps its password. The user commands are
// recognised by their first key, and only top-level "pwd" fields are replaced; the key stays, so a
// reader can see that one was given.
D withoutCredentials(const D& command) {
  if (command.empty() || (command.front().Key != "createUser" && command.front().Key != "updateUser")) return command;
  D out = command;
  for (auto& e : out) {
    if (e.Key == "pwd") e.Value = "<REDACTED>";
  }
  return out;
}

std::pair<D, std::vector<quarn::options::RunCmdOptions>> MaybeAddConcernAndReadPref(
    const opcontext::C& ctx, const quarn::Database& db, const D& command,
    const std::vector<quarn::options::RunCmdOptions>& opts) {
  // Every caller names its command; an empty one finds no row and so cannot run without a concern.
  const std::string name = command.empty() ? std::string() : command.front().Key;
  // Looked up before the session test because the read preference below needs it in every case.
  std::optional<concernType> kind = concernOf(name);
  D out = command;

  // Inside a session no concern is added, whatever the command, and an unknown name is let through
  // as well.
  bool inSession = quarn::SessionFromContext(ctx.Context()) != nullptr;
  bool hasConcern = false;
  // Either field counts, whichever kind the command would have been given, so a caller who sets a
  // concern takes over the choice entirely.
  for (const auto& e : command) hasConcern = hasConcern || e.Key == "readConcern" || e.Key == "writeConcern";
  if (!inSession && !hasConcern) {
    // Must come before the switch, which reads the value out of the optional.
    invariant::Assert(&ctx, kind.has_value(), "did not find the '{}' command in the commandToConcernMap", name);
    switch (*kind) {
      case concernType::read: {
        // With level "majority" on the database handle, {find: "c"} becomes {find: "c",
        // readConcern: {level: "majority"}}. The handle must carry a level, since no default is
        // filled in here.
        const auto& rc = db.ReadConcern();
        invariant::Assert(&ctx, rc != nullptr && !rc->Level.empty(),
                          "database handle must have a non-empty read concern");
        out.push_back({"readConcern", D{{"level", rc->Level}}});
        break;
      }
      case concernType::write:
        // Appended at the end, so the command's name stays the first key. A handle without a write
        // concern is accepted, unlike a missing read concern above.
        out.push_back({"writeConcern", writeConcernDocument(db.WriteConcern().get())});
        break;
      case concernType::no:
        break;
    }
  }

  std::vector<quarn::options::RunCmdOptions> outOpts = opts;
  // Separate from the concern: a read gets the handle's read preference inside a session too, and
  // also when it brought its own concern. Writes, commands marked no and unknown ones get none.
  if (kind == concernType::read) {
    bool given = false;
    // One entry with a preference anywhere in the list is enough to keep the handle's from being
    // added.
    for (const auto& o : opts) given = given || o.ReadPreference != nullptr;
    if (!given) outOpts.push_back(quarn::options::RunCmdOptions().SetReadPreference(db.ReadPreference()));
  }
  return {std::move(out), std::move(outOpts)};
}

// Gives nil for no error, so operations that return only a status can pass its error straight in.
// The collection form builds on this one.
LabeledError newLabeledErrorForDatabase(const base::Error& err, const UnsafeDatabase& db, std::string_view label) {
  if (!err) return nullptr;
  return newLabeledErrorForClient(err, db.UnsafeClient(), label).WithDatabase(db.Name());
}

// ---- Operations ---------------------------------------------------------------------------------------------

std::pair<std::unique_ptr<quarn::Cursor>, LabeledError> UnsafeDatabase::Aggregate(
    const opcontext::C& ctx, quarn::Encodable pipeline,
    const std::vector<quarn::options::AggregateOptions>& opts) const {
  auto r = db_.Aggregate(ctx.Context(), pipeline, opts);
  // The label covers a failure to open the cursor; errors met while reading it come from the
  // driver.
  if (!r.ok()) return {nullptr, newLabeledErrorForDatabase(r.error(), *this, "Aggregate")};
  return {std::move(r).value(), nullptr};
}

LabeledError UnsafeDatabase::CreateCollection(const opcontext::C& ctx, const std::string& name,
                                              const std::vector<quarn::options::CreateCollectionOptions>& opts) const {
  base::Status st = db_.CreateCollection(ctx.Context(), name, opts);
  if (!st.ok()) return newLabeledErrorForDatabase(st.error(), *this, "CreateCollection");
  if (client_.isSource()) invariant::Assert(&ctx, !autoShard_, "auto-sharding should never happen in production");
  return nullptr;
}

LabeledError UnsafeDatabase::CreateView(const opcontext::C& ctx, const std::string& viewName, const std::string& viewOn,
                                        quarn::Encodable pipeline,
                                        const std::vector<quarn::options::CreateViewOptions>& opts) const {
  // A successful status has no error, which turns into nil here, so no separate test is needed.
  // Drop works the same way.
  return newLabeledErrorForDatabase(db_.CreateView(ctx.Context(), viewName, viewOn, pipeline, opts).error(), *this,
                                    "CreateView");
}

LabeledError UnsafeDatabase::Drop(const opcontext::C& ctx) const {
  return newLabeledErrorForDatabase(db_.Drop(ctx.Context()).error(), *this, "Drop");
}

std::pair<std::vector<std::string>, LabeledError> UnsafeDatabase::ListCollectionNames(
    const opcontext::C& ctx, quarn::Encodable filter,
    const std::vector<quarn::options::ListCollectionsOptions>& opts) const {
  auto r = db_.ListCollectionNames(ctx.Context(), filter, opts);
  // An empty list comes back both on failure and for a database without collections; only the
  // error tells them apart.
  if (!r.ok()) return {{}, newLabeledErrorForDatabase(r.error(), *this, "ListCollectionNames")};
  return {std::move(r).value(), nullptr};
}

std::pair<std::vector<quarn::CollectionSpecification>, LabeledError> UnsafeDatabase::ListCollectionSpecifications(
    const opcontext::C& ctx, quarn::Encodable filter,
    const std::vector<quarn::options::ListCollectionsOptions>& opts) const {
  auto r = db_.ListCollectionSpecifications(ctx.Context(), filter, opts);
  if (!r.ok()) return {{}, newLabeledErrorForDatabase(r.error(), *this, "ListCollectionSpecifications")};
  return {std::move(r).value(), nullptr};
}

std::pair<std::unique_ptr<quarn::Cursor>, LabeledError> UnsafeDatabase::ListCollections(
    const opcontext::C& ctx, quarn::Encodable filter,
    const std::vector<quarn::options::ListCollectionsOptions>& opts) const {
  auto r = db_.ListCollections(ctx.Context(), filter, opts);
  // Returns a null cursor on failure, so the error must be checked before the cursor is used.
  if (!r.ok()) return {nullptr, newLabeledErrorForDatabase(r.error(), *this, "ListCollections")};
  return {std::move(r).value(), nullptr};
}

// One body serves both ways of running a command, so their preparation cannot drift apart. The
// choice is made at compile time because the two return different types, and the deduced return
// type requires this definition to stand above the two callers.
template <bool cursor>
auto UnsafeDatabase::runCommandOnSide(const opcontext::C& ctx, const D& command,
                                      const std::vector<quarn::options::RunCmdOptions>& opts) const {
  std::optional<opcontext::OperationTimer> timer;
  // Commands are measured on both sides, unlike collection operations, and the time includes
  // preparing the command.
  if (ctx.HasTimedOp()) timer.emplace(ctx);
  // Taken from the flags in the operation context, not from the client handle; a context without
  // hidden flags counts as false.
  const bool pre60GA = ctx.HiddenFlags() != nullptr && ctx.HiddenFlags()->Pre60GA;
  // With pre60GA only the source loses "collectionUUID"; otherwise both sides lose what their server lacks.
  D given = client_.isSource() && pre60GA ? omitCollUUIDParamForPre60Sources(client_.VersionFlags(), command) : command;
  // The trimming is never doubled: with pre60GA set this step is skipped, so a source lacking both
  // parameters would lose "collectionUUID" but still send "commitQuorum".
  D toSend = pre60GA ? given : maybeModifyCommandForOlderVersions(client_.VersionFlags(), given);
  // Runs after the trimming and on its result. The removed parameters are never the first key, so
  // the command's name is still found.
  auto [cmd, sendOpts] = MaybeAddConcernAndReadPref(ctx, db_, toSend, opts);
  if constexpr (cursor) {
    auto r = db_.RunCommandCursor(ctx.Context(), cmd, sendOpts);
    // Starts as a null cursor and no error, and exactly one of the two is then filled in.
    std::pair<std::unique_ptr<quarn::Cursor>, LabeledError> out;
    if (r.ok()) {
      out.first = std::move(r).value();
    } else {
      out.second = newLabeledErrorForDatabase(r.error(), *this, "RunCommandCursor");
    }
    // Reached on success and failure alike, so failed commands are measured too.
    if (timer) timer->Stop(ctx);
    return out;
  } else {
    // The command handed over with the result is the caller's form, before the version trimming of
    // the other branch and without the added concerns, and with its password replaced. What is
    // sent is cmd.
    SingleResultWithLabeledError out = newSingleResultForDatabase(db_.RunCommand(ctx.Context(), cmd, sendOpts), *this,
                                                                  "RunCommand", withoutCredentials(given));
    if (timer) timer->Stop(ctx);
    return out;
  }
}

SingleResultWithLabeledError UnsafeDatabase::RunCommand(const opcontext::C& ctx, const D& command,
                                                        const std::vector<quarn::options::RunCmdOptions>& opts) const {
  return runCommandOnSide<false>(ctx, command, opts);
}

std::pair<std::unique_ptr<quarn::Cursor>, LabeledError> UnsafeDatabase::RunCommandCursor(
    const opcontext::C& ctx, const D& command, const std::vector<quarn::options::RunCmdOptions>& opts) const {
  return runCommandOnSide<true>(ctx, command, opts);
}

// Passes the client on, so the collection labels its errors and picks its timing by the same side
// as this database.
access::handles::UnsafeCollection UnsafeDatabase::UnsafeCollection(
    std::string name, const std::vector<quarn::options::CollectionOptions>& opts) const {
  return access::handles::UnsafeCollection(db_.Collection(std::move(name), opts), client_);
}

std::pair<std::unique_ptr<quarn::ChangeStream>, LabeledError> UnsafeDatabase::Watch(
    const opcontext::C& ctx, quarn::Encodable pipeline,
    const std::vector<quarn::options::ChangeStreamOptions>& opts) const {
  // Watches through the driver's database handle; opening the stream is neither measured nor
  // altered.
  auto r = db_.Watch(ctx.Context(), pipeline, opts);
  if (!r.ok()) return {nullptr, newLabeledErrorForDatabase(r.error(), *this, "Watch")};
  return {std::move(r).value(), nullptr};
}

SourceCollection SourceDatabase::Collection(std::string name,
                                            const std::vector<quarn::options::CollectionOptions>& opts) const {
  // Client() is the typed handle, which the collection's constructor demands, so a source database
  // can open only source collections.
  return SourceCollection(Database().Collection(std::move(name), opts), Client());
}

DestinationCollection DestinationDatabase::Collection(
    std::string name, const std::vector<quarn::options::CollectionOptions>& opts) const {
  // The collection options go to the driver unchanged; nothing is sent through this layer's
  // command preparation when a handle is opened.
  return DestinationCollection(Database().Collection(std::move(name), opts), Client());
}

}  // namespace kelvane::access::handles
