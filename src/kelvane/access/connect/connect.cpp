/*
 * Hands out a driver client only after its deployment has answered a ping; a failed connect call
 * returns at once, since the retry policy covers the ping alone. Callers must check the error
 * first, because the client is null on both failure paths.
 */
#include <fmt/format.h>

#include "kelvane/access/connect/connect.h"
#include "kelvane/log/util/redact.h"

namespace kelvane::access::connect {

using labelederror::LabeledError;

std::pair<std::shared_ptr<quarn::Client>, LabeledError> NewConnectedClient(
    const opcontext::C& ctx, std::shared_ptr<const quarn::options::ClientOptions> opts, const retry::Retryer& retryer) {
  std::string uri = opts->cs ? opts->cs->Original : std::string();
  auto connected = quarn::Connect(ctx.Context(), {opts});
  if (!connected.ok()) return {nullptr, labelederror::NewFromError(connected.error())};
  std::shared_ptr<quarn::Client> client = std::move(connected).value();

  std::string description =
      fmt::format("Pinging deployment at {} to establish initial connection.", util::RedactPasswordsInURI(uri));
  LabeledError err = retryer.WithOperationLogLevel(logger::Level::kInfo)
                         .RunForTransientErrorsOnly(ctx, description, [&](const opcontext::C& actx, retry::State&) {
                           // Uses actx, the context of the current attempt, so whatever the
                           // retryer attaches to that attempt applies to the ping; ctx would
                           // bypass it.
                           return labelederror::NewFromError(client->Ping(actx.Context()).error());
                         });
  if (err) {
    // A client nobody holds would keep its monitor threads and connections to the end of the process.
    (void)client->Disconnect(ctx.Context());
    return {nullptr, labelederror::Wrap(err, "failed to connect to server")};
  }
  return {client, nullptr};
}

}  // namespace kelvane::access::connect
