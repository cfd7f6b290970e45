/*
 * Runs the admin and config commands that sharding needs: balancer checks, enabling sharding,
 * sharding a collection, lookups in config.collections and router refreshes. Commands go through
 * the retryer, whose lambda may run several times, so results it captures are reset at the start
 * of an attempt. Sharding a collection ends with a flush on each router, which tolerates failures;
 * the source refresh walks its hosts in a similar way but stops at the first failure. Both reach a
 * single router by copying the client options, narrowing the host list and wrapping the connection
 * in a handle of the same side.
 */
#include "kelvane/access/sharding/sharding.h"

#include <fmt/format.h>

#include "base/format.h"
#include "kelvane/access/cluster/cluster_type.h"
#include "kelvane/access/collections/lookup.h"
#include "kelvane/access/handles/database.h"
#include "kelvane/access/handles/single_result.h"
#include "kelvane/core/drivererror/driver_error.h"
#include "kelvane/core/errors/classify.h"
#include "kelvane/log/invariant/invariant.h"
#include "kelvane/runtime/flagvalues/flagvalues.h"
#include "quarnlib/quarn/balancer.h"

namespace kelvane::access::sharding {

using labelederror::LabeledError;
using quarn::bson::primitive::A;
using quarn::bson::primitive::Binary;
using quarn::bson::primitive::D;

namespace {

// A shardCollection answered with code 51 is retried after its partial chunks are cleaned up; the tenth such
// answer ends the retries.
constexpr int kMaxShardCollectionAttemptsAfterCleanUp = 10;

// Subtype 4 is BSON's UUID subtype. The server compares the subtype as well as the bytes, so the
// same 16 bytes under another subtype would not match the uuid field in config.collections.
Binary uuidValue(const quarnlib::uuid::UUID& u) { return Binary{4, {u.bytes.begin(), u.bytes.end()}}; }

LabeledError ensureBalancerIsOffIfClusterIsSharded(const opcontext::C& ctx, const retry::Retryer& retryer,
                                                   const access::handles::UnsafeClient& client) {
  auto [sharded, err] = access::cluster::IsShardedCluster(ctx, client, retryer);
  if (err) {
    return labelederror::Wrapf(err,
                               "failed to determine whether the {} is a sharded cluster before checking its balancer "
                               "status",
                               client.ClientType().String());
  }
  // A replica set has no balancer, so an unsharded side passes without a balancerStatus call.
  if (!sharded) return nullptr;
  return EnsureBalancerIsOff(ctx, retryer, client);
}

// A client of the given one's side over a single host of its host list.
std::pair<std::shared_ptr<quarn::Client>, LabeledError> connectSingleHost(const opcontext::C& ctx,
                                                                          const access::handles::UnsafeClient& client,
                                                                          const std::string& host,
                                                                          bool oneConnectionAtATime) {
  // The options are copied because SetHosts would otherwise change the very list the callers are
  // iterating over. The pointer is dereferenced unchecked, so the client must already have its
  // options.
  auto opts = std::make_shared<quarn::options::ClientOptions>(*client.GetClientOptions());
  opts->SetHosts({host});
  // This limits how many connections are being established at the same time, not how many may be
  // open.
  if (oneConnectionAtATime) opts->SetMaxConnecting(1);
  auto connected = quarn::Connect(ctx.Context(), {opts});
  if (!connected.ok()) return {nullptr, drivererror::NewFromDriverCommandError(connected.error())};
  return {std::move(connected).value(), nullptr};
}

// The side of the new handle matters later: the source refresh calls AsSourceClient on it. Version
// and options are taken over from like, so the options passed on still hold the full host list and
// do not show which single host c is connected to.
access::handles::UnsafeClient sameSide(const access::handles::UnsafeClient& like, std::shared_ptr<quarn::Client> c,
                               const opcontext::C& ctx) {
  // HiddenFlags may be null, which counts as false here.
  const bool pre60GA = ctx.HiddenFlags() != nullptr && ctx.HiddenFlags()->Pre60GA;
  if (like.ClientType() == access::handles::SourceClientType) {
    return access::handles::NewSourceClient(std::move(c), like.GetClientOptions(), like.GetVersion(), pre60GA);
  }
  return access::handles::NewDestinationClient(std::move(c), like.GetClientOptions(), like.GetVersion(), pre60GA);
}

}  // namespace

LabeledError EnsureAllBalancersAreOffIfClustersAreSharded(const opcontext::C& ctx, const retry::Retryer& retryer,
                                                          const access::handles::SourceClient& src,
                                                          const access::handles::DestinationClient& dst) {
  if (LabeledError err = ensureBalancerIsOffIfClusterIsSharded(ctx, retryer, src)) return err;
  return ensureBalancerIsOffIfClusterIsSharded(ctx, retryer, dst);
}

// The result holds for the moment of the call: nothing here turns a balancer off or keeps it off.
// A command that failed comes back wrapped with the side's name, while a balancer that is on gives
// a non-transient error, since asking again does not change the mode.
LabeledError EnsureBalancerIsOff(const opcontext::C& ctx, const retry::Retryer& retryer,
                                 const access::handles::UnsafeClient& client) {
  const std::string& side = client.ClientType().String();
  quarnlib::quarn::BalancerStatus status;
  LabeledError err = retryer.WithClientTypeLogField(client.ClientType())
                         .WithDatabaseLogField("admin")
                         .RunForTransientErrorsOnly(ctx, "Checking balancer status.",
                                                    [&](const opcontext::C& actx, retry::State&) -> LabeledError {
                                                      // Decode fills the captured status, so a retry
                                                      // starts from an empty one and cannot mix in fields
                                                      // left by an earlier attempt.
                                                      status = {};
                                                      return client.UnsafeDatabase("admin")
                                                          .RunCommand(actx, D{{"balancerStatus", 1}})
                                                          .Decode(status);
                                                    });
  if (err) return labelederror::Wrapf(err, "failed to check {} balancer status", side);
  // The comparison is exact, so an empty Mode also leads to the error below.
  if (status.Mode == "off") return nullptr;
  return labelederror::Newf(
             "The {} cluster's balancer is turned on. Please ensure that (a) the source and destination cluster "
             "balancers are both turned off by running balancerStop on both clusters and waiting for the command to "
             "complete, and that (b) no moveChunk or moveRange operations are occurring on either the source or "
             "destination cluster. Then, delete all migrated data on the destination cluster and start a new "
             "migration. There must be no chunk migration activity on either the source or destination cluster for "
             "the entire lifetime of the migration.",
             side)
      .WithClientType(client.ClientType())
      .WithLabels({labelederror::NonTransientError});
}

LabeledError EnableShardingWithPrimaryShard(const opcontext::C& ctx, const retry::Retryer& retryer,
                                            const std::string& dbName, const access::handles::UnsafeClient& client,
                                            const quarnlib::option::Option<std::string>& primaryShard) {
  // The command is built once, outside the lambda, since nothing in it changes between attempts.
  // Without a primary shard the field is left out altogether, which leaves the choice to the
  // server.
  D cmd{{"enableSharding", dbName}};
  std::string with;
  if (primaryShard.IsSome()) {
    cmd.push_back({"primaryShard", primaryShard.MustGet()});
    with = " with primary shard " + primaryShard.MustGet();
  }
  return retryer.WithClientTypeLogField(access::handles::DestinationClientType)
      .WithDatabaseLogField("admin")
      .RunForTransientErrorsOnly(ctx, fmt::format("Enabling sharding for database {}{}.", dbName, with),
                                 [&](const opcontext::C& actx, retry::State&) -> LabeledError {
                                   return client.UnsafeDatabase("admin").RunCommand(actx, cmd).Err();
                                 });
}

std::pair<quarnlib::option::Option<ConfigCollectionsEntry>, LabeledError> GetConfigCollectionsEntry(
    const opcontext::C& ctx, const retry::Retryer& retryer, const access::handles::UnsafeClient& client,
    const quarnlib::uuid::UUID& collUUID,
    const quarnlib::option::Option<quarn::bson::primitive::Timestamp>& startTime) {
  D readConcern{{"level", "majority"}};
  // afterClusterTime makes the server wait until it has reached startTime before it reads, so
  // changes up to that time are visible. Without startTime the key is omitted and the read is a
  // plain majority read.
  if (startTime.IsSome()) readConcern.push_back({"afterClusterTime", startTime.MustGet()});
  const D cmd{{"find", "collections"}, {"filter", D{{"uuid", uuidValue(collUUID)}}}, {"readConcern", readConcern}};
  bool found = false;
  ConfigCollectionsEntry entry;
  LabeledError err =
      retryer.WithClientTypeLogField(access::handles::SourceClientType)
          .WithDatabaseLogField("config")
          .WithCollectionLogField("collections")
          .RunForTransientErrorsOnly(
              ctx, fmt::format("Getting config for collection with UUID = {}.", collUUID.String()),
              [&](const opcontext::C& actx, retry::State&) -> LabeledError {
                // An earlier attempt may have set found and then failed, and the value is read
                // after the retries have ended.
                found = false;
                auto [cursor, cerr] = client.UnsafeDatabase("config").RunCommandCursor(actx, cmd);
                if (cerr) return cerr;
                LabeledError out;
                // A UUID identifies one collection, so a single Next is enough. Next returns false
                // both at the end of the results and on failure; Err tells the two apart, and a
                // plain end leaves found false with no error.
                if (cursor->Next(actx.Context())) {
                  found = true;
                  entry = {};
                  if (base::Status st = cursor->Decode(entry); !st.ok()) out = labelederror::NewFromError(st.error());
                } else if (const base::Error& cursorErr = cursor->Err()) {
                  out = labelederror::NewFromError(cursorErr);
                }
                (void)cursor->Close(actx.Context());
                // The error is kept in out rather than returned at once, so that the cursor is
                // closed first after a failed decode or read too.
                return out;
              });
  // found is set before decoding, so after a decode error the caller gets an entry together with
  // the error. That entry may be partly filled, so the error has to be checked first.
  if (found) return {quarnlib::option::Some(entry), err};
  return {quarnlib::option::Option<ConfigCollectionsEntry>(), err};
}

std::pair<bool, LabeledError> IDUniqueOnlyPerShard(const opcontext::C& ctx, const retry::Retryer& retryer,
                                                   const access::handles::UnsafeClient& client,
                                                   const quarnlib::uuid::UUID& collUUID) {
  auto [sharded, err] = access::cluster::IsShardedCluster(ctx, client, retryer);
  // An error and an unsharded cluster share this exit; in the second case err is null.
  if (err || !sharded) return {false, err};
  auto [entry, eerr] = GetConfigCollectionsEntry(ctx, retryer, client, collUUID,
                                                 quarnlib::option::Option<quarn::bson::primitive::Timestamp>());
  // A collection without an entry is treated as not sharded, so the answer is false.
  if (eerr || entry.IsNone()) return {false, eerr};
  const D& key = entry.MustGet().Key;
  // The test looks at the number of fields and their names, not at their values: {_id: 1} and
  // {_id: "hashed"} both give false, while {_id: 1, region: 1} has two fields and gives true
  // although it starts with _id.
  return {!(key.size() == 1 && key[0].Key == "_id"), nullptr};
}

// The retryer repeats the lambda for transient errors and for ManualInterventionRequired, handing
// it the collection's current name. previousFailedWith51 and failuresWith51 live outside the
// lambda so that an attempt knows how earlier ones ended. The routers are flushed after the
// command has succeeded; a final failure returns before that.
LabeledError ShardCollectionGeneric(const opcontext::C& ctx, const retry::Retryer& retryer,
                                    const access::handles::UnsafeClient& client, const std::string& dbName,
                                    const std::string& collName, const quarnlib::uuid::UUID& collUUID,
                                    const D& shardKey, bool unique, const D& collation, bool implicitlyCreateIndex) {
  const std::string ns = dbName + "." + collName;
  const bool hasUUID = !collUUID.IsEmpty();
  const std::string named = hasUUID ? fmt::format("{} (UUID {})", ns, collUUID.String()) : ns + " (without UUID)";
  bool previousFailedWith51 = false;
  int failuresWith51 = 0;
  auto [name, err] =
      access::collections::FollowingCollectionUUID(retryer, client, dbName, collUUID)
          .WithClientTypeLogField(access::handles::DestinationClientType)
          .WithDatabaseLogField("admin")
          .WithErrorCodes({errors::ManualInterventionRequired})
          .RunForUUIDAndTransientErrors(
              ctx, fmt::format("Sharding {} on key {}.", named, quarn::bson::primitive::ToString(shardKey)), collName,
              [&](const opcontext::C& actx, retry::State& state, const std::string& current) -> LabeledError {
                // The name is handed in for each attempt and may differ from collName, so the
                // namespace is rebuilt here. The clean-up and the command must both use it instead
                // of ns.
                const std::string currentNS = dbName + "." + current;
                if (previousFailedWith51) {
                  actx.Logger().Info().Msgf(
                      "A previous shardCollection command on the namespace {} failed, cleaning up partially written "
                      "chunks",
                      currentNS);
                  // A limit of 0 deletes all matching chunk documents rather than just one. If the
                  // delete fails, previousFailedWith51 stays true, so the next attempt starts with
                  // the clean-up again before it sends shardCollection.
                  D del{{"delete", "chunks"}, {"deletes", A{D{{"q", D{{"ns", currentNS}}}, {"limit", 0}}}}};
                  if (LabeledError derr = client.UnsafeDatabase("config").RunCommand(actx, del).Err()) {
                    return labelederror::Wrap(derr, "failed to clean up chunks from failed shardCollection command");
                  }
                }
                D cmd{{"shardCollection", currentNS},
                      {"key", shardKey},
                      {"unique", unique},
                      {"implicitlyCreateIndex", implicitlyCreateIndex},
                      {"enforceUniquenessCheck", false},
                      {"collation", collation}};
                // With the UUID present, the server refuses the command if the name now belongs to
                // another collection, instead of sharding the wrong one.
                if (hasUUID) cmd.push_back({"collectionUUID", uuidValue(collUUID)});
                actx.Logger()
                    .Debug()
                    .ClientType(access::handles::DestinationClientType)
                    .Database(dbName)
                    .Collection(current)
                    .TruncatedCommand(cmd)
                    .Str("shardKey", quarn::bson::primitive::ToString(shardKey))
                    .Msg("Sharding the collection on the destination.");
                LabeledError cerr = client.UnsafeDatabase("admin").RunCommand(actx, cmd).Err();
                // Set anew after each command: a success or a different error clears it, and an
                // attempt after that skips the clean-up. failuresWith51 is not cleared, so the
                // failures need not be consecutive to count.
                previousFailedWith51 = cerr && errors::GetErrorCode(cerr) == errors::ManualInterventionRequired;
                // The right side of && runs only after a code 51 answer, so other errors do not
                // raise the counter. Failures 1 to 9 go on to be retried with a clean-up first;
                // the tenth makes 10 >= 10 true and returns, so at most nine clean-ups are
                // completed.
                if (previousFailedWith51 && ++failuresWith51 >= kMaxShardCollectionAttemptsAfterCleanUp) {
                  // Cleaning up has not helped: a server that keeps answering so must not hold the start forever.
                  return labelederror::Newf(
                      "shardCollection of {} failed with code {} {} times, even after cleaning up the partially "
                      "written chunks: {}",
                      currentNS, errors::ManualInterventionRequired.Int(), failuresWith51, cerr.Error());
                }
                // Each such failure gets the retries a fresh time budget: the clean-up makes progress.
                if (previousFailedWith51) state.IterationSuccess();
                if (cerr) {
                  return labelederror::Wrapf(cerr, "command failed ({})", quarn::bson::primitive::ToString(cmd));
                }
                return nullptr;
              });
  (void)name;
  if (err) return err;
  // The collection is sharded by now and the flush returns null on each path, so an unreachable
  // router does not turn this into a failure.
  return RunFlushRouterConfig(ctx, retryer, client, dbName);
}

LabeledError RunFlushRouterConfig(const opcontext::C& ctx, const retry::Retryer& retryer,
                                  const access::handles::UnsafeClient& client, const std::string& dbName) {
  // Each router keeps its own routing cache, so a command through the shared client would reach
  // just one of them. A failed host does not end the loop: with three hosts and the second
  // unreachable, the first and third are still flushed.
  for (const std::string& host : client.GetClientOptions()->Hosts) {
    auto [single, cerr] = connectSingleHost(ctx, client, host, false);
    if (cerr) {
      ctx.Logger().Debug().AnErr("handledError", cerr).Str("Host", host).Msg(
          "Failed to connect to the quarns to flush the router configuration.");
      // There is no client for this host, hence nothing to flush or disconnect.
      continue;
    }
    access::handles::UnsafeClient router = sameSide(client, single, ctx);
    LabeledError ferr = retryer.WithClientTypeLogField(client.ClientType())
                            .WithDatabaseLogField("admin")
                            .RunForTransientErrorsOnly(
                                ctx, fmt::format("Run flushRouterConfig on the quarns for {}", dbName),
                                [&](const opcontext::C& actx, retry::State&) -> LabeledError {
                                  return router.UnsafeDatabase("admin")
                                      .RunCommand(actx, D{{"flushRouterConfig", dbName}})
                                      .Err();
                                });
    // After a failed flush control still reaches Disconnect, so the single-host client is closed
    // in that case too.
    if (ferr) {
      ctx.Logger().Debug().AnErr("handledError", ferr).Str("Host", host).Msg("Failed to flush the router configuration.");
    }
    if (LabeledError derr = router.Disconnect(ctx)) {
      ctx.Logger().Debug().AnErr("handledError", derr).Str("Host", host).Msg(
          "Failed to gracefully disconnect from the quarns.");
    }
  }
  return nullptr;
}

namespace {

// Handles the hosts one after another and ends at the first failure. Hosts before the failed one
// stay refreshed, and a later call starts again from the first host. An empty host list returns
// null without contacting a router.
LabeledError refreshAllSourceQuarnsInstances(const opcontext::C& ctx, const retry::Retryer& retryer,
                                             const access::handles::SourceClient& src) {
  invariant::Assert(&ctx, src.GetClientOptions() != nullptr,
                    "client's options should not be nil; client info should have already been populated");
  const std::vector<std::string>& hosts = src.GetClientOptions()->Hosts;
  ctx.Logger().Info().Strs("hosts", hosts).Msgf("Refreshing all {} quarns instance(s) on the source.", hosts.size());
  for (size_t i = 0; i < hosts.size(); ++i) {
    const std::string& host = hosts[i];
    auto [single, cerr] = connectSingleHost(ctx, src, host, true);
    if (cerr) return labelederror::Wrapf(cerr, "failed to connect to quarns host {}", base::QuoteBackquote(host));
    access::handles::UnsafeClient router = sameSide(src, single, ctx);
    // Any existing shard will do, because addShard is sent for its effect on the router and not to
    // add a shard. The string is fetched once per host, outside the retried lambda, and through
    // the client of that host.
    auto [shardConn, serr] = access::cluster::GetAnyExistingShardConnectionStr(ctx, router, retryer);
    // The result of the disconnect is dropped so that the error that stopped the work is the one
    // returned.
    if (serr) {
      (void)router.Disconnect(ctx);
      return serr;
    }
    LabeledError rerr =
        retryer.WithClientTypeLogField(access::handles::SourceClientType)
            .WithDatabaseLogField("admin")
            .RunForTransientErrorsOnly(
                ctx,
                fmt::format("Refreshing quarns host {} (host #{} out of {}) using existing shard connection string {}",
                            base::QuoteBackquote(host), i + 1, hosts.size(), base::QuoteBackquote(shardConn)),
                [&, &shardConn = shardConn](const opcontext::C& actx, retry::State&) -> LabeledError {
                  // The read, addShard and the flush run in this order, and a failed step ends the
                  // attempt, so a retry begins again with the read. A linearizable read does not
                  // return stale data; the document itself is discarded and just the error counts.
                  auto rc = std::make_shared<quarn::readconcern::ReadConcern>();
                  rc->Level = "linearizable";
                  LabeledError ferr = router.AsSourceClient()
                                          .Database("admin", {quarn::options::Database().SetReadConcern(rc)})
                                          .Collection("system.version")
                                          .FindOne(actx, D{{"_id", "featureCompatibilityVersion"}})
                                          .Err();
                  if (ferr) return labelederror::Wrap(ferr, "failed to query the config server");
                  LabeledError aerr = router.UnsafeDatabase("admin").RunCommand(actx, D{{"addShard", shardConn}}).Err();
                  if (aerr) {
                    // Repeating the command does not grant a missing privilege, so this error is
                    // labelled non-transient and names the role to add.
                    if (errors::GetErrorCode(aerr) == errors::Unauthorized) {
                      return labelederror::New(
                          "missing privileges to refresh quarns instances on the source; please restart kelvane with "
                          "a source URI that includes the `clusterManager` role",
                          {labelederror::NonTransientError});
                    }
                    return labelederror::Wrap(aerr,
                                              "failed to execute `addShard` to force the quarns' ShardRegistry to "
                                              "refresh");
                  }
                  // The value 1 flushes the router's whole routing cache, whereas
                  // RunFlushRouterConfig passes a database name to limit the flush to that
                  // database.
                  LabeledError ferr2 =
                      router.UnsafeDatabase("admin").RunCommand(actx, D{{"flushRouterConfig", 1}}).Err();
                  if (ferr2) return labelederror::Wrap(ferr2, "failed to flush the quarns config");
                  return nullptr;
                });
    if (rerr) {
      (void)router.Disconnect(ctx);
      return rerr;
    }
    // Here a failed disconnect is returned and ends the walk, even though this host was refreshed;
    // RunFlushRouterConfig just logs it.
    if (LabeledError derr = router.Disconnect(ctx)) {
      return labelederror::Wrap(derr, "failed to gracefully disconnect from the quarns");
    }
  }
  return nullptr;
}

}  // namespace

// True means that the walk over the hosts ended without an error. False with a null error means
// that no refresh was needed; false with an error may still leave some routers refreshed.
std::pair<bool, LabeledError> MaybeRefreshAllSourceQuarnsInstances(const opcontext::C& ctx,
                                                                   const retry::Retryer& retryer,
                                                                   const access::handles::SourceClient& src) {
  // The flag is tested first, so a source that does not need the refresh is not asked for its
  // cluster type.
  if (!src.VersionFlagIsEnabled(versionflags::PerClientVersionFlag::RefreshQuarnsInstances)) return {false, nullptr};
  auto [sharded, err] = access::cluster::IsShardedCluster(ctx, src, retryer);
  if (err) return {false, labelederror::Wrap(err, "failed to determine if the source cluster is sharded")};
  if (!sharded) return {false, nullptr};
  if (LabeledError rerr = refreshAllSourceQuarnsInstances(ctx, retryer, src)) {
    return {false, labelederror::Wrap(rerr,
                                      "failed to refresh all source quarns instances upon starting or resuming sync")};
  }
  ctx.Logger().Debug().Msg("Successfully refreshed all source quarns instances upon starting or resuming sync.");
  return {true, nullptr};
}

void SpecChecker::Remove(const std::string& dbName, const std::string& collName) {
  // find is used because operator[] would add an empty set for an unknown database. An unknown
  // database or collection is ignored.
  auto it = specs_.find(dbName);
  if (it != specs_.end()) it->second.erase(collName);
}

std::vector<std::string> SpecChecker::GetNamespaces() const {
  std::vector<std::string> out;
  // A database whose set has been emptied adds nothing. With {shop: {a, b}}, Remove("shop", "a")
  // leaves one result, shop.b.
  for (const auto& [db, colls] : specs_) {
    for (const std::string& c : colls) out.push_back(db + "." + c);
  }
  return out;
}

}  // namespace kelvane::access::sharding
