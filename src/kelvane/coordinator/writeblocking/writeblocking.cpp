// User write blocking: the command, the privilege check of a start and the blocking step of the coordinator.
#include "kelvane/coordinator/writeblocking/writeblocking.h"

#include <fmt/format.h>

#include "kelvane/access/cluster/cluster_type.h"
#include "kelvane/core/errors/classify.h"
#include "kelvane/core/errors/webapi_errors.h"
#include "kelvane/state/globalstate/globalstate.h"
#include "quarn-driver/bsoncore/errors.h"

namespace kelvane::coordinator::writeblocking {

namespace {

using labelederror::LabeledError;

// The side is filled in twice, once as the cluster's name and once as the kind of URI: "source"
// gives "on source, please run kelvane with a source URI that includes a role ...".
std::string missingPrivilegesText(const std::string& side) {
  return fmt::format(
      "missing privileges to enable user write blocking on {}, please run kelvane with a {} URI that includes a role "
      "that is authorized with the setUserWriteBlockMode and bypassWriteBlockingMode ActionTypes.",
      side, side);
}

// Keeps the error's own type, MissingPrivilegesError, inside the labeled error, so code further up
// can tell it from an ordinary command failure. Both the command and the start's check build their
// refusal here, which keeps the text the same.
LabeledError missingPrivileges(const std::string& side) {
  return labelederror::NewFromError(base::MakeError<errors::MissingPrivilegesError>(missingPrivilegesText(side)));
}

}  // namespace

// Runs the command through the retryer, which repeats it for transient errors only. That is
// harmless because setting a mode that is already set changes nothing. An authorization failure
// becomes the missing-privileges error and anything else is wrapped with the command's name.
LabeledError SetUserWriteBlockMode(const opcontext::C& ctx, const access::handles::UnsafeClient& client, bool block,
                                   const retry::Retryer& retryer) {
  const std::string& side = client.ClientType().String();
  // The command name has to be the first field, since the server takes the first field as the
  // command; hence the ordered D.
  quarn::bson::primitive::D cmd{{"setUserWriteBlockMode", 1}, {"global", block}};
  LabeledError err = retryer.WithClientTypeLogField(client.ClientType())
                         .WithDatabaseLogField("admin")
                         .RunForTransientErrorsOnly(ctx, fmt::format("Setting user write block mode to {}.", block),
                                                    [&](const opcontext::C& c, retry::State&) -> LabeledError {
                                                      return client.UnsafeDatabase("admin").RunCommand(c, cmd).Err();
                                                    });
  if (err) {
    // Tested before the general wrap, so the user is told which role to add instead of seeing a
    // plain command failure.
    if (errors::IsUnauthorizedError(err)) return missingPrivileges(side);
    return labelederror::Wrap(err, "setUserWriteBlockMode failed");
  }
  ctx.Logger().Debug().ClientType(client.ClientType()).Msgf("Successfully set user write block mode to {}.", block);
  return nullptr;
}

// Blocks the destination first and then lifts blocking on the source. If the first command fails
// the source is left untouched; if the second fails the destination stays blocked, as nothing is
// rolled back here.
LabeledError WriteBlocking::EnableUserWriteBlocking(const opcontext::C& ctx) {
  if (auto err = SetUserWriteBlockMode(ctx, k_.DstClient(), true, k_.Retryer())) return err;
  return SetUserWriteBlockMode(ctx, k_.SrcClient(), false, k_.Retryer());
}

// Every cluster-resource privilege counts: a user may hold the two actions through different roles.
LabeledError HasUserWriteBlockingPrivileges(const quarn::bson::Raw& reply) {
  auto privileges = reply.LookupErr("authInfo", "authenticatedUserPrivileges");
  if (!privileges.ok()) return labelederror::NewFromError(privileges.error());
  auto arr = privileges->ArrayOK();
  if (!arr) return labelederror::Newf("authenticatedUserPrivileges is not an array");
  auto values = arr->Values();
  if (!values.ok()) return labelederror::NewFromError(values.error());
  // The flags add up over the whole loop. If one cluster privilege lists setUserWriteBlockMode and
  // a later one lists bypassWriteBlockingMode, the first sets canSet, the second sets canBypass,
  // and the check passes.
  bool sawCluster = false, canSet = false, canBypass = false;
  for (const auto& v : *values) {
    auto priv = v.DocumentOK();
    if (!priv) continue;
    auto resource = priv->Lookup("resource").DocumentOK();
    // Only the presence of the "cluster" field counts, not its value. A privilege on a database or
    // collection has no such field, so its actions are ignored even if they carry the right names.
    if (!resource || !resource->LookupErr("cluster").ok()) continue;
    sawCluster = true;
    auto actions = priv->LookupErr("actions");
    // A cluster privilege without "actions" ends the check with the lookup's error, while one
    // whose "actions" is not an array is only skipped.
    if (!actions.ok()) return labelederror::NewFromError(actions.error());
    auto actionArr = actions->ArrayOK();
    if (!actionArr) continue;
    auto actionValues = actionArr->Values();
    if (!actionValues.ok()) return labelederror::NewFromError(actionValues.error());
    for (const auto& a : *actionValues) {
      auto s = a.StringValueOK();
      if (!s) continue;
      if (*s == "setUserWriteBlockMode") canSet = true;
      if (*s == "bypassWriteBlockingMode") canBypass = true;
    }
  }
  if (sawCluster && canSet && canBypass) return nullptr;
  // This particular error is the signal for privileges that were read but do not suffice;
  // checkUserWriteBlocking compares against it, so the two must change together.
  return labelederror::NewFromError(quarn::bsoncore::ErrElementNotFound());
}

LabeledError WriteBlocking::CheckPrivilegesForUserWriteBlocking(const opcontext::C& ctx,
                                                                const access::handles::UnsafeClient& client) const {
  // Declared outside the retried function because that function can return only an error. It is
  // assigned only after a successful attempt, so the parsing below never sees the reply of a
  // failed one.
  quarn::bson::Raw reply;
  LabeledError err =
      k_.Retryer()
          .WithClientTypeLogField(client.ClientType())
          .WithDatabaseLogField("admin")
          .RunForTransientErrorsOnly(
              ctx, "Getting privileges for user.", [&](const opcontext::C& c, retry::State&) -> LabeledError {
                auto [raw, e] = client.UnsafeDatabase("admin")
                                    .RunCommand(c, {{"connectionStatus", 1}, {"showPrivileges", true}})
                                    .Raw();
                if (e) return e;
                reply = raw;
                return nullptr;
              });
  if (err) return err;
  return HasUserWriteBlockingPrivileges(reply);
}

// Only a privilege really missing is reported as missing privileges (fatal for the process); a failure to
// read the privileges keeps its own error.
LabeledError WriteBlocking::checkUserWriteBlocking(const opcontext::C& ctx) const {
  // The source is checked first and the first failing side ends the loop, so a user lacking the
  // privileges on both clusters hears about the source only. The array holds pointers so that the
  // record's client handles are used in place.
  const std::pair<const access::handles::UnsafeClient*, std::string> sides[] = {{&k_.SrcClient(), "source"},
                                                                                {&k_.DstClient(), "destination"}};
  for (const auto& [client, side] : sides) {
    LabeledError err = CheckPrivilegesForUserWriteBlocking(ctx, *client);
    if (!err) continue;
    // Two ways of lacking the privilege meet here: the reply lists too few actions, or the server
    // refuses the command itself as unauthorized.
    if (base::Is(err, quarn::bsoncore::ErrElementNotFound()) || errors::IsUnauthorizedError(err)) {
      return missingPrivileges(side);
    }
    return labelederror::Wrapf(err, "failed to read the privileges of the {} user", side);
  }
  return nullptr;
}

// The election stores the migration before it blocks the destination's user writes: a process that ended in
// between (or whose block failed) left the destination writable. Until the commit lifts it, every start-up
// applies the stored choice again before the copy or the replay goes on; the command is idempotent.
LabeledError WriteBlocking::reapplyDestinationWriteBlock(const opcontext::C& ctx, const state::resumedata::State& state,
                                                         const phase::Phase& p,
                                                         const state::globalstate::GlobalState* gs) const {
  if (!gs || !gs->EnableUserWriteBlocking) return nullptr;
  // Running qualifies in whatever phase it is, Committing only in WaitingForCommitComplete. A
  // restart in Committing with another phase returns without a command, since blocking then could
  // undo a lift that the commit has already made.
  const bool beforeLift =
      state == state::resumedata::Running || (state == state::resumedata::Committing && p == phase::WaitingForCommitComplete);
  if (!beforeLift) return nullptr;
  ctx.Logger().Info().Msg(
      "Blocking user writes on the destination again, as the migration was started with user write blocking.");
  // Unlike EnableUserWriteBlocking, this leaves the source's mode alone.
  return SetUserWriteBlockMode(ctx, k_.DstClient(), true, k_.Retryer());
}

}  // namespace kelvane::coordinator::writeblocking
