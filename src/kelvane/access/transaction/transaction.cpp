/*
 * Opens a session on the destination, starts a transaction in it and packs both with a client
 * handle for DoInEphemeralTransaction to hand to its function. The same options object configures
 * the session and is printed in both error messages. On success the caller must end the session.
 */
#include "kelvane/access/transaction/transaction.h"

#include <variant>

namespace kelvane::access::transaction::detail {

using labelederror::LabeledError;

namespace {

// The session options as their record prints, each set field with its name.
std::string describe(const quarn::options::SessionOptions& o) {
  // Stays "<nil>" both without a write concern and when W holds neither an integer nor a string.
  std::string w = "<nil>";
  if (o.DefaultWriteConcern) {
    const auto& v = o.DefaultWriteConcern->W;
    if (const auto* n = std::get_if<int64_t>(&v)) w = "{W:" + std::to_string(*n) + "}";
    if (const auto* s = std::get_if<std::string>(&v)) w = "{W:" + *s + "}";
  }
  std::string rp =
      o.DefaultReadPreference ? std::string(quarn::readpref::String(o.DefaultReadPreference->Mode())) : "<nil>";
  return "{DefaultReadPreference:" + rp + " DefaultWriteConcern:" + w + "}";
}

}  // namespace

std::pair<std::optional<ephemeral>, LabeledError> begin(const opcontext::C& ctx,
                                                        const access::handles::DestinationClient& client,
                                                        const std::string& identifier) {
  quarn::options::SessionOptions opts;
  opts.SetDefaultReadPreference(quarn::readpref::Primary());
  opts.SetDefaultWriteConcern(quarn::writeconcern::W1());
  auto [session, err] = client.StartSession(identifier, {opts});
  if (err) return {std::nullopt, labelederror::Wrapf(err, "failed to start session (options: {})", describe(opts))};
  if (LabeledError terr = session.StartTransaction()) {
    // The caller gets no ephemeral on this path, so nobody else could end the session.
    session.EndSession(ctx);
    return {std::nullopt, labelederror::Wrapf(terr, "failed to start transaction (options: {})", describe(opts))};
  }
  // The session reaches fn through this context; the client handle built below does not carry it.
  opcontext::C sessionCtx =
      ctx.WithNewWrappedCtx(quarn::NewSessionContext(ctx.Context(), session.SessionPtr()).Context());
  // Absent hidden flags count as false.
  const bool pre60GA = ctx.HiddenFlags() != nullptr && ctx.HiddenFlags()->Pre60GA;
  access::handles::DestinationClient inTxn =
      access::handles::NewDestinationClient(client.GetClient(), client.GetClientOptions(), client.GetVersion(), pre60GA);
  return {ephemeral{session, sessionCtx, inTxn}, nullptr};
}

}  // namespace kelvane::access::transaction::detail
