/*
 * Authenticates connections with an access token that comes from a callback, either the caller's
 * own or one built for Azure or GCP. Auth tries the cached token first; if the server refuses it,
 * the token is dropped and, after a pause, the human or the machine flow gets another through
 * getAccessToken. mu_ guards the cached token, its generation number, the refresh token and the
 * identity provider's description. Each fetched token gets the next generation number, which is
 * also noted on the connection that fetched it, so a connection carrying an older number does not
 * discard a newer token.
 */
#include "quarn-driver/driver/auth/oidc.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/parse_number.h"
#include "base/urlescape.h"

namespace quarn::driver::auth {

namespace {

constexpr std::chrono::minutes kHumanCallbackLimit{5};
constexpr std::chrono::seconds kMachineCallbackLimit{60};
constexpr std::chrono::milliseconds kPauseAfterRefusedToken{100};
constexpr std::string_view kTokenResource = "TOKEN_RESOURCE";
constexpr std::string_view kEnvironment = "ENVIRONMENT";
constexpr std::string_view kAllowedHosts = "ALLOWED_HOSTS";

// The hosted service's own domains, then loopback; each with an optional port.
const std::vector<std::shared_ptr<const re2::RE2>>& defaultAllowedHosts() {
  // Built once, on first use, and deliberately not freed, so the list stays usable during program
  // shutdown. Initialisation of a function's static is thread-safe in C++.
  static const auto* patterns = [] {
    auto* p = new std::vector<std::shared_ptr<const re2::RE2>>;
    // The anchors matter because the check uses PartialMatch, which would otherwise accept a match
    // in the middle of an address. The leading ".*[.]" requires a dot before the domain, so a
    // longer name that merely ends in the same letters does not match.
    for (const char* pattern :
         {R"(^.*[.]quarndb[.]com(:\d+)?$)", R"(^.*[.]quarndb[.]net(:\d+)?$)", R"(^.*[.]quarndb[.]cloud(:\d+)?$)",
          R"(^.*[.]quarndb[.]io(:\d+)?$)", R"(^localhost(:\d+)?$)", R"(^127[.]0[.]0[.]1(:\d+)?$)", R"(^::1(:\d+)?$)"}) {
      p->push_back(std::make_shared<const re2::RE2>(pattern));
    }
    return p;
  }();
  return *patterns;
}

// Keys are compared exactly, including case. A property that is present but empty comes back as an
// empty string, which callers can tell apart from a missing one.
std::optional<std::string> prop(const std::optional<std::map<std::string, std::string>>& props, std::string_view key) {
  if (!props) return std::nullopt;
  auto it = props->find(std::string(key));
  if (it == props->end()) return std::nullopt;
  return it->second;
}

// A conversation of one step: the token, which the server accepts or refuses.
class oidcOneStep final : public SaslClient {
 public:
  explicit oidcOneStep(std::string accessToken) : accessToken_(std::move(accessToken)) {}
  base::Status Start(std::string* mechanism, std::string* payload) override {
    *mechanism = std::string(QuarnDBOIDC);
    *payload = jwtStepRequest(accessToken_);
    return nullptr;
  }
  // Start has already sent the token, so a further challenge from the server is an error.
  base::Result<std::string> Next(const base::Context&, std::string_view) override {
    return newAuthError("unexpected step in OIDC authentication", nullptr);
  }
  bool Completed() const override { return true; }

