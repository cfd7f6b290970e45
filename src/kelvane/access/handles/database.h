#pragma once
// Database handles: one database of one cluster bound to the client handle of its side. Besides the usual
// database operations they run the sync's arbitrary server commands (RunCommand, RunCommandCursor), which are
// first rewritten for the server they go to: parameters the server's version lacks are removed, then the
// command gets the read or write concern a fixed table assigns to its name (and a read command the handle's
// read preference), unless it runs in a session or brings a concern of its own. A command the table does not
// know, sent outside a session without a concern, ends the process rather than run with the server's defaults.
//
// Immutable values; thread-safe to share.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvane/access/handles/client.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarn-driver/quarn/cursor.h"
#include "quarn-driver/quarn/database.h"

namespace kelvane::access::handles {

class UnsafeCollection;
class SourceCollection;
class DestinationCollection;
class SingleResultWithLabeledError;

// The concern a command gets by its name.
enum class concernType { read, write, no };
std::string_view String(concernType t);

// The side-neutral database handle; SourceDatabase and DestinationDatabase derive from it.
class UnsafeDatabase {
 public:
  std::pair<std::unique_ptr<quarn::Cursor>, labelederror::LabeledError> Aggregate(
      const opcontext::C& ctx, quarn::Encodable pipeline,
      const std::vector<quarn::options::AggregateOptions>& opts = {}) const;
  // On the source, a success is followed by the check that the handle does not auto-shard.
  labelederror::LabeledError CreateCollection(
      const opcontext::C& ctx, const std::string& name,
      const std::vector<quarn::options::CreateCollectionOptions>& opts = {}) const;
  labelederror::LabeledError CreateView(const opcontext::C& ctx, const std::string& viewName, const std::string& viewOn,
                                        quarn::Encodable pipeline,
                                        const std::vector<quarn::options::CreateViewOptions>& opts = {}) const;
  labelederror::LabeledError Drop(const opcontext::C& ctx) const;
  std::pair<std::vector<std::string>, labelederror::LabeledError> ListCollectionNames(
      const opcontext::C& ctx, quarn::Encodable filter,
      const std::vector<quarn::options::ListCollectionsOptions>& opts = {}) const;
  std::pair<std::vector<quarn::CollectionSpecification>, labelederror::LabeledError> ListCollectionSpecifications(
      const opcontext::C& ctx, quarn::Encodable filter,
      const std::vector<quarn::options::ListCollectionsOptions>& opts = {}) const;
  std::pair<std::unique_ptr<quarn::Cursor>, labelederror::LabeledError> ListCollections(
      const opcontext::C& ctx, quarn::Encodable filter,
      const std::vector<quarn::options::ListCollectionsOptions>& opts = {}) const;
  const std::string& Name() const { return db_.Name(); }
  const std::shared_ptr<const quarn::readconcern::ReadConcern>& ReadConcern() const { return db_.ReadConcern(); }
  const std::shared_ptr<const quarn::readpref::ReadPref>& ReadPreference() const { return db_.ReadPreference(); }
  // The command's errors come only through the result's Err, Decode and Raw, carrying the command as given.
  SingleResultWithLabeledError RunCommand(const opcontext::C& ctx, const quarn::bson::primitive::D& command,
                                          const std::vector<quarn::options::RunCmdOptions>& opts = {}) const;
  std::pair<std::unique_ptr<quarn::Cursor>, labelederror::LabeledError> RunCommandCursor(
      const opcontext::C& ctx, const quarn::bson::primitive::D& command,
      const std::vector<quarn::options::RunCmdOptions>& opts = {}) const;
  const access::handles::UnsafeClient& UnsafeClient() const { return client_; }
  access::handles::UnsafeCollection UnsafeCollection(std::string name,
                                             const std::vector<quarn::options::CollectionOptions>& opts = {}) const;
  bool VersionFlagIsEnabled(versionflags::PerClientVersionFlag flag) const {
    return client_.VersionFlagIsEnabled(flag);
  }
  std::pair<std::unique_ptr<quarn::ChangeStream>, labelederror::LabeledError> Watch(
      const opcontext::C& ctx, quarn::Encodable pipeline,
      const std::vector<quarn::options::ChangeStreamOptions>& opts = {}) const;
  const std::shared_ptr<const quarn::writeconcern::WriteConcern>& WriteConcern() const { return db_.WriteConcern(); }

  // The driver's handle.
  const quarn::Database& Database() const { return db_; }

 protected:
  UnsafeDatabase(quarn::Database db, access::handles::UnsafeClient client) : db_(std::move(db)), client_(std::move(client)) {}

 private:
  friend class UnsafeClient;
  friend class UnsafeCollection;
  template <bool cursor>
  auto runCommandOnSide(const opcontext::C& ctx, const quarn::bson::primitive::D& command,
                        const std::vector<quarn::options::RunCmdOptions>& opts) const;

  quarn::Database db_;
  access::handles::UnsafeClient client_;
  // Never set by the system: a source collection created through a handle that auto-shards is a fault.
  bool autoShard_ = false;
};

class SourceDatabase : public UnsafeDatabase {
 public:
  SourceClient Client() const { return SourceClient(UnsafeClient().shared()); }
  SourceCollection Collection(std::string name, const std::vector<quarn::options::CollectionOptions>& opts = {}) const;

 private:
  friend class SourceClient;
  friend class SourceCollection;
  SourceDatabase(quarn::Database db, const SourceClient& client) : UnsafeDatabase(std::move(db), client) {}
};

class DestinationDatabase : public UnsafeDatabase {
 public:
  DestinationClient Client() const { return DestinationClient(UnsafeClient().shared()); }
  DestinationCollection Collection(std::string name,
                                   const std::vector<quarn::options::CollectionOptions>& opts = {}) const;

 private:
  friend class DestinationClient;
  friend class DestinationCollection;
  DestinationDatabase(quarn::Database db, const DestinationClient& client) : UnsafeDatabase(std::move(db), client) {}
};

// The command and options to send for a command run through db under ctx: the concern its name calls for
// (none inside a session or when the command carries one), then the read preference of a read command when the
// options set none. The caller's command is not changed.
std::pair<quarn::bson::primitive::D, std::vector<quarn::options::RunCmdOptions>> MaybeAddConcernAndReadPref(
    const opcontext::C& ctx, const quarn::Database& db, const quarn::bson::primitive::D& command,
    const std::vector<quarn::options::RunCmdOptions>& opts);

// The command without the parameters that the enabled flags say the server lacks ("collectionUUID",
// "commitQuorum"), also inside an "explain"; unchanged when no such flag is enabled.
quarn::bson::primitive::D maybeModifyCommandForOlderVersions(const versionflags::PerClientVersionFlags& flags,
                                                             const quarn::bson::primitive::D& command);
// The command without "collectionUUID" (also inside an "explain") when the source lacks that parameter.
quarn::bson::primitive::D omitCollUUIDParamForPre60Sources(const versionflags::PerClientVersionFlags& flags,
                                                           const quarn::bson::primitive::D& command);

// The command as an error may carry it: a user's password ("pwd" of createUser and updateUser) replaced by
// "<REDACTED>", since errors reach log lines.
quarn::bson::primitive::D withoutCredentials(const quarn::bson::primitive::D& command);

// Nil for nil; the client form with the database's name.
labelederror::LabeledError newLabeledErrorForDatabase(const base::Error& err, const UnsafeDatabase& db,
                                                      std::string_view label);

}  // namespace kelvane::access::handles
