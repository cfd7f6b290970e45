// "QUARNDB-OIDC" against quarnsim checking real RS256 tokens: the machine and human callbacks, the token cache
// shared by a client's connections, the generation stamp deciding what re-authentication clears, the server's
// demand for re-authentication (391), and the Azure and GCP providers against loopback metadata servers.
#include "quarn-driver/driver/auth/oidc.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/fake_clock.h"
#include "base/format.h"
#include "quarn-driver/driver/topology/loopback_fixture.h"
#include "testing/support/httpstub/httpstub.h"
#include "testing/support/jwt/jwt.h"

namespace quarn::driver::auth {
namespace {

using driver::testing::Sim;

// quarnsim accepting the test signer's tokens; both sides read the test's clock.
struct OIDCServer {
  base::FakeClock clock;
  testsupport::JWTSigner signer;

  // Auto-advance lets a pause on this clock finish without the test moving time by hand. The
  // amount is still recorded and can be read through Slept().
  OIDCServer() { clock.SetAutoAdvance(true); }
  // Seconds since the epoch on the fake clock. Token expiry and the server's wall time both come
  // from here, so advancing the clock moves them together.
  uint32_t now() const { return static_cast<uint32_t>(std::chrono::system_clock::to_time_t(clock.WallNow())); }
  // With the default of 0 the tests expect no demand for re-authentication; those that want one
  // pass 60 and advance the clock by 61 seconds.
  quarnsim::StartOptions options(uint32_t reauthenticateAfter = 0) {
    quarnsim::StartOptions o;
    o.server.authEnabled = true;
    quarnsim::server::OIDCOptions oidc;
    // The issuer and audience must equal the "iss" and "aud" claims written by token(), or the
    // server would refuse the tokens made here. The client id and scopes below are what a human
    // callback is later given as IDPInfo.
    oidc.issuer = "https://issuer.test";
    oidc.audience = "kelvane";
    oidc.publicKeyPEM = signer.PublicPEM();
    oidc.clientId = "kelvane-client";
    oidc.requestScopes = {"openid", "db"};
    oidc.reauthenticateAfterSeconds = reauthenticateAfter;
    o.server.oidc = oidc;
    // The lambda keeps a pointer to this object, so the OIDCServer must outlive each Sim started
    // from these options. The tests declare it first for that reason.
    o.wallSeconds = [this] { return now(); };
    return o;
  }
  // The claims are assembled as raw JSON and the user is inserted unescaped, so it must not
  // contain quotes or backslashes. The expiry is one hour after the current fake time: a token
  // made at the start still has 3600 - 61 = 3539 seconds left when a test has advanced 61 seconds,
  // so a demand for re-authentication then is not caused by expiry.
  std::string token(const std::string& user = "alice") const {
    return signer.Token(R"({"iss":"https://issuer.test","aud":"kelvane","sub":")" + user + R"(","exp":)" +
                        std::to_string(now() + 3600) + "}");
  }
  // A callback's answer: a fresh valid token each call.
  std::function<base::Result<std::optional<OIDCCredential>>(const OIDCArgs&)> tokens() {
    // The last field of the credential is the refresh token, left out here; HumanFlow uses
    // callbacks that supply one. The lambda holds a pointer to this object.
    return [this](const OIDCArgs&) {
      return std::optional<OIDCCredential>(OIDCCredential{token(), std::nullopt, std::nullopt});
    };
  }
};

// A callback that counts its calls and records what it was told.
struct Callback {
  // Atomic because one test polls it while the callback runs on another thread. The args vector
  // has no such protection and is read after the authenticating calls have returned.
  std::atomic<int> calls{0};
  std::vector<OIDCArgs> args;
  std::function<base::Result<std::optional<OIDCCredential>>(const OIDCArgs&)> answer;
  // The returned function points back at this object, so a Callback must stay alive and in place
  // as long as an authenticator may call it. The answer is looked up at call time: it may be set
  // after fn() but must be set before the first authentication. CreationRefusals can leave it
  // unset because it never authenticates.
  OIDCCallback fn() {
    return [this](const base::Context&, const OIDCArgs& a) {
      // Counted before the answer runs, so a callback blocked inside its answer is already visible
      // to a test waiting on the counter.
      ++calls;
      args.push_back(a);
      return answer(a);
    };
  }
};

// Connection options that make a Sim's connections authenticate during their handshake. Passing
// the same authenticator to two Sims makes both use one token cache.
std::vector<topology::ConnectionOption> withAuth(std::shared_ptr<Authenticator> a) {
  HandshakeOptions o;
  o.Authenticator = std::move(a);
  return {topology::WithHandshakerFn(NewHandshakerFactory(std::move(o)))};
}

bsoncore::Buffer listDatabasesDoc() {
  bsoncore::Buffer d;
  // The returned position marks where this document began, and AppendDocumentEnd needs it to close
  // the same document.
  int32_t s = bsoncore::AppendDocumentStart(d);
  bsoncore::AppendInt32Element(d, "listDatabases", 1);
  (void)bsoncore::AppendDocumentEnd(d, s);
  return d;
}

// The count covers the Sim's whole life, so expectations are cumulative: a login followed by one
// re-authentication gives two saslStart commands.
size_t named(Sim& sim, const char* cmd) { return sim.sim->record().Named(cmd).size(); }

// Builds the concrete type directly so that a test can supply its own clock and HTTP client and
// call Reauth or SetAccessToken. It records a refusal with ADD_FAILURE because the ASSERT macros
// cannot be used in a function that returns a value.
std::shared_ptr<OIDCAuthenticator> authenticator(
    Cred cred, base::Clock* clock, HTTPClientPtr http = std::make_shared<internal::httputil::HTTPClient>()) {
  base::Result<std::shared_ptr<OIDCAuthenticator>> a = OIDCAuthenticator::newOIDCAuthenticator(cred, http, clock);
  if (!a.ok()) ADD_FAILURE() << a.error().Message();
  return a.ok() ? *a : nullptr;
}

Cred machine(Callback& cb) {
  Cred c;
  c.OIDCMachineCallback = cb.fn();
  return c;
}

// A connection of its own to the server, set up without authentication.
struct RawConn {
  // Owns the connection that cfg refers to by raw pointer, so cfg is usable only while this object
  // lives.
  std::shared_ptr<driver::Connection> conn;
  AuthConfig cfg;
  // The Sim must have been started without withAuth. The connection then arrives unauthenticated
  // and unstamped, and the test decides when to call Auth or Reauth on it.
  explicit RawConn(Sim& sim) : conn(sim.server->Connection(base::Context::Background()).value()) {
    cfg.Connection = conn.get();
    cfg.Description = conn->Description();
  }
  // Asks the server instead of trusting the status from Auth: the server runs with authentication
  // enabled, so a command that succeeds shows that it accepted this connection.
  bool authenticated() { return runAuthCommand(base::Context::Background(), cfg, "admin", listDatabasesDoc()).ok(); }
};

TEST(OIDCAuthenticator, CreationRefusals) {
  Callback cb;
  // Returns the refusal text, or an empty string when creation succeeded. Comparing with ""
  // therefore means that the credential was accepted.
  auto with = [&](std::string source, std::string password, std::map<std::string, std::string> props, bool callback) {
    Cred c{std::move(source), "", std::move(password), true, std::move(props)};
    if (callback) c.OIDCMachineCallback = cb.fn();
    base::Result<std::shared_ptr<Authenticator>> a = CreateAuthenticator("QUARNDB-OIDC", c, nullptr);
    return a.ok() ? std::string() : a.error().Message();
  };
  EXPECT_EQ(with("admin", "", {}, true), "QUARNDB-OIDC source must be empty or $external");
  EXPECT_EQ(with("$external", "pw", {}, true), "password cannot be specified for \"QUARNDB-OIDC\"");
  // The check applies to "Azure" whatever its capital letter, and the message repeats the spelling
  // given. Choosing the provider later is stricter: FailuresAndTheirTexts shows the same spelling
  // refused there.
  EXPECT_EQ(with("", "", {{"ENVIRONMENT", "Azure"}}, false),
            "\"TOKEN_RESOURCE\" must be specified for \"Azure\" \"ENVIRONMENT\"");
  EXPECT_EQ(with("", "", {{"ENVIRONMENT", "gcp"}, {"TOKEN_RESOURCE", "r"}}, true),
            "OIDC callbacks are not allowed for \"gcp\" \"ENVIRONMENT\"");
  EXPECT_EQ(with("", "", {{"ENVIRONMENT", "test"}}, true),
            "OIDC callbacks are not allowed for \"test\" \"ENVIRONMENT\"");
  EXPECT_EQ(with("", "", {{"ENVIRONMENT", "elsewhere"}}, true), "") << "other values pass creation";
  // The unbalanced parenthesis does not form a valid pattern. Only the fact of the refusal is
  // checked, not its wording.
  EXPECT_NE(with("", "", {{"ALLOWED_HOSTS", "(unclosed"}}, false), "");
  EXPECT_EQ(with("$external", "", {}, true), "");
}

TEST(OIDCAuthenticator, AllowedHostGlobs) {
  auto patterns = createPatternsForGlobs({"*.example.com"}).value();
  ASSERT_EQ(patterns.size(), 1u);
  // Each dot of the glob becomes a literal dot, the star becomes ".*", and an optional numeric
  // port is allowed at the end. The anchors make the pattern cover the whole address.
  EXPECT_EQ(patterns[0]->pattern(), R"(^.*[.]example[.]com(:\d+)?$)");
  // The star crosses dots, so "a.b.example.com" matches, while "example.com" lacks the dot that
  // must precede "example". "dbXexample.com" would match if the dot were left as a wildcard, and
  // the last two fail on a port that is not digits and on text after the end.
  for (const auto& [host, allowed] : std::vector<std::pair<std::string, bool>>{{"db.example.com", true},
                                                                               {"db.example.com:27017", true},
                                                                               {"a.b.example.com", true},
                                                                               {"example.com", false},
                                                                               {"dbXexample.com", false},
                                                                               {"db.example.com:port", false},
                                                                               {"db.example.com.evil", false}}) {
    // PartialMatch looks for the pattern anywhere in the text, so rejecting the longer names
    // depends on the anchors inside the pattern.
    EXPECT_EQ(re2::RE2::PartialMatch(host, *patterns[0]), allowed) << host;
  }
  auto none = createPatternsForGlobs({""}).value();
  EXPECT_FALSE(re2::RE2::PartialMatch("localhost:27017", *none[0])) << "an empty list allows no host";
  // The expected bytes are an empty BSON document: a four-byte little-endian length of 5 and the
  // closing zero byte, with no "n" field. The length is passed explicitly because of the NUL
  // bytes.
  EXPECT_EQ(principalStepRequest(""), std::string("\x05\x00\x00\x00\x00", 5));
}

TEST(OIDCLoopback, MachineTokenIsSharedByTheClientsConnections) {
  OIDCServer server;
  Callback cb;
  cb.answer = [&](const OIDCArgs& a) -> base::Result<std::optional<OIDCCredential>> {
    // These checks run inside the callback, before the token is returned. The machine flow has no
    // identity provider step, so there is no provider information to pass on.
    EXPECT_EQ(a.Version, 1);
    EXPECT_FALSE(a.IDPInfo);
    return std::optional<OIDCCredential>(OIDCCredential{server.token(), std::nullopt, std::nullopt});
  };
  auto a = authenticator(machine(cb), &server.clock);
  Sim first(server.options(), withAuth(a));
  ASSERT_TRUE(first.ListDatabases().ok());
  EXPECT_EQ(cb.calls, 1);
  EXPECT_EQ(named(first, "saslStart"), 1u) << "nothing cached: no speculative message";
  // The first fetched token is generation 1, and the connection that fetched it is stamped with
  // that number.
  EXPECT_EQ(first.server->last->oidcTokenGenID.load(), 1u);

  // The next connection speculates with the cached token in its hello and needs nothing more.
  Sim second(server.options(), withAuth(a));
  ASSERT_TRUE(second.ListDatabases().ok());
  EXPECT_EQ(cb.calls, 1);
  EXPECT_EQ(named(second, "saslStart"), 0u);
  EXPECT_EQ(second.server->last->oidcTokenGenID.load(), 0u) << "the speculative path does not stamp";

  // A callback without an answer or an error.
  Callback empty;
  empty.answer = [](const OIDCArgs&) { return std::optional<OIDCCredential>(); };
  // This needs an authenticator of its own. The shared one already holds a valid token and would
  // not call the callback at all.
  Sim third(server.options(), withAuth(authenticator(machine(empty), &server.clock)));
  base::Status st = third.ListDatabases();
  ASSERT_FALSE(st.ok());
  // ListDatabases reports the failure from connection setup, so the driver's Error is taken out of
  // the status first. The "auth error" prefix is part of its text; FailuresAndTheirTexts calls
  // Auth directly and sees no such prefix.
  EXPECT_EQ(base::As<Error>(st.error())->Message(),
            "auth error: OIDC callback returned nil credential with no specified error");
}

TEST(OIDCLoopback, ServerDemandsReauthentication) {
  OIDCServer server;
  Callback cb;
  cb.answer = server.tokens();
  auto a = authenticator(machine(cb), &server.clock);
  Sim sim(server.options(/*reauthenticateAfter=*/60), withAuth(a));
  // The authenticator is passed to the operation as well as to the handshake, so that the
  // operation can re-authenticate when the server refuses a command in mid-session.
  ASSERT_TRUE(sim.ListDatabases(a).ok());
  // One second past the 60-second limit, while the token itself remains valid for almost an hour.
  server.clock.Advance(std::chrono::seconds(61));
  base::Status st = sim.ListDatabases(a);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(cb.calls, 2) << "the connection's own token was current: re-authentication fetched a new one";
  // One saslStart from the connection's setup and one from re-authentication.
  EXPECT_EQ(named(sim, "saslStart"), 2u);
  // The first successful command, the refused one and its repeat.
  EXPECT_EQ(named(sim, "listDatabases"), 3u) << "the refused command ran again";
  EXPECT_EQ(sim.server->dials, 1) << "on the same connection";
}

TEST(OIDCLoopback, GenerationStampsDecideWhatReauthenticationClears) {
  OIDCServer server;
  // Started without an authenticator, so that the connections below authenticate only when the
  // test asks and their stamps can be followed one at a time.
  Sim sim(server.options());
  Callback cb;
  cb.answer = server.tokens();
  auto a = authenticator(machine(cb), &server.clock);
  const base::Context bg = base::Context::Background();
  RawConn c1(sim), c2(sim);
  ASSERT_TRUE(a->Auth(bg, c1.cfg).ok());
  // The cache was empty, so this call fetched generation 1 and stamped the connection with it.
  EXPECT_EQ(c1.conn->OIDCTokenGenID(), 1u);
  EXPECT_TRUE(c1.authenticated());

  // c2 was never stamped: its re-authentication clears the cache and fetches generation 2.
  ASSERT_TRUE(a->Reauth(bg, c2.cfg).ok());
  EXPECT_EQ(cb.calls, 2);
  EXPECT_EQ(c2.conn->OIDCTokenGenID(), 2u);

  // c1 holds generation 1 of 2: its re-authentication keeps and uses the newer token.
  ASSERT_TRUE(a->Reauth(bg, c1.cfg).ok());
  EXPECT_EQ(cb.calls, 2);
  // The stamp stays at 1 although the connection has just used the token of generation 2. In this
  // test a stamp moves when the connection's own call fetched a token, not when it took one from
  // the cache.
  EXPECT_EQ(c1.conn->OIDCTokenGenID(), 1u);

  // c2 holds the current generation: its token is the one to replace.
  ASSERT_TRUE(a->Reauth(bg, c2.cfg).ok());
  EXPECT_EQ(cb.calls, 3);
  EXPECT_EQ(c2.conn->OIDCTokenGenID(), 3u);

  // A cached token the server refuses: dropped, a pause, a new token, the next generation.
  a->SetAccessToken("not-a-jwt");
  RawConn c3(sim);
  // Compared as a difference because the clock's total may already include earlier pauses.
  const base::Duration sleptBefore = server.clock.Slept();
  ASSERT_TRUE(a->Auth(bg, c3.cfg).ok());
  // The pause falls between the refusal and the second attempt. It costs no real time because the
  // server's clock advances by itself.
  EXPECT_EQ(server.clock.Slept() - sleptBefore, std::chrono::milliseconds(100));
  EXPECT_EQ(cb.calls, 4);
  EXPECT_EQ(c3.conn->OIDCTokenGenID(), 4u);
  EXPECT_TRUE(c3.authenticated());

  // A call whose context has ended stops after the refused token instead of asking for another.
  a->SetAccessToken("not-a-jwt");
  base::CancelableContext ended = base::WithCancel(bg);
  // Cancelled before Auth begins, so the call already has an ended context when it picks up the
  // bad token.
  ended.cancel();
  RawConn c4(sim);
  base::Status st = a->Auth(ended.ctx, c4.cfg);
  ASSERT_FALSE(st.ok());
  // Base::Is searches the error for its cause, so the test depends on the cancellation being
  // reported and not on the surrounding text.
  EXPECT_TRUE(base::Is(st.error(), base::ContextCanceled())) << st.error().Message();
  // Unchanged from the previous step: no replacement token was requested.
  EXPECT_EQ(cb.calls, 4);
}

// A conversation the caller's own context ended never judged the cached token: the next connection still
// uses it, without asking the callback again. A refusal by the server does clear it.
TEST(OIDCLoopback, CallerEndingTheCallKeepsTheCachedToken) {
  OIDCServer server;
  Sim sim(server.options());
  Callback cb;
  cb.answer = server.tokens();
  auto a = authenticator(machine(cb), &server.clock);
  const base::Context bg = base::Context::Background();
  RawConn first(sim);
  ASSERT_TRUE(a->Auth(bg, first.cfg).ok());
  // The cache now holds a good token, and the count of 1 is the baseline for both cases below.
  ASSERT_EQ(cb.calls, 1);

  base::CancelableContext cancelled = base::WithCancel(bg);
  cancelled.cancel();
  // A timeout of zero gives a context whose deadline has already passed, so no clock needs to
  // move.
  base::CancelableContext expired = base::WithTimeout(bg, base::Duration(0));
  const struct {
    const char* name;
    base::Context ctx;
    base::Error want;
  } cases[] = {{"cancelled", cancelled.ctx, base::ContextCanceled()},
               {"deadline passed", expired.ctx, base::DeadlineExceeded()}};
  for (const auto& c : cases) {
    // Two connections per case: one for the call that ends early, and an untouched one to show
    // what that call left in the cache.
    RawConn ended(sim), next(sim);
    base::Status st = a->Auth(c.ctx, ended.cfg);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_TRUE(base::Is(st.error(), c.want)) << c.name << ": " << st.error().Message();
    ASSERT_TRUE(a->Auth(bg, next.cfg).ok()) << c.name;
    // A dropped token would make this authentication call the callback again and raise the count
    // to 2.
    EXPECT_EQ(cb.calls, 1) << c.name << ": the cached token was dropped";
    EXPECT_TRUE(next.authenticated()) << c.name;
  }

  // The contrast to the cases above: the server judges this token and refuses it, so it must be
  // replaced. The count goes from 1 to 2.
  a->SetAccessToken("not-a-jwt");
  RawConn refused(sim);
  ASSERT_TRUE(a->Auth(bg, refused.cfg).ok());
  EXPECT_EQ(cb.calls, 2) << "a refused token is replaced";
}

TEST(OIDCLoopback, ConnectionsWithAnEmptyCacheCallTheCallbackOnce) {
  OIDCServer server;
  Sim sim(server.options());
  Callback cb;
  // Holds the first callback open, so that the second connection can arrive while the cache is
  // still empty.
  std::atomic<bool> release{false};
  cb.answer = [&](const OIDCArgs&) {
    while (!release.load()) std::this_thread::yield();
    return std::optional<OIDCCredential>(OIDCCredential{server.token(), std::nullopt, std::nullopt});
  };
  auto a = authenticator(machine(cb), &server.clock);
  RawConn c1(sim), c2(sim);
  // The async policy is needed. With the default policy the call could be deferred until get(),
  // and the wait for the first callback below would never end.
  auto t1 = std::async(std::launch::async, [&] { return a->Auth(base::Context::Background(), c1.cfg); });
  while (cb.calls.load() == 0) std::this_thread::yield();
  // Started once the callback has been entered, so c1 is certainly the one fetching. Whether c2
  // reaches the authenticator before or after the release, it must end up with the token c1
  // obtained.
  auto t2 = std::async(std::launch::async, [&] { return a->Auth(base::Context::Background(), c2.cfg); });
  release = true;
  EXPECT_TRUE(t1.get().ok());
  EXPECT_TRUE(t2.get().ok());
  // Both calls have returned here, so the count is final: a second fetch would have made it 2.
  EXPECT_EQ(cb.calls, 1);
  EXPECT_TRUE(c1.authenticated());
  EXPECT_TRUE(c2.authenticated());
}

TEST(OIDCLoopback, HumanFlow) {
  OIDCServer server;
  Callback cb;
  cb.answer = [&](const OIDCArgs& a) -> base::Result<std::optional<OIDCCredential>> {
    if (a.RefreshToken && *a.RefreshToken == "stale-refresh") return base::NewError("refresh refused");
    // The refresh token is kept along with the access token and must come back in the second
    // call's arguments.
    return std::optional<OIDCCredential>(OIDCCredential{server.token(), std::nullopt, std::string("refresh-1")});
  };
  Cred cred;
  // Sent as the principal in the first step, where the test reads it back as "n".
  cred.Username = "alice";
  cred.OIDCHumanCallback = cb.fn();
  auto a = authenticator(cred, &server.clock);
  Sim sim(server.options(/*reauthenticateAfter=*/60), withAuth(a));
  ASSERT_TRUE(sim.ListDatabases().ok());
  ASSERT_EQ(cb.calls, 1);
  // A human login takes two steps: saslStart names the principal, the server answers with the
  // provider's details, and the callback receives them before the token is sent in saslContinue.
  ASSERT_TRUE(cb.args[0].IDPInfo);
  EXPECT_EQ(cb.args[0].IDPInfo->Issuer, "https://issuer.test");
  EXPECT_EQ(cb.args[0].IDPInfo->ClientID, "kelvane-client");
  EXPECT_EQ(cb.args[0].IDPInfo->RequestScopes, (std::vector<std::string>{"openid", "db"}));
  EXPECT_FALSE(cb.args[0].RefreshToken);
  auto starts = sim.sim->record().Named("saslStart");
  ASSERT_EQ(starts.size(), 1u);
  // The payload is itself a BSON document wrapped in a binary value, so it has to be unwrapped
  // before its fields can be read.
  auto payload = bsoncore::Document(starts[0].body).LookupErr("payload")->BinaryOK()->second;
  EXPECT_EQ(bsoncore::Document(payload).LookupErr("n")->StringValueOK(), "alice") << "the principal step";

  // Re-authentication asks with the known provider and the refresh token, in one step.
  server.clock.Advance(std::chrono::seconds(61));
  ASSERT_TRUE(sim.ListDatabases(a).ok());
  ASSERT_EQ(cb.calls, 2);
  EXPECT_EQ(cb.args[1].RefreshToken, "refresh-1");
  ASSERT_TRUE(cb.args[1].IDPInfo);
  // The count is cumulative, and this one belongs to the first login. Re-authentication already
  // knew the provider, so it could send its token in saslStart.
  EXPECT_EQ(named(sim, "saslContinue"), 1u) << "no second principal step";

  // A refused refresh falls back to a plain call.
  Callback refusing;
  // Accepts a plain call and refuses any call that brings a refresh token, so the fallback is the
  // only way for re-authentication to succeed.
  refusing.answer = [&](const OIDCArgs& a) -> base::Result<std::optional<OIDCCredential>> {
    if (a.RefreshToken) return base::NewError("refresh refused");
    return std::optional<OIDCCredential>(OIDCCredential{server.token(), std::nullopt, std::string("stale-refresh")});
  };
  cred.OIDCHumanCallback = refusing.fn();
  // A new authenticator with its own cache, so that the tokens from the first half cannot satisfy
  // it.
  auto b = authenticator(cred, &server.clock);
  Sim other(server.options(60), withAuth(b));
  ASSERT_TRUE(other.ListDatabases(b).ok());
  server.clock.Advance(std::chrono::seconds(61));
  ASSERT_TRUE(other.ListDatabases(b).ok());
  // The first login, the refused refresh and the plain call after it.
  ASSERT_EQ(refusing.calls, 3);
  EXPECT_TRUE(refusing.args[1].RefreshToken);
  EXPECT_FALSE(refusing.args[2].RefreshToken);
}

TEST(OIDCLoopback, HumanFlowOnlyForAllowedHosts) {
  OIDCServer server;
  Callback cb;
  cb.answer = server.tokens();
  // The list is split at the comma into two patterns. The simulator's loopback address matches
  // neither.
  Cred human{"", "", "", false, {{{"ALLOWED_HOSTS", "*.example.com,db.test"}}}};
  human.OIDCHumanCallback = cb.fn();
  Sim sim(server.options(), withAuth(authenticator(human, &server.clock)));
  base::Status st = sim.ListDatabases();
  ASSERT_FALSE(st.ok());
  // The message shows the patterns built from the globs, in list order and separated by a space,
  // not the globs as they were written.
  EXPECT_EQ(base::As<Error>(st.error())->Message(),
            "auth error: address " + base::Quote(sim.sim->address()) +
                R"( not allowed by "ALLOWED_HOSTS": [^.*[.]example[.]com(:\d+)?$ ^db[.]test(:\d+)?$])");
  // The address is checked before the user is asked for anything.
  EXPECT_EQ(cb.calls, 0);

  // The machine flow never looks at the list.
  Cred machineCred{"", "", "", false, {{{"ALLOWED_HOSTS", "*.example.com"}}}};
  // The list would refuse this server's address too, so the success below shows that it was not
  // consulted.
  machineCred.OIDCMachineCallback = cb.fn();
  Sim other(server.options(), withAuth(authenticator(machineCred, &server.clock)));
  EXPECT_TRUE(other.ListDatabases().ok());
}

// The cloud providers: a loopback metadata server answers with a token quarnsim accepts.
struct Metadata {
  OIDCServer& server;
  // Looked up on each request, so a test can replace it between cases while the stub keeps
  // running. It starts out null and must be set before the first request.
  std::function<testsupport::HTTPReply(const testsupport::HTTPExchange&)> reply;
  // Declared after reply, so it is destroyed first and cannot call a handler that is already gone.
  testsupport::HTTPStub stub{[this](const testsupport::HTTPExchange& e) { return reply(e); }};
  std::shared_ptr<internal::httputil::HTTPClient> http() {
    auto h = std::make_shared<internal::httputil::HTTPClient>();
    // The endpoints these tests do not use point at a loopback address that the stub does not
    // serve, so a request to the wrong service fails locally instead of leaving the machine.
    h->STSEndpoint = h->EC2MetadataEndpoint = h->ContainerCredentialsEndpoint = "http://127.0.0.1:1";
    h->AzureMetadataEndpoint = h->GCPMetadataEndpoint = stub.URL();
    return h;
  }
};

// The resource contains a space and slashes on purpose: the stub must see it unchanged, which
// requires the query to be encoded properly. A user, when given, is expected as Azure's client id.
Cred environment(const std::string& env, const std::string& user = "") {
  return Cred{"", user, "", false, {{{"ENVIRONMENT", env}, {"TOKEN_RESOURCE", "api://kelvane db"}}}};
}

TEST(OIDCProviders, AzureAndGCP) {
  OIDCServer server;
  Metadata md{server, nullptr};
  md.reply = [&](const testsupport::HTTPExchange& e) {
    // The two services answer in different forms: Azure wraps the token in a JSON object with its
    // expiry as a string of digits, while GCP returns the bare token as plain text.
    if (e.path == "/metadata/identity/oauth2/token") {
      return testsupport::HTTPReply{200, R"({"access_token":")" + server.token() + R"(","expires_on":"1900000000"})"};
    }
    return testsupport::HTTPReply{200, server.token(), "text/plain"};
  };
  for (const auto& [cred, path] : std::vector<std::pair<Cred, std::string>>{
           {environment("azure", "client-1"), "/metadata/identity/oauth2/token"},
           {environment("azure"), "/metadata/identity/oauth2/token"},
           {environment("gcp"), "/computeMetadata/v1/instance/service-accounts/default/identity"}}) {
    // A new authenticator for each row, so no token is cached and the metadata server has to be
    // asked every time.
    Sim sim(server.options(), withAuth(authenticator(cred, &server.clock, md.http())));
    base::Status st = sim.ListDatabases();
    EXPECT_TRUE(st.ok()) << path << ": " << st.error().Message();
    const testsupport::HTTPExchange got = md.stub.Requests().back();
    EXPECT_EQ(got.method, "GET");
    EXPECT_EQ(got.path, path);
    // Selects the Azure rows. The GCP path begins with "/computeMetadata", which does not share
    // this prefix.
    if (path.starts_with("/metadata")) {
      std::map<std::string, std::string> want = {{"api-version", "2018-02-01"}, {"resource", "api://kelvane db"}};
      if (!cred.Username.empty()) want["client_id"] = cred.Username;
      // The whole map is compared, so an extra parameter fails too, such as a client_id in the row
      // that has no user.
      EXPECT_EQ(got.query, want);
      EXPECT_EQ(got.header("Metadata"), "true");
      EXPECT_EQ(got.header("Accept"), "application/json");
    } else {
      EXPECT_EQ(got.query, (std::map<std::string, std::string>{{"audience", "api://kelvane db"}}));
      EXPECT_EQ(got.header("Metadata-Flavor"), "Google");
    }
  }
}

TEST(OIDCProviders, FailuresAndTheirTexts) {
  OIDCServer server;
  Metadata md{server, nullptr};
  // Time limits derived from this context are measured on the fake clock, not in real time.
  const base::Context bg = base::Context::Background(server.clock);
  struct Case {
    const char* what;
    Cred cred;
    testsupport::HTTPReply reply;
    std::string error;
  };
  // The expiry 9300000000 is a well-formed number, but a clock counting signed 64-bit nanoseconds
  // ends at about 9223372036 seconds, so it must be rejected before conversion. The last two rows
  // pass creation and fail when the provider is looked up, so their replies are left at the
  // defaults.
  const std::vector<Case> cases = {
      {"azure status",
       environment("azure"),
       {500, "", "text/plain"},
       "failed to get a valid response from Azure Identity Provider, http code: 500"},
      {"gcp status",
       environment("gcp"),
       {404, "", "text/plain"},
       "failed to get a valid response from GCP Identity Provider, http code: 404"},
      {"azure garbage",
       environment("azure"),
       {200, "<html>"},
       "failed parsing result from Azure Identity Provider: not a JSON object"},
      {"azure token of the wrong type",
       environment("azure"),
       {200, R"({"access_token":5,"expires_on":"1"})"},
       "failed parsing result from Azure Identity Provider: \"access_token\" is not a string"},
      {"azure expiry not a number",
       environment("azure"),
       {200, R"({"access_token":"t","expires_on":"soon"})"},
       "failed parsing result from Azure Identity Provider: \"expires_on\" is not a number of seconds"},
      {"azure expiry beyond the clock's range",
       environment("azure"),
       {200, R"({"access_token":"t","expires_on":"9300000000"})"},
       "failed parsing result from Azure Identity Provider: \"expires_on\" is not a number of seconds"},
      {"provider chosen by exact name",
       environment("Azure"),
       {},
       "error getting built-in OIDC provider: \"ENVIRONMENT\" \"Azure\" not supported for QUARNDB-OIDC"},
      {"test provider",
       Cred{"", "", "", false, {{{"ENVIRONMENT", "test"}}}},
       {},
       "error getting built-in OIDC provider: \"ENVIRONMENT\" \"test\" not supported for QUARNDB-OIDC"},
  };
  Sim sim(server.options());
  for (const Case& c : cases) {
    // Refers to the current case, which is valid because the handler is replaced on the next round
    // and again after the loop.
    md.reply = [&](const testsupport::HTTPExchange&) { return c.reply; };
    RawConn conn(sim);
    // A new authenticator and a new connection per case keep one failure from influencing the
    // next.
    base::Status st = authenticator(c.cred, &server.clock, md.http())->Auth(bg, conn.cfg);
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_EQ(st.error().Message(), c.error) << c.what;
  }

  // A metadata server that never answers ends at the machine flow's one-minute limit.
  md.reply = [](const testsupport::HTTPExchange&) { return testsupport::HTTPReply{200, "", "text/plain", true}; };
  // This clock has no auto-advance: time stands still until the test moves it, so the limit cannot
  // pass early.
  base::FakeClock manual;
  RawConn conn(sim);
  auto a = authenticator(environment("gcp"), &manual, md.http());
  // Runs on another thread because Auth blocks until the limit expires. Both the authenticator and
  // the context use the manual clock, so the minute is counted there.
  auto pending = std::async(std::launch::async, [&] { return a->Auth(base::Context::Background(manual), conn.cfg); });
  md.stub.WaitForRequests(md.stub.Requests().size() + 1);
  manual.Advance(std::chrono::seconds(59));
  // At 59 seconds the call must still be waiting. The zero wait only polls the future, so it adds
  // no real delay.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // 59 + 1 = 60 seconds reaches the limit and lets the pending request end.
  manual.Advance(std::chrono::seconds(1));
  base::Status st = pending.get();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "error getting access token from GCP Identity Provider: GET " + md.stub.URL() +
                                      "/computeMetadata/v1/instance/service-accounts/default/identity: "
                                      "context deadline exceeded");
}

}  // namespace
}  // namespace quarn::driver::auth