 private:
  std::string accessToken_;
};

}  // namespace

// Reads the server's description of its identity provider. Missing keys leave their fields empty,
// while a key of the wrong type fails the whole decoding, so a caller never gets a half-read
// description as a success.
base::Result<IDPInfo> decodeIDPInfo(std::string_view payload) {
  bsoncore::Document doc(base::ViewOf(payload));
  // The payload comes from the server, so its structure is checked before any key is looked up in
  // it.
  KL_RETURN_IF_ERROR(doc.Validate());
  IDPInfo info;
  // Copies one string element into out. A failed lookup counts as "not there" and succeeds without
  // touching out; only a value that is not a string is an error.
  auto text = [&](std::string_view key, std::string& out) -> base::Status {
    base::Result<bsoncore::Value> v = doc.LookupErr(key);
    if (!v.ok()) return nullptr;
    std::optional<std::string> s = v->StringValueOK();
    if (!s) return base::NewError(fmt::format("error decoding key {}: not a string", key));
    out = std::move(*s);
    return nullptr;
  };
  KL_RETURN_IF_ERROR(text("issuer", info.Issuer));
  KL_RETURN_IF_ERROR(text("clientId", info.ClientID));
  if (base::Result<bsoncore::Value> v = doc.LookupErr("requestScopes"); v.ok()) {
    std::optional<bsoncore::Array> arr = v->ArrayOK();
    // A value that is not an array is turned into an error result here, so that it and an array
    // that cannot be read share the one check below.
    base::Result<std::vector<bsoncore::Value>> values =
        arr ? arr->Values() : base::Result<std::vector<bsoncore::Value>>(base::NewError("not an array"));
    if (!values.ok()) return base::NewError("error decoding key requestScopes: not an array of strings");
    for (const bsoncore::Value& scope : *values) {
      std::optional<std::string> s = scope.StringValueOK();
      if (!s) return base::NewError("error decoding key requestScopes: not an array of strings");
      info.RequestScopes.push_back(std::move(*s));
    }
  }
  return info;
}

namespace {

// The human flow without a known identity provider: the principal first, the server's description of its
// identity provider back, then the token.
class oidcTwoStep final : public SaslClient {
 public:
  // Keeps references to the connection, the authenticator and the callback, all of which must
  // outlive the conversation. doAuthHuman meets this by running the conversation inside its own
  // call.
  oidcTwoStep(driver::Connection& conn, OIDCAuthenticator& oa, const OIDCCallback& human, std::string userName)
      : conn_(conn), oa_(oa), human_(human), userName_(std::move(userName)) {}
  base::Status Start(std::string* mechanism, std::string* payload) override {
    *mechanism = std::string(QuarnDBOIDC);
    *payload = principalStepRequest(userName_);
    return nullptr;
  }
  // Answers the server's description with a token. The description travels in args, so
  // getAccessToken can pass it to the callback and then store it, which lets a later Auth skip the
  // principal step.
  base::Result<std::string> Next(const base::Context& ctx, std::string_view challenge) override {
    base::Result<IDPInfo> info = decodeIDPInfo(challenge);
    if (!info.ok()) return base::Wrap(info.error(), "error unmarshaling BSON document");
    OIDCArgs args;
    args.IDPInfo = std::move(*info);
    // This may return without running the callback, if another connection has cached a token since
    // this conversation began.
    KL_ASSIGN_OR_RETURN(std::string token, oa_.getAccessToken(ctx, conn_, std::move(args), human_));
    return jwtStepRequest(token);
  }
  bool Completed() const override { return true; }

