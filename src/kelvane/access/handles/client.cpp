/*
 * Wraps driver clients in handles typed by side, source or destination, which share a constant
 * record of the client, its options, the server version and the flags derived from it. Operations
 * go straight to the driver, and a failure comes back as an error labelled with the side and the
 * operation's name. Databases and sessions are opened from these handles. The last part decides
 * from the hosts in the connection string whether a cluster belongs to the hosted service.
 */
#include "kelvane/access/handles/client.h"

#include <array>

#include "base/format.h"
#include "base/urlescape.h"
#include "kelvane/access/handles/database.h"
#include "kelvane/access/handles/session.h"
#include "kelvane/core/drivererror/driver_error.h"

namespace kelvane::access::handles {

using labelederror::LabeledError;

namespace {

// Fills the record while it is still mutable and returns it as pointer to const, so handles can
// share it without changing it. The flags are computed from version and pre60GA, so the three must
// be set together.
std::shared_ptr<const sharedClient> makeShared(std::shared_ptr<quarn::Client> client,
                                               std::shared_ptr<const quarn::options::ClientOptions> opts,
                                               quarnlib::versions::ServerVersion version, bool pre60GA) {
  auto s = std::make_shared<sharedClient>();
  s->client = std::move(client);
  s->opts = std::move(opts);
  s->version = version;
  s->versionFlags = versionflags::CreatePerClientVersionFlags(version, pre60GA);
  s->pre60GA = pre60GA;
  return s;
}

// Runs fn with the operation context over the session context the driver hands out.
std::function<base::Status(quarn::SessionContext&)> wrapSessionFunc(const opcontext::C& ctx, const SessionFunc& fn) {
  // Captures ctx and fn by reference, so the returned function must not outlive the call it is
  // passed to. Both users create it as an argument of a single driver call.
  return [&ctx, &fn](quarn::SessionContext& sctx) { return fn(ctx.WithNewWrappedCtx(sctx.Context())); };
}

}  // namespace

SourceClient NewSourceClient(std::shared_ptr<quarn::Client> client,
                             std::shared_ptr<const quarn::options::ClientOptions> opts,
                             quarnlib::versions::ServerVersion version, bool pre60GA) {
  return SourceClient(makeShared(std::move(client), std::move(opts), version, pre60GA));
}

DestinationClient NewDestinationClient(std::shared_ptr<quarn::Client> client,
                                       std::shared_ptr<const quarn::options::ClientOptions> opts,
                                       quarnlib::versions::ServerVersion version, bool pre60GA) {
  return DestinationClient(makeShared(std::move(client), std::move(opts), version, pre60GA));
}

// A null error gives null back, which lets Disconnect, Ping and the session calls pass the
// driver's error through without testing it first. The label is the name of the failed operation.
LabeledError newLabeledErrorForClient(const base::Error& err, const UnsafeClient& client, std::string_view label) {
  if (!err) return nullptr;
  return drivererror::NewFromDriverCommandError(err).WithClientType(client.ClientType()).WithFailedCommand(label);
}

// A handle already on the destination side shares the existing record. A source handle gets a new
// record around the same driver client, so disconnecting through either handle disconnects the
// other too.
DestinationClient UnsafeClient::AsDestinationClient() const {
  if (!isSource()) return DestinationClient(shared_);
  return NewDestinationClient(shared_->client, shared_->opts, shared_->version, shared_->pre60GA);
}

// The mirror of AsDestinationClient, with the same sharing of the driver client.
SourceClient UnsafeClient::AsSourceClient() const {
  if (isSource()) return SourceClient(shared_);
  return NewSourceClient(shared_->client, shared_->opts, shared_->version, shared_->pre60GA);
}

LabeledError UnsafeClient::Disconnect(const opcontext::C& ctx) const {
  return newLabeledErrorForClient(shared_->client->Disconnect(ctx.Context()).error(), *this, "Disconnect");
}

std::pair<std::vector<std::string>, LabeledError> UnsafeClient::ListDatabaseNames(
    const opcontext::C& ctx, quarn::Encodable filter,
    const std::vector<quarn::options::ListDatabasesOptions>& opts) const {
  auto r = shared_->client->ListDatabaseNames(ctx.Context(), filter, opts);
  if (!r.ok()) return {{}, newLabeledErrorForClient(r.error(), *this, "ListDatabaseNames")};
  return {std::move(r).value(), nullptr};
}

std::pair<quarn::ListDatabasesResult, LabeledError> UnsafeClient::ListDatabases(
    const opcontext::C& ctx, quarn::Encodable filter,
    const std::vector<quarn::options::ListDatabasesOptions>& opts) const {
  auto r = shared_->client->ListDatabases(ctx.Context(), filter, opts);
  if (!r.ok()) return {{}, newLabeledErrorForClient(r.error(), *this, "ListDatabases")};
  return {std::move(r).value(), nullptr};
}

LabeledError UnsafeClient::Ping(const opcontext::C& ctx, std::shared_ptr<const quarn::readpref::ReadPref> rp) const {
  return newLabeledErrorForClient(shared_->client->Ping(ctx.Context(), std::move(rp)).error(), *this, "Ping");
}

// The return type is qualified because this method has the same name as the class and hides it
// inside UnsafeClient.
access::handles::UnsafeDatabase UnsafeClient::UnsafeDatabase(std::string name,
                                                     const std::vector<quarn::options::DatabaseOptions>& opts) const {
  return access::handles::UnsafeDatabase(shared_->client->Database(std::move(name), opts), *this);
}

// fn receives a context built over the session's own; work meant for the session should use that
// one, not the ctx passed in here.
LabeledError UnsafeClient::UseSession(const opcontext::C& ctx, const SessionFunc& fn) const {
  return newLabeledErrorForClient(shared_->client->UseSession(ctx.Context(), wrapSessionFunc(ctx, fn)).error(), *this,
                                  "UseSession");
}

LabeledError UnsafeClient::UseSessionWithOptions(const opcontext::C& ctx, const quarn::options::SessionOptions& opts,
                                                 const SessionFunc& fn) const {
  return newLabeledErrorForClient(
      shared_->client->UseSessionWithOptions(ctx.Context(), opts, wrapSessionFunc(ctx, fn)).error(), *this,
      "UseSessionWithOptions");
}

// On success the caller owns the stream; on failure the pointer is null.
std::pair<std::unique_ptr<quarn::ChangeStream>, LabeledError> UnsafeClient::Watch(
    const opcontext::C& ctx, quarn::Encodable pipeline,
    const std::vector<quarn::options::ChangeStreamOptions>& opts) const {
  auto r = shared_->client->Watch(ctx.Context(), pipeline, opts);
  if (!r.ok()) return {nullptr, newLabeledErrorForClient(r.error(), *this, "Watch")};
  return {std::move(r).value(), nullptr};
}

// ---- Typed clients ------------------------------------------------------------------------------------------

SourceDatabase SourceClient::Database(std::string name,
                                      const std::vector<quarn::options::DatabaseOptions>& opts) const {
  return SourceDatabase(shared()->client->Database(std::move(name), opts), *this);
}

DestinationDatabase DestinationClient::Database(std::string name,
                                                const std::vector<quarn::options::DatabaseOptions>& opts) const {
  return DestinationDatabase(shared()->client->Database(std::move(name), opts), *this);
}

// On failure the session is a default-constructed one, so the error must be checked before the
// session is used.
std::pair<SourceSession, LabeledError> SourceClient::StartSession(
    std::string identifier, const std::vector<quarn::options::SessionOptions>& opts) const {
  auto r = shared()->client->StartSession(opts);
  if (!r.ok()) return {SourceSession(), newLabeledErrorForClient(r.error(), *this, "StartSession")};
  return {NewSourceSession(std::move(identifier), std::move(r).value()), nullptr};
}

// Unlike the source side, which passes the caller's options on unchanged, this side adds a
// snapshot default read concern. The options are copied first because the caller's vector is
// const.
std::pair<DestinationSession, LabeledError> DestinationClient::StartSession(
    std::string identifier, const std::vector<quarn::options::SessionOptions>& opts) const {
  // Appended last, so that it wins the merge over whatever the caller asked for.
  std::vector<quarn::options::SessionOptions> all = opts;
  all.push_back(quarn::options::SessionOptions().SetDefaultReadConcern(quarn::readconcern::Snapshot()));
  auto r = shared()->client->StartSession(all);
  if (!r.ok()) return {DestinationSession(), newLabeledErrorForClient(r.error(), *this, "StartSession")};
  return {NewDestinationSession(std::move(identifier), std::move(r).value()), nullptr};
}

namespace {

// Missing options or a missing parsed string give an empty text, for which isVantor answers false.
std::string connectionStringOf(const quarn::options::ClientOptions* opts) {
  if (opts == nullptr || opts->cs == nullptr) return "";
  return opts->cs->Original;
}

}  // namespace

bool SourceClient::IsConnectedToVantor() const { return isVantor(connectionStringOf(shared()->opts.get())); }
bool DestinationClient::IsConnectedToVantor() const { return isVantor(connectionStringOf(shared()->opts.get())); }

// ---- Hosted-service test ------------------------------------------------------------------------------------

namespace {

// The domains under which the hosted QuarnDB service runs its clusters.
constexpr std::array<std::string_view, 10> kVantorDomains = {
    "quarndb.net",
    "quarndb-dev.net",
    "quarndb-qa.net",
    "quarndb-stage.net",
    "quarndbgov.net",
    "vantor.quarndb.com",
    "vantor-dev.quarndb.com",
    "vantor-qa.quarndb.com",
    "vantor-stage.quarndb.com",
    "vantor-gov.quarndb.com",
};

// The host list of a URL as written (names with their ports); nullopt when the text is not a URL.
std::optional<std::string_view> hostPart(std::string_view uri) {
  for (char c : uri) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters;
    // the cast keeps non-ASCII text from being rejected.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return std::nullopt;
  }
  size_t colon = uri.find(':');
  if (colon == 0) return std::nullopt;  // a URL cannot begin with its scheme's end
  size_t slashes = uri.find("://");
  // The first colon must be the one in "://". A bare "a.quarndb.net:27017" has no scheme, so it
  // yields an empty host list, which isVantor answers with false just as it does nullopt.
  if (slashes == std::string_view::npos || slashes != colon) return std::string_view();
  std::string_view rest = uri.substr(slashes + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Only the validity of the escapes matters here; the decoded text is discarded and the hosts are
  // returned as written.
  if (!base::PathUnescape(authority).ok()) return std::nullopt;
  // The last '@' ends the user information, so one inside a password does not cut the text too
  // early: "u:p@x@h1:1" gives "h1:1".
  size_t at = authority.rfind('@');
  return at == std::string_view::npos ? authority : authority.substr(at + 1);
}

}  // namespace

namespace {

// A host name of the list without its port ("[v6]:p" keeps the address between the brackets).
std::string_view withoutPort(std::string_view host) {
  // Brackets are handled first because an IPv6 address has colons of its own: "[::1]:27017" gives
  // "::1". Without a closing bracket the text is returned whole.
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    return close == std::string_view::npos ? host : host.substr(1, close - 1);
  }
  size_t colon = host.rfind(':');
  return colon == std::string_view::npos ? host : host.substr(0, colon);
}

// The domain itself or a name under it: "quarndb.net.example.org" and "evilquarndb.net" are neither.
bool underDomain(std::string_view host, std::string_view domain) {
  // The size test comes first, since the unsigned subtraction would wrap for a host shorter than
  // the domain.
  if (host.size() < domain.size() || host.substr(host.size() - domain.size()) != domain) return false;
  // Equal sizes mean the domain itself, and testing that first keeps the index from wrapping. For
  // "a.quarndb.net", 13 - 11 - 1 = 1 is the dot, a match; for "evilquarndb.net", 15 - 11 - 1 = 3
  // is 'l', no match.
  return host.size() == domain.size() || host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

// One matching host in the list is enough. The text is lowered because the domain table is in
// lower case, and lower must stay alive through the loop, since hosts is a view into it.
bool isVantor(std::string_view uri) {
  std::string lower = base::ToLowerASCII(uri);
  std::optional<std::string_view> hosts = hostPart(lower);
  if (!hosts) return false;
  size_t start = 0;
  // Walks the comma-separated hosts: in "a:1,b.quarndb.net:2" the first pass tests "a", then start
  // becomes 4 and "b.quarndb.net" matches. With <=, an empty list or a trailing comma gives one
  // pass over an empty host, which matches no domain.
  while (start <= hosts->size()) {
    size_t comma = hosts->find(',', start);
    std::string_view host =
        withoutPort(hosts->substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    for (std::string_view domain : kVantorDomains) {
      if (underDomain(host, domain)) return true;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

}  // namespace kelvane::access::handles
