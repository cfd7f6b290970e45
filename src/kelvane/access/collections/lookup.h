#pragma once
// The lookup of one named collection on the destination: its type and UUID, or a NoSuchCollectionError when
// there is none. Stateless; thread-safe.
#include <optional>
#include <string>
#include <tuple>

#include "base/error.h"
#include "kelvane/access/handles/handles.h"
#include "kelvane/core/retry/retry.h"
#include "quarnlib/option/option.h"
#include "quarnlib/uuid/uuid.h"

namespace kelvane::access::collections {

// No collection of that name exists; callers find it in an error's chain with base::As.
class NoSuchCollectionError final : public base::ErrorBase {
 public:
  NoSuchCollectionError(std::string database, std::string collection)
      : Database(std::move(database)), Collection(std::move(collection)) {}
  // "no collection \"<db>.<coll>\" exists"
  std::string Message() const override;
  std::string TypeName() const override { return "collgetter.NoSuchCollectionError"; }

  std::string Database;
  std::string Collection;
};

// The collection's type as the server reports it ("collection", "view", "timeseries"), its UUID when the server
// reports one, and the error: a wrapped listing failure, or a NoSuchCollectionError (with the database and the
// collection as metadata) when the collection does not exist.
std::tuple<std::string, quarnlib::option::Option<quarnlib::uuid::UUID>, labelederror::LabeledError> GetCollectionUUID(
    const opcontext::C& ctx, const retry::Retryer& retryer, const access::handles::DestinationClient& client,
    const std::string& dbName, const std::string& collName);

// The collection's specification, none when it does not exist. More than one for a name is an invariant failure.
std::pair<std::optional<quarn::CollectionSpecification>, labelederror::LabeledError> getCollectionSpec(
    const opcontext::C& ctx, const retry::Retryer& retryer, const access::handles::DestinationClient& client,
    const std::string& dbName, const std::string& collName);

// The name under which the cluster as a whole (every shard, through a router) holds the collection with the UUID
// in the database, none when no collection has it. On a sharded cluster a shard answers a command addressed by
// name and UUID with what it holds itself: a collection that lives on other shards, or under a name that another
// collection holds there, is not named. Works on either side.
std::pair<std::optional<std::string>, labelederror::LabeledError> LocateCollectionByUUID(
    const opcontext::C& ctx, const retry::Retryer& retryer, const access::handles::UnsafeClient& client,
    const std::string& dbName, const quarnlib::uuid::UUID& collUUID);

// retryer, whose runs that follow renames ask LocateCollectionByUUID before they conclude that the collection
// with the UUID was dropped; retryer unchanged for an empty UUID.
retry::Retryer FollowingCollectionUUID(const retry::Retryer& retryer, const access::handles::UnsafeClient& client,
                                       const std::string& dbName, const quarnlib::uuid::UUID& collUUID);

}  // namespace kelvane::access::collections
