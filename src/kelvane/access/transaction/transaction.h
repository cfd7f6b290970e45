#pragma once
// Ephemeral transactions: a function run against the destination inside a transaction that is never committed.
// The function may write scratch documents and read them back under the destination's own comparison rules;
// nothing it wrote survives the call or becomes visible to others. Each call owns its session; calls may run on
// several threads at once.
#include <string>
#include <utility>

#include "base/scope_exit.h"
#include "kelvane/access/handles/handles.h"
#include "kelvane/runtime/flagvalues/flagvalues.h"

namespace kelvane::access::transaction {

namespace detail {
// The session context and the client handle a function gets.
struct ephemeral {
  access::handles::DestinationSession session;
  opcontext::C sessionCtx;
  access::handles::DestinationClient client;
};
// Starts the session (default read preference primary, w:1; snapshot reads) and its transaction; the session is
// ended already when this fails.
std::pair<std::optional<ephemeral>, labelederror::LabeledError> begin(const opcontext::C& ctx,
                                                                      const access::handles::DestinationClient& client,
                                                                      const std::string& identifier);
}  // namespace detail

// Runs fn(sessionCtx, client) in a transaction on the destination and aborts it by ending the session. fn's
// result and error come back unchanged; fn is not called when the session or the transaction cannot be
// started (errors "failed to start session (options: ...)" / "failed to start transaction (options: ...)").
template <typename T, typename Fn>
std::pair<T, labelederror::LabeledError> DoInEphemeralTransaction(const opcontext::C& ctx,
                                                                  const access::handles::DestinationClient& client,
                                                                  const std::string& identifier, Fn&& fn) {
  auto [e, err] = detail::begin(ctx, client, identifier);
  if (err) return {T{}, err};
  const base::ScopeExit endOnReturn([&session = e->session, &ctx] { session.EndSession(ctx); });
  return fn(e->sessionCtx, e->client);
}

}  // namespace kelvane::access::transaction