 private:
  driver::Connection& conn_;
  OIDCAuthenticator& oa_;
  const OIDCCallback& human_;
  std::string userName_;
};

// Builds a BSON document with one string element, or with none when the key is empty. Key "jwt"
// and value "abc" take 4 + 1 + 4 + 4 + 4 + 1 = 18 bytes: length, type, key, string length, string,
// end. An empty document takes 5.
std::string oneElementDocument(std::string_view key, std::string_view value) {
  bsoncore::Buffer d;
  int32_t start = bsoncore::AppendDocumentStart(d);
  if (!key.empty()) bsoncore::AppendStringElement(d, key, value);
  bsoncore::CloseDocument(d, start);
  return std::string(base::TextOf(d));
}

}  // namespace

std::string jwtStepRequest(std::string_view token) { return oneElementDocument("jwt", token); }

std::string principalStepRequest(std::string_view principal) {
  // Without a user name the element is left out altogether, rather than sent as an empty string.
  return principal.empty() ? oneElementDocument("", "") : oneElementDocument("n", principal);
}

// Turns each glob into an anchored pattern with an optional port: "db*.local" becomes
// "^db.*[.]local(:\d+)?$", which accepts "db1.local:27017" but not "db1.local.net". The first
// pattern that does not compile fails the whole list.
base::Result<std::vector<std::shared_ptr<const re2::RE2>>> createPatternsForGlobs(
    const std::vector<std::string>& globs) {
  std::vector<std::shared_ptr<const re2::RE2>> out;
  for (const std::string& glob : globs) {
    std::string pattern;
    for (char c : glob) {
      if (c == '.') {
        // Put in brackets so that it matches only a real dot; a bare one would match any
        // character.
        pattern += "[.]";
      } else if (c == '*') {
        pattern += ".*";
      } else {
        pattern += c;
      }
    }
    // Quiet stops RE2 from logging a bad pattern itself; the error goes back to the caller
    // instead.
    auto re = std::make_shared<const re2::RE2>("^" + pattern + R"((:\d+)?$)", re2::RE2::Quiet);
    if (!re->ok()) return base::NewError(fmt::format("error parsing regexp: {}", re->error()));
    out.push_back(std::move(re));
  }
  return out;
}

base::Result<std::shared_ptr<Authenticator>> newOIDCAuthenticator(const Cred& cred, const HTTPClientPtr& httpClient) {
  KL_ASSIGN_OR_RETURN(std::shared_ptr<OIDCAuthenticator> a, OIDCAuthenticator::newOIDCAuthenticator(cred, httpClient));
  return std::shared_ptr<Authenticator>(std::move(a));
}

// Checks the credential before building anything, so contradictory settings are reported here and
// not at the first connection. Having neither a callback nor an environment is not an error yet;
// Auth reports that when it needs a token.
base::Result<std::shared_ptr<OIDCAuthenticator>> OIDCAuthenticator::newOIDCAuthenticator(const Cred& cred,
                                                                                         HTTPClientPtr httpClient,
                                                                                         base::Clock* clock) {
  if (!cred.Source.empty() && cred.Source != "$external") {
    return newAuthError("QUARNDB-OIDC source must be empty or $external", nullptr);
  }
  if (!cred.Password.empty()) {
    return newAuthError(fmt::format("password cannot be specified for {}", base::Quote(QuarnDBOIDC)), nullptr);
  }
  if (std::optional<std::string> env = prop(cred.Props, kEnvironment)) {
    // The lower-case copy is used for the comparisons only; the messages quote the value as it was
    // given.
    const std::string lower = base::ToLowerASCII(*env);
    if ((lower == "azure" || lower == "gcp") && !prop(cred.Props, kTokenResource)) {
      return newAuthError(fmt::format("{} must be specified for {} {}", base::Quote(kTokenResource), base::Quote(*env),
                                      base::Quote(kEnvironment)),
                          nullptr);
    }
    // These environments exclude callbacks of the caller's own, so that there is no doubt about
    // where the token comes from.
    if ((lower == "azure" || lower == "gcp" || lower == "test") &&
        (cred.OIDCMachineCallback || cred.OIDCHumanCallback)) {
      return newAuthError(
          fmt::format("OIDC callbacks are not allowed for {} {}", base::Quote(*env), base::Quote(kEnvironment)),
          nullptr);
    }
  }
  std::shared_ptr<OIDCAuthenticator> a(new OIDCAuthenticator());
  a->AuthMechanismProperties = cred.Props;
  a->OIDCMachineCallback = cred.OIDCMachineCallback;
  a->OIDCHumanCallback = cred.OIDCHumanCallback;
  a->userName_ = cred.Username;
  a->httpClient_ = std::move(httpClient);
  // May be null, in which case Auth uses the system clock for its pause.
  a->clock_ = clock;
  // Runs after the properties are stored, since it reads the host list from them. A glob that does
  // not compile makes the construction fail.
  KL_RETURN_IF_ERROR(a->setAllowedHosts());
  return a;
}

OIDCAuthenticator::~OIDCAuthenticator() = default;

// A list given in the properties replaces the default one entirely; the two are not merged.
base::Status OIDCAuthenticator::setAllowedHosts() {
  std::optional<std::string> hosts = prop(AuthMechanismProperties, kAllowedHosts);
  if (!hosts) {
    allowedHosts_ = defaultAllowedHosts();
    return nullptr;
  }
  std::vector<std::string> globs;
  for (std::string_view g : base::Split(*hosts, ',')) globs.emplace_back(g);
  KL_ASSIGN_OR_RETURN(allowedHosts_, createPatternsForGlobs(globs));
  return nullptr;
}

// Succeeds on the first pattern that matches. The patterns already tried are collected along the
// way, so the refusal can show the full list; with no patterns at all, every address is refused.
base::Status OIDCAuthenticator::validateConnectionAddressWithAllowedHosts(const driver::Connection& conn) const {
  const std::string address = conn.Address().String();
  std::string list;
  for (const auto& re : allowedHosts_) {
    if (re2::RE2::PartialMatch(address, *re)) return nullptr;
    if (!list.empty()) list += " ";
    list += re->pattern();
  }
  return newAuthError(
      fmt::format("address {} not allowed by {}: [{}]", base::Quote(address), base::Quote(kAllowedHosts), list),
      nullptr);
}

// Replaces the cached token without advancing the generation number, which only storeLocked does.
void OIDCAuthenticator::SetAccessToken(std::string token) {
  base::MutexLock lk(mu_);
  accessToken_ = std::move(token);
}

// Needs a connection in cfg, because the token's generation is kept on it. An error from the
// cached token's conversation is not returned unless the context has ended; otherwise the outcome
// of the flow that follows decides.
base::Status OIDCAuthenticator::Auth(const base::Context& ctx, AuthConfig& cfg) {
  if (cfg.Connection == nullptr) {
    return newAuthError(fmt::format("config must be set for {} authentication", base::Quote(QuarnDBOIDC)), nullptr);
  }
  std::string cached;
  std::optional<std::string> refresh;
  std::optional<IDPInfo> idp;
  {
    // Copies the shared state and releases the lock before any network traffic. The lock must not
    // be held across a conversation, since getAccessToken takes it again further down.
    base::MutexLock lk(mu_);
    cached = accessToken_;
    refresh = refreshToken_;
    idp = idpInfo_;
  }
  if (!cached.empty()) {
    base::Status st = ConductSaslConversation(ctx, cfg, "$external", std::make_unique<oidcOneStep>(cached));
    if (st.ok()) return nullptr;
    // The caller gave up (cancelled, or out of time): the token was never judged, so it stays for the
    // connections that come next.
    if (ctx.Err()) return st;
    // Refused: another token is needed; the pause keeps a server that refuses everything from being hammered.
    invalidateAccessToken(*cfg.Connection);
    // A clock supplied at construction takes the place of the system clock, so the pause can be
    // controlled from outside.
    base::Clock& clock = clock_ ? *clock_ : base::SystemClock();
    // A call whose context ends here stops rather than asking the callback for a token it could not use.
    KL_RETURN_IF_ERROR(clock.Sleep(ctx, kPauseAfterRefusedToken));
  }
  // The human callback takes precedence: when it is set, neither the machine callback nor the
  // built-in providers are consulted.
  if (OIDCHumanCallback) return doAuthHuman(ctx, cfg, idp, refresh);
  OIDCCallback callback = OIDCMachineCallback;
  if (!callback) {
    base::Result<OIDCCallback> provider = providerCallback();
    if (!provider.ok()) return base::Wrap(provider.error(), "error getting built-in OIDC provider");
    callback = std::move(*provider);
  }
  // Reached with an empty callback when the caller set none and there is no ENVIRONMENT property,
  // for which providerCallback returns an empty function instead of an error.
  if (!callback) return newAuthError("no OIDC callback provided", nullptr);
  return doAuthMachine(ctx, cfg, callback);
}

// Takes the short route when the identity provider is already known: fetch a token, then send it
// in one step. Otherwise the two-step conversation first asks the server for the description and
// fetches the token midway.
base::Status OIDCAuthenticator::doAuthHuman(const base::Context& ctx, AuthConfig& cfg,
                                            const std::optional<IDPInfo>& idpInfo,
                                            const std::optional<std::string>& refreshToken) {
  // Must come before both routes, so that the callback is not run and no principal is sent for a
  // host outside the allowed list.
  KL_RETURN_IF_ERROR(validateConnectionAddressWithAllowedHosts(*cfg.Connection));
  // One limit spans the whole flow, callback and conversation together, because in the two-step
  // route the callback runs inside the conversation.
  base::CancelableContext limited = base::WithTimeout(ctx, kHumanCallbackLimit);
  base::Status st;
  if (idpInfo) {
    OIDCArgs args;
    args.IDPInfo = idpInfo;
    // Comes from the copy Auth made at its start. If the callback fails with it, getAccessToken
    // drops it and asks once more without it.
    args.RefreshToken = refreshToken;
    base::Result<std::string> token = getAccessToken(limited.ctx, *cfg.Connection, std::move(args), OIDCHumanCallback);
    st = token.ok() ? ConductSaslConversation(limited.ctx, cfg, "$external", std::make_unique<oidcOneStep>(*token))
                    : base::Status(token.error());
  } else {
    st = ConductSaslConversation(limited.ctx, cfg, "$external",
                                 std::make_unique<oidcTwoStep>(*cfg.Connection, *this, OIDCHumanCallback, userName_));
  }
  limited.cancel();
  return st;
}

// Fetches the token before talking to the server, with empty arguments, as this flow has neither a
// provider description nor a refresh token to pass on.
base::Status OIDCAuthenticator::doAuthMachine(const base::Context& ctx, AuthConfig& cfg, const OIDCCallback& callback) {
  base::CancelableContext limited = base::WithTimeout(ctx, kMachineCallbackLimit);
  base::Result<std::string> token = getAccessToken(limited.ctx, *cfg.Connection, OIDCArgs{}, callback);
  // The limit applies to fetching the token only; the conversation below runs under the caller's
  // own context.
  limited.cancel();
  if (!token.ok()) return token.error();
  return ConductSaslConversation(ctx, cfg, "$external", std::make_unique<oidcOneStep>(*token));
}

// The caller must hold mu_. The number is advanced before it is copied to the connection, so both
// agree: after generation 4, the new token and this connection carry 5. A credential without a
// refresh token clears the previous one.
void OIDCAuthenticator::storeLocked(driver::Connection& conn, const OIDCCredential& cred) {
  accessToken_ = cred.AccessToken;
  ++tokenGenID_;
  conn.SetOIDCTokenGenID(tokenGenID_);
  refreshToken_ = cred.RefreshToken;
}

// Returns the cached token if there is one, otherwise runs the callback and stores its result. A
// failed call with a refresh token is followed by a second call without it, and only the second
// call's error reaches the caller.
base::Result<std::string> OIDCAuthenticator::getAccessToken(const base::Context& ctx, driver::Connection& conn,
                                                            OIDCArgs args, const OIDCCallback& callback) {
  // Held while the callback runs, so connections that need a token at the same moment wait here
  // and then find the one just stored, instead of each running the callback.
  base::MutexLock lk(mu_);
  if (!accessToken_.empty()) return accessToken_;
  if (args.RefreshToken) {
    base::Result<std::optional<OIDCCredential>> cred = callback(ctx, args);
    // Both an error and an empty credential count as a failed refresh. On success idpInfo_ is left
    // as it is, since the refresh used the description already known.
    if (cred.ok() && *cred) {
      storeLocked(conn, **cred);
      return accessToken_;
    }
    // Cleared in the cache and in the arguments: the first so that later calls do not try it
    // again, the second so that the call below starts from scratch.
    refreshToken_.reset();
    args.RefreshToken.reset();
  }
  base::Result<std::optional<OIDCCredential>> cred = callback(ctx, args);
  if (!cred.ok()) return cred.error();
  if (!*cred) return newAuthError("OIDC callback returned nil credential with no specified error", nullptr);
  storeLocked(conn, **cred);
  // Stored only after the callback has succeeded, so a failed attempt does not leave a description
  // behind for the next Auth.
  idpInfo_ = args.IDPInfo;
  return accessToken_;
}

// Drops only the access token. The refresh token and the provider's description stay, so the next
// human flow can try a refresh first.
void OIDCAuthenticator::invalidateAccessToken(driver::Connection& conn) {
  base::MutexLock lk(mu_);
  // With the cache at generation 5, a connection at 4 leaves the token alone, while one at 5
  // clears it and goes back to 0. A connection at 0 has no generation on record and clears it as
  // well.
  const uint64_t gen = conn.OIDCTokenGenID();
  // A connection whose token is older than the cache's leaves it: another connection already replaced it.
  if (gen == 0 || gen >= tokenGenID_) {
    accessToken_.clear();
    conn.SetOIDCTokenGenID(0);
  }
}

base::Status OIDCAuthenticator::Reauth(const base::Context& ctx, AuthConfig& cfg) {
  // A missing connection is passed over here and refused by Auth. If the cache holds a newer token
  // than this connection's, it survives this step and Auth tries it first.
  if (cfg.Connection != nullptr) invalidateAccessToken(*cfg.Connection);
  return Auth(ctx, cfg);
}

// Offers a conversation only when a token is cached, and never runs a callback to get one. Without
// a token the result is a null pointer with success, so callers must check for it.
base::Result<std::unique_ptr<SpeculativeConversation>> OIDCAuthenticator::CreateSpeculativeConversation() {
  base::MutexLock lk(mu_);
  if (accessToken_.empty()) return std::unique_ptr<SpeculativeConversation>();
  return std::unique_ptr<SpeculativeConversation>(
      std::make_unique<saslConversation>(std::make_unique<oidcOneStep>(accessToken_), "$external", true));
}

// Chooses the built-in source by the ENVIRONMENT property. No property gives an empty callback and
// no error; a value that matches neither provider is an error.
base::Result<OIDCCallback> OIDCAuthenticator::providerCallback() const {
  std::optional<std::string> env = prop(AuthMechanismProperties, kEnvironment);
  if (!env) return OIDCCallback();
  std::optional<std::string> resource = prop(AuthMechanismProperties, kTokenResource);
  if (*env == "gcp") {
    if (!resource)
      return newAuthError(fmt::format("{} must be specified for GCP OIDC", base::Quote(kTokenResource)), nullptr);
    return gcpCallback(*resource, httpClient_);
  }
  if (*env == "azure") {
    if (!resource) {
      return newAuthError(fmt::format("{} must be specified for Azure OIDC", base::Quote(kTokenResource)), nullptr);
    }
    // The user name serves as the client ID in the Azure request.
    return azureCallback(*resource, userName_, httpClient_);
  }
  return newAuthError(fmt::format("{} {} not supported for QUARNDB-OIDC", base::Quote(kEnvironment), base::Quote(*env)),
                      nullptr);
}

namespace {

// The reference is valid only while its owner lives; the callbacks below capture the shared
// pointer, which keeps a supplied client alive for the whole request.
const internal::httputil::HTTPClient& clientOrDefault(const HTTPClientPtr& c) {
  return c ? *c : *internal::httputil::DefaultHTTPClient();
}

// One GET to a cloud metadata service; the body of a 200 reply. `idp` names the provider in the texts.
base::Result<std::string> metadataGet(const base::Context& ctx, const internal::httputil::HTTPClient& client,
                                      std::string url, std::vector<std::pair<std::string, std::string>> header,
                                      std::string_view idp) {
  internal::httputil::Request req{"GET", std::move(url), std::move(header), ""};
  base::Result<internal::httputil::Response> resp = internal::httputil::Do(client, ctx, req);
  if (!resp.ok())
    return newAuthError(fmt::format("error getting access token from {} Identity Provider", idp), resp.error());
  // A reply with any other status is an error even if it has a body, so an error page cannot be
  // taken for a token.
  if (resp->StatusCode != 200) {
    return newAuthError(
        fmt::format("failed to get a valid response from {} Identity Provider, http code: {}", idp, resp->StatusCode),
        nullptr);
  }
  return std::move(resp->Body);
}

}  // namespace

// The callback owns copies of the resource and the client pointer, so it can outlive the call that
// made it.
OIDCCallback gcpCallback(std::string resource, HTTPClientPtr httpClient) {
  return [resource = std::move(resource), httpClient = std::move(httpClient)](
             const base::Context& ctx, const OIDCArgs&) -> base::Result<std::optional<OIDCCredential>> {
    const internal::httputil::HTTPClient& client = clientOrDefault(httpClient);
    // The body as a whole is the token, with no expiry beside it. The resource is escaped so that
    // a character such as "&" stays inside the audience value, and the metadata service turns down
    // requests that lack the Metadata-Flavor header.
    KL_ASSIGN_OR_RETURN(std::string token,
                        metadataGet(ctx, client,
                                    client.GCPMetadataEndpoint +
                                        "/computeMetadata/v1/instance/service-accounts/default/identity?audience=" +
                                        base::QueryEscape(resource),
                                    {{"Metadata-Flavor", "Google"}}, "GCP"));
    return std::optional<OIDCCredential>(OIDCCredential{std::move(token), std::nullopt, std::nullopt});
  };
}

OIDCCallback azureCallback(std::string resource, std::string clientID, HTTPClientPtr httpClient) {
  return [resource = std::move(resource), clientID = std::move(clientID), httpClient = std::move(httpClient)](
             const base::Context& ctx, const OIDCArgs&) -> base::Result<std::optional<OIDCCredential>> {
    const internal::httputil::HTTPClient& client = clientOrDefault(httpClient);
    std::string url = client.AzureMetadataEndpoint +
                      "/metadata/identity/oauth2/token?api-version=2018-02-01&resource=" + base::QueryEscape(resource);
    // Left out when empty, so that the request does not name an identity at all.
    if (!clientID.empty()) url += "&client_id=" + base::QueryEscape(clientID);
    KL_ASSIGN_OR_RETURN(std::string body, metadataGet(ctx, client, std::move(url),
                                                      {{"Metadata", "true"}, {"Accept", "application/json"}}, "Azure"));
    return parseAzureReply(body);
  };
}

// Accepts only an object in which both "access_token" and "expires_on" are strings; "expires_on"
// holds Unix seconds as text, so "3600" means one hour after the epoch, while the bare number 3600
// is refused.
base::Result<std::optional<OIDCCredential>> parseAzureReply(const std::string& body) {
  auto failed = [](std::string why) {
    return newAuthError("failed parsing result from Azure Identity Provider", base::NewError(std::move(why)));
  };
  // With exceptions switched off, a syntax error yields a discarded value, which the next line
  // turns into an ordinary error.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return failed("not a JSON object");
  auto token = j.find("access_token");
  auto expires = j.find("expires_on");
  if (token == j.end() || !token->is_string()) return failed("\"access_token\" is not a string");
  if (expires == j.end() || !expires->is_string()) return failed("\"expires_on\" is not a string");
  base::Result<int64_t> seconds = base::ParseInt64(expires->get<std::string>());
  // Kept within the clock's range, so that a hostile value cannot overflow it.
  std::optional<base::WallTime> expiresAt;
  // A count that does not parse or is negative, such as "-1", leaves expiresAt empty, and the
  // check below refuses it.
  if (seconds.ok() && *seconds >= 0) expiresAt = base::WallTimeFromUnixSeconds(*seconds);
  if (!expiresAt) return failed("\"expires_on\" is not a number of seconds");
  return std::optional<OIDCCredential>(OIDCCredential{token->get<std::string>(), *expiresAt, std::nullopt});
}

}  // namespace quarn::driver::auth
