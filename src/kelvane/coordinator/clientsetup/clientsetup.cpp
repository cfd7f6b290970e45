/*
 * Creates, checks and replaces the set of cluster clients that a migration works with. A set-up
 * connects a normal client to each side, runs the preflight checks between them, and then adds a
 * second pair with a longer timeout. The whole set is assembled in a local value and stored in
 * clients_ only when every step has succeeded. Reversing the migration disconnects the normal pair
 * and runs the same set-up with the two connection strings exchanged. Connection strings are
 * redacted before they reach a log line or an error.
 */
#include "kelvane/coordinator/clientsetup/clientsetup.h"

#include <fmt/format.h>

#include "base/format.h"
#include "kelvane/access/handles/collection.h"
#include "kelvane/access/handles/database.h"
#include "kelvane/access/handles/single_result.h"
#include "kelvane/core/errors/webapi_errors.h"
#include "kelvane/log/labelederror/labelederror.h"

namespace kelvane::clientsetup {

using labelederror::LabeledError;
using quarn::bson::primitive::D;
using quarn::bson::primitive::ObjectID;
using quarnlib::versions::ServerVersion;

// Names the saved ID first and the one found now second; the address shown is the redacted one
// that CheckClusterID was given.
std::string ClusterIDMismatchError::Message() const {
  return fmt::format(
      "the saved {} cluster ID ({}) does not match the cluster ID of the current {} cluster ({}) at {} - please "
      "ensure that you provided the correct connection strings when starting Kelvane",
      ClientType.String(), SavedID.Hex(), ClientType.String(), ActualID.Hex(), ClusterURI);
}

// Reports a mismatch only when both IDs are known. A zero ID counts as unknown, since the set-up
// stores one when the cluster ID could not be read, and a failed lookup must not pass for a
// different cluster. With saved A and actual zero the result is no error; with saved A and actual
// B it is the mismatch.
base::Error CheckClusterID(const ObjectID& saved, const ObjectID& actual, const util::dbtypes::ClientType& side,
                           const std::string& redactedURI) {
  if (saved.IsZero() || actual.IsZero() || saved == actual) return nullptr;
  return base::Error(std::make_shared<ClusterIDMismatchError>(saved, actual, side, redactedURI));
}

// Only stores its arguments; no connection is made until createClientsAndConnectToClusters runs.
ClientSetup::ClientSetup(options::Options opts, std::string processUUID, retry::Retryer retryer,
                         access::connect::Settings settings)
    : opts_(std::move(opts)),
      processUUID_(std::move(processUUID)),
      retryer_(std::move(retryer)),
      settings_(std::move(settings)) {}

// Shared by both sides, with the handle type choosing at compile time the client type, the log
// label, the wording of errors and the handle constructor. It connects first and then asks for the
// build info, because the handle is constructed with the server version. On failure an empty
// handle is returned together with the error.
template <typename Handle>
std::pair<Handle, LabeledError> ClientSetup::createClientFromURI(const opcontext::C& parent, const std::string& uri,
                                                                 const std::string& clientID, bool longTimeout,
                                                                 const retry::Retryer& retryer) const {
  constexpr bool source = std::is_same_v<Handle, access::handles::SourceClient>;
  const util::dbtypes::ClientType& side = source ? access::handles::SourceClientType : access::handles::DestinationClientType;
  const std::string_view word = source ? "source" : "destination";
  opcontext::C ctx = parent.WithSubLogger([&](logger::FacilityLogger l) {
    return l.With().Str("clusterType", source ? "src" : "dst").Logger();
  });
  // Every error below carries this form; the full string is passed on only to build the client
  // options.
  const std::string redacted = access::connect::RedactConnString(uri);

  auto [opts, oerr] = access::connect::newClientOptions(ctx, uri, side, clientID, processUUID_, settings_);
  if (oerr) return {Handle(), labelederror::Wrapf(oerr, "failed to create {} client options for URI {}", word, redacted)};
  // Scales a timeout that is set and leaves a missing one missing, so a client without a limit
  // does not gain one here.
  if (longTimeout && opts->Timeout.has_value()) opts->Timeout = *opts->Timeout * kLongTimeoutMultiplier;

  auto [client, cerr] = access::connect::NewConnectedClient(ctx, opts, retryer);
  if (cerr) return {Handle(), labelederror::Wrapf(cerr, "failed to get {} client for URI {}", word, redacted)};

  auto [info, berr] = buildInfoForClient(ctx, *client);
  // The connection is open but not yet wrapped in a handle that the caller could disconnect, so it
  // has to be closed here. The result of that is dropped in favour of the build info error.
  if (berr) {
    (void)client->Disconnect(ctx.Context());
    return {Handle(), labelederror::NewFromErrorWithMsg(berr, fmt::format("failed to retrieve build info for URI {}",
                                                                          redacted))};
  }
  // The hidden flags are optional; without them the setting counts as off.
  const bool pre60GA = opts_.HiddenFlags != nullptr && opts_.HiddenFlags->Pre60GA;
  // The two constructors return different types, so the branch that does not fit Handle must be
  // discarded at compile time; an ordinary if would not compile.
  if constexpr (source) {
    return {access::handles::NewSourceClient(client, opts, info.ServerVersion(), pre60GA), nullptr};
  } else {
    return {access::handles::NewDestinationClient(client, opts, info.ServerVersion(), pre60GA), nullptr};
  }
}

std::pair<access::handles::SourceClient, LabeledError> ClientSetup::createSrcClientFromURI(const opcontext::C& ctx,
                                                                                   const std::string& uri,
                                                                                   const std::string& clientID,
                                                                                   bool longTimeout,
                                                                                   const retry::Retryer& retryer) const {
  return createClientFromURI<access::handles::SourceClient>(ctx, uri, clientID, longTimeout, retryer);
}

std::pair<access::handles::DestinationClient, LabeledError> ClientSetup::createDstClientFromURI(
    const opcontext::C& ctx, const std::string& uri, const std::string& clientID, bool longTimeout,
    const retry::Retryer& retryer) const {
  return createClientFromURI<access::handles::DestinationClient>(ctx, uri, clientID, longTimeout, retryer);
}

namespace {

// Gives "none" for a missing timeout, so the log tells it apart from a timeout of zero.
std::string timeoutText(const access::handles::UnsafeClient& c) {
  auto t = c.Timeout();
  return t ? base::FormatDuration(*t) : std::string("none");
}

// Disconnects the clients made by a set-up that did not finish: nobody would hold them otherwise.
void disconnectAll(const opcontext::C& ctx, std::initializer_list<const access::handles::UnsafeClient*> clients) {
  for (const access::handles::UnsafeClient* c : clients) {
    // A handle that was never filled is skipped. A failed disconnect is ignored because the caller
    // is already returning the error that stopped the set-up.
    if (!c->IsNil()) (void)c->Disconnect(ctx);
  }
}

}  // namespace

// Works on a local set, so a failure at any step leaves clients_ as it was. The price is that each
// early return must disconnect whatever next already holds, and the list given to disconnectAll
// grows with every client made. A new step that can fail needs the same treatment.
LabeledError ClientSetup::createClientsAndConnectToClusters(const opcontext::C& ctx, const std::string& srcURI,
                                                            const std::string& dstURI, const std::string& clientID,
                                                            const retry::Retryer& retryer) {
  Clients next;
  next.RedactedSrcURI = access::connect::RedactConnString(srcURI);
  next.RedactedDstURI = access::connect::RedactConnString(dstURI);
  ctx.Logger()
      .Info()
      .Str("sourceURI", next.RedactedSrcURI)
      .Str("dstURI", next.RedactedDstURI)
      .Msg("Creating clients and connecting to clusters.");

  auto [src, serr] = createSrcClientFromURI(ctx, srcURI, clientID, false, retryer);
  if (serr) return labelederror::Wrap(serr, "failed to get source client");
  next.srcClient = src;
  auto [srcID, siderr] = access::cluster::GetClusterId(ctx, next.srcClient, retryer);
  // A missing cluster ID does not stop the set-up. It is logged at debug level and stored as zero,
  // which CheckClusterID takes as unknown.
  if (siderr) {
    ctx.Logger().Debug().AnErr("handledError", siderr).Msgf(
        "Could not get clusterID for {}; this only impacts telemetry, and does not otherwise affect the migration.",
        "source cluster");
  }
  next.SrcClusterID = siderr ? ObjectID{} : srcID;

  auto [dst, derr] = createDstClientFromURI(ctx, dstURI, clientID, false, retryer);
  if (derr) {
    // Only the source is connected at this point, and it is held by nothing but next.
    disconnectAll(ctx, {&next.srcClient});
    return labelederror::Wrap(derr, "failed to get destination client");
  }
  next.dstClient = dst;
  auto [dstID, diderr] = access::cluster::GetClusterId(ctx, next.dstClient, retryer);
  if (diderr) {
    ctx.Logger().Debug().AnErr("handledError", diderr).Msgf(
        "Could not get clusterID for {}; this only impacts telemetry, and does not otherwise affect the migration.",
        "destination cluster");
  }
  next.DstClusterID = diderr ? ObjectID{} : dstID;
  ctx.Logger().Info().Msg("Successfully initialized source and destination clients");

  // The checks run on the normal clients before the long-timeout pair is made, so clusters that
  // fail them cost two connections and not four.
  if (LabeledError perr = runPreflightChecks(ctx, next.srcClient, next.dstClient)) {
    disconnectAll(ctx, {&next.srcClient, &next.dstClient});
    return perr;
  }
  ctx.Logger().Info().Msg("Preflight checks completed.");

  // Same connection string and client ID as before; the true argument is the only difference and
  // makes createClientFromURI lengthen the timeout.
  auto [lsrc, lserr] = createSrcClientFromURI(ctx, srcURI, clientID, true, retryer);
  if (lserr) {
    disconnectAll(ctx, {&next.srcClient, &next.dstClient});
    return labelederror::Wrap(lserr, "failed to get long timeout source client");
  }
  next.longTimeoutSrcClient = lsrc;
  auto [ldst, ldErr] = createDstClientFromURI(ctx, dstURI, clientID, true, retryer);
  if (ldErr) {
    disconnectAll(ctx, {&next.srcClient, &next.dstClient, &next.longTimeoutSrcClient});
    return labelederror::Wrap(ldErr, "failed to get long timeout destination client");
  }
  next.longTimeoutDstClient = ldst;
  ctx.Logger()
      .Info()
      .Str("srcClient.Timeout", timeoutText(next.srcClient))
      .Str("dstClient.Timeout", timeoutText(next.dstClient))
      .Str("longTimeoutSrcClient.Timeout", timeoutText(next.longTimeoutSrcClient))
      .Str("longTimeoutDstClient.Timeout", timeoutText(next.longTimeoutDstClient))
      .Msg("Successfully initialized long timeout source and destination clients");

  // Built from the normal source client once no step that returns an error is left, so no exit has
  // to undo it.
  next.srcTopologyCache = std::make_shared<access::cluster::NodeTypeCache>(access::cluster::NewSourceNodeTypeCache(next.srcClient));
  // The one point where the new set becomes visible to the other methods; everything that can
  // return an error comes before it.
  clients_ = std::move(next);
  return nullptr;
}

// Matches the two names exactly, including case: "cluster1" gives the second configured string,
// while "Cluster1" gives an error that lists the accepted names.
std::pair<std::string, LabeledError> ClientSetup::getURIWithIdentifier(std::string_view clusterName) const {
  if (clusterName == "cluster0") return {opts_.Cluster0, nullptr};
  if (clusterName == "cluster1") return {opts_.Cluster1, nullptr};
  return {"", labelederror::NewFromError(base::Error(std::make_shared<errors::InvalidInputError>(
                  std::string(clusterName), std::vector<std::string>{"cluster0", "cluster1"})))};
}

LabeledError ClientSetup::validateClient(const access::handles::UnsafeClient& client, bool supportOlderVersions) const {
  if (client.ClientType() != access::handles::SourceClientType) return nullptr;
  const ServerVersion v = client.GetVersion();
  // This lower bound comes before the flag is looked at, so enabling older versions does not open
  // anything below it.
  if (v.LessThan(quarnlib::versions::V42)) return labelederror::Newf("version {} is unsupported", v.String());
  if (v.LessThan(quarnlib::versions::V60)) {
    if (!supportOlderVersions) return labelederror::Newf("version {} is unsupported", v.String());
    return nullptr;
  }
  if (supportOlderVersions) {
    return labelederror::New(
        "the supportOlderVersions flag cannot be enabled with a source cluster on version 6.0 or greater");
  }
  return nullptr;
}

// Swaps source and destination. The present direction is worked out from the destination client's
// connection string, as the options only hold the two clusters without saying which one is the
// source. The normal clients are then disconnected, and the set-up is run with the roles
// exchanged.
LabeledError ClientSetup::RecreateAndReverseClients(const opcontext::C& ctx) {
  const auto& dstOpts = clients_.dstClient.IsNil() ? nullptr : clients_.dstClient.GetClientOptions();
  const std::string dstURI = dstOpts ? dstOpts->GetURI() : std::string();
  // Suppose the destination is now Cluster1: the test is false, so oldSrc is Cluster0 and oldDst
  // is Cluster1, and the new source becomes Cluster1. The references point into opts_ and not into
  // clients_, so they stay valid when the client set is replaced.
  const bool dstIsCluster0 = dstURI == opts_.Cluster0;
  const std::string& oldSrc = dstIsCluster0 ? opts_.Cluster1 : opts_.Cluster0;
  const std::string& oldDst = dstIsCluster0 ? opts_.Cluster0 : opts_.Cluster1;
  ctx.Logger()
      .Debug()
      .Str("srcClientURI", clients_.RedactedSrcURI)
      .Str("dstClientURI", clients_.RedactedDstURI)
      .Msgf("Disconnecting dstClient {} and srcClient {} as part of reverse",
            fmt::ptr(clients_.dstClient.IsNil() ? nullptr : clients_.dstClient.GetClient().get()),
            fmt::ptr(clients_.srcClient.IsNil() ? nullptr : clients_.srcClient.GetClient().get()));
  if (!clients_.dstClient.IsNil()) {
    // A failed disconnect ends the reversal before any new client is created.
    if (LabeledError err = clients_.dstClient.Disconnect(ctx)) return err;
  }
  if (!clients_.srcClient.IsNil()) {
    if (LabeledError err = clients_.srcClient.Disconnect(ctx)) return err;
  }
  ctx.Logger().Debug().Msg("Finished disconnecting, recreating new clients as part of reverse");
  // The old destination is passed in the source position and the old source in the destination
  // position; this exchange is the whole reversal.
  if (LabeledError err = createClientsAndConnectToClusters(ctx, oldDst, oldSrc, opts_.ID, retryer_)) return err;
  // clients_ now holds the new set, so the same two fields logged before the disconnect show the
  // exchanged clusters. The handles need no nil test here because a successful set-up fills both.
  ctx.Logger()
      .Debug()
      .Str("srcClientURI", clients_.RedactedSrcURI)
      .Str("dstClientURI", clients_.RedactedDstURI)
      .Msgf("Finished creating new srcClient {}, dstClient {} as part of reverse",
            fmt::ptr(clients_.srcClient.GetClient().get()), fmt::ptr(clients_.dstClient.GetClient().get()));
  return nullptr;
}

// Derives the metadata database from the migration name, so differently named migrations get
// separate databases: "m1" gives "kelvane_internal_m1". An unnamed migration uses the fixed
// reserved name. Changing either form would make a later run look in another database.
opcontext::C ClientSetup::NewCtx(const base::Context& parent, const logger::Logger& log,
                                 opcontext::VersionFlagsPtr versionFlags) const {
  const std::string metadataDB = opts_.MigrationName.empty() ? std::string("kelvane_reserved_for_internal_use")
                                                             : "kelvane_internal_" + opts_.MigrationName;
  return opcontext::New(parent, std::move(versionFlags), log, opts_.HiddenFlags, metadataDB, opts_.MigrationName);
}

}  // namespace kelvane::clientsetup
