// Revocation checks with certificates and responses the test makes: stapled responses, the cache's rules,
// responders reached through an injected HTTP client, and a TLS connection to quarnsim that staples.
#include "quarn-driver/driver/ocsp/ocsp.h"

#include <gtest/gtest.h>

#include "quarn-driver/driver/topology/loopback_fixture.h"
#include "testing/support/helperprocess/helperprocess.h"
#include "testing/support/httpstub/httpstub.h"
#include "testing/support/ocspresponder/ocspresponder.h"
#include "testing/support/tlscerts/tlscerts.h"

namespace quarn::driver::ocsp::ocsp_test {
namespace {

using namespace std::chrono_literals;

// Wall time set by the test.
class WallClock final : public base::Clock {
 public:
  // Steady time runs on by itself and is separate from the wall time, which moves only when a test
  // assigns the field below.
  base::TimePoint Now() const override { return base::SteadyClock::now(); }
  base::WallTime WallNow() const override { return wall; }
  // No timer is made and the callback is dropped, so this clock suits only code that reads the
  // time and never waits on it.
  std::unique_ptr<base::Timer> AfterFunc(base::TimePoint, std::function<void()>) override { return nullptr; }
  // Starting at the real time puts an unshifted clock inside the validity period of the responses
  // the test authority makes.
  base::WallTime wall = std::chrono::system_clock::now();
};

// Member order matters: the later initializers use the authority and the server certificate, so
// both must be declared before the responses built from them.
struct PKI {
  testsupport::TestCA ca{"test root"};
  testsupport::Issued server = ca.IssueServer("http://127.0.0.1:9/ocsp");
  // Issued without a responder URL, so a check of this leaf has nobody to ask.
  testsupport::Issued bare = ca.IssueServer();
  std::string good = ca.OCSPResponse(server, false);
  std::string revoked = ca.OCSPResponse(server, true);
  // Builds the shape Verify expects, a list of verified chains. Here it is a single chain with the
  // leaf first and its issuer second.
  std::vector<std::vector<std::string>> chain(const testsupport::Issued& leaf) const {
    return {{leaf.certDER, ca.cert().certDER}};
  }
};

// Each table row runs against a cache of its own, seeded or empty, and checks both what Update
// returns and what Get finds afterwards. The part after the loop moves the clock to test expiry.
TEST(Cache, UpdateAndGetRules) {
  WallClock clock;
  // The times are copied out of the clock once, so they stay fixed when the test moves the clock
  // later. The default-constructed zero stands for a response without a next update.
  const base::WallTime now = clock.wall, later = now + 1h, latest = now + 2h, zero{};
  const Request req{"1.3.14.3.2.26", "n", "k", "42"};
  struct Case {
    const char* name;
    std::optional<ResponseDetails> entry;
    ResponseDetails update;
    int returned;             // status returned by Update
    std::optional<int> kept;  // status Get then finds
  };
  // Worked rows: with Good stored until now+1h, a Revoked update until now+2h is later, so it
  // replaces the entry and Revoked is returned. A Revoked update also ending at now+1h is not
  // later, so Good stays and is what Update returns. The returned status can therefore differ from
  // the one passed in.
  const std::vector<Case> cases = {
      {"new good is stored", std::nullopt, {Good, later}, Good, Good},
      {"new unknown is not stored", std::nullopt, {Unknown, later}, Unknown, std::nullopt},
      {"new without next update is not stored", std::nullopt, {Revoked, zero}, Revoked, std::nullopt},
      {"unknown keeps the entry", ResponseDetails{Good, later}, {Unknown, latest}, Good, Good},
      {"no next update removes the entry", ResponseDetails{Good, later}, {Revoked, zero}, Revoked, std::nullopt},
      {"later next update replaces", ResponseDetails{Good, later}, {Revoked, latest}, Revoked, Revoked},
      {"same next update keeps", ResponseDetails{Good, later}, {Revoked, later}, Good, Good},
  };
  for (const Case& c : cases) {
    ConcurrentCache cache(&clock);
    // Seeding goes through Update itself, so a seed must be one an empty cache accepts; Good with
    // a next update is, as the first row shows.
    if (c.entry) cache.Update(req, *c.entry);
    EXPECT_EQ(cache.Update(req, c.update).Status, c.returned) << c.name;
    std::optional<ResponseDetails> got = cache.Get(req);
    EXPECT_EQ(got.has_value(), c.kept.has_value()) << c.name;
    // The presence check above does not stop the test when it fails, so both sides are tested
    // again before either optional is dereferenced.
    if (got && c.kept) {
      EXPECT_EQ(got->Status, *c.kept) << c.name;
    }
  }

  // An entry is served until its next update, then dropped.
  ConcurrentCache cache(&clock);
  cache.Update(req, {Good, later});
  clock.wall = later - 1s;
  EXPECT_TRUE(cache.Get(req).has_value());
  // The bound is exclusive: one second before the next update the entry is served, at that very
  // instant it is gone.
  clock.wall = later;
  EXPECT_FALSE(cache.Get(req).has_value());
  // Turning the clock back tells deletion from hiding: if Get merely compared times, the entry
  // would be valid again at this point and reappear.
  clock.wall = now;
  EXPECT_FALSE(cache.Get(req).has_value()) << "a stale entry is deleted, not kept";
  // Another serial is another entry.
  cache.Update(req, {Revoked, later});
  // The clock is back at the start and the stored entry is current, so the miss can come only from
  // the key, which differs in its last part alone.
  EXPECT_FALSE(cache.Get(Request{"1.3.14.3.2.26", "n", "k", "43"}).has_value());
}

// Every row passes a non-empty staple, so the verdict must come from the staple alone. Whatever is
// wrong with it is a hard error, unlike a bad answer from a responder.
TEST(Verify, StapledResponses) {
  PKI pki;
  testsupport::TestCA other("another root");
  WallClock clock;
  struct Case {
    const char* name;
    std::string staple;
    base::Duration shift;  // of the wall clock
    std::string error;     // whole text; empty: accepted
    // Used where the message goes on with a time or a parser's detail, which the test does not pin
    // down.
    std::string prefix;    // or its beginning
  };
  // The shift moves the clock, not the response: at +48h the ordinary response has passed its next
  // update, at -48h its this-update time still lies ahead. The far row adds 6974 * 365 * 86400 =
  // 219,932,064,000 seconds. That does not fit a 32-bit integer, hence the L, and as nanoseconds
  // it would not fit 64 bits either, so such a date must be compared without that conversion.
  const std::vector<Case> cases = {
      {"good", pki.good, 0s, "", ""},
      {"revoked", pki.revoked, 0s, "OCSP verification failed: certificate is revoked", ""},
      {"next update passed", pki.good, 48h, "", "error validating stapled response: reported nextUpdate time "},
      {"next update in year 9000", pki.ca.OCSPResponse(pki.server, false, 6974L * 365 * 86400), 48h, "", ""},
      {"this update ahead", pki.good, -48h, "", "error validating stapled response: reported thisUpdate time "},
      {"signed by another authority", other.OCSPResponse(pki.server, false), 0s, "",
       "error parsing stapled response: "},
      {"not a response", "garbage", 0s, "", "error parsing stapled response: "},
  };
  for (const Case& c : cases) {
    // Computed from the real time on each pass, so one row's shift does not add to the next.
    clock.wall = std::chrono::system_clock::now() + c.shift;
    // The positional values are the cache, the switch that turns off asking responders, the HTTP
    // client (assigned below) and the clock. Cache and check share one clock and so agree on the
    // time.
    VerifyOptions opts{std::make_shared<ConcurrentCache>(&clock), false, nullptr, &clock};
    int posts = 0;
    opts.HTTPClient = [&](const base::Context&, const std::string&, const std::string&) -> base::Result<std::string> {
      ++posts;
      return base::NewError("unreachable");
    };
    base::Status st = Verify(base::Context::Background(), opts, pki.chain(pki.server), c.staple);
    // This holds for the rejected rows as well: after a garbage or outdated staple Verify reports
    // the error and does not turn to the responder the certificate lists.
    EXPECT_EQ(posts, 0) << c.name << ": a staple spares the responders";
    if (c.error.empty() && c.prefix.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().Message();
      continue;
    }
    // An ASSERT leaves the whole test here, because the lines below read the error of a status
    // that must hold one.
    ASSERT_FALSE(st.ok()) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(st.error().Message(), c.error) << c.name;
    } else {
      // Searching backwards from position 0 can match only at the start, so a result of 0 means
      // the message begins with the prefix.
      EXPECT_EQ(st.error().Message().rfind(c.prefix, 0), 0u) << c.name << ": " << st.error().Message();
    }
  }
}

// With no staple, Verify turns to the cache and then to the responder. The rows fix which outcomes
// stop a connection, and the calls after the loop cover arguments that fail whatever the
// certificate's status.
TEST(Verify, RespondersCacheAndSetUpErrors) {
  PKI pki;
  WallClock clock;
  struct Case {
    const char* name;
    const testsupport::Issued* leaf;
    std::vector<std::string> answers;  // one per post; empty text: the post fails
    bool disable;
    int posts;
    std::string error;
  };
  const std::string unknownish = "garbage";
  // Only a usable revoked answer refuses the connection. An empty answer makes the client return
  // an error, which still counts as one post, and the status is ok. In the two rows with 0 posts a
  // revoked answer is ready but must not be fetched, so ok there shows that nobody was asked.
  const std::vector<Case> cases = {
      {"good answer", &pki.server, {pki.good}, false, 1, ""},
      {"revoked answer", &pki.server, {pki.revoked}, false, 1, "OCSP verification failed: certificate is revoked"},
      {"unreachable responder: soft fail", &pki.server, {""}, false, 1, ""},
      {"unusable answer: soft fail", &pki.server, {unknownish}, false, 1, ""},
      {"endpoint checking disabled", &pki.server, {pki.revoked}, true, 0, ""},
      {"no responder listed", &pki.bare, {pki.revoked}, false, 0, ""},
  };
  for (const Case& c : cases) {
    VerifyOptions opts{std::make_shared<ConcurrentCache>(&clock), c.disable, nullptr, &clock};
    int posts = 0;
    std::string url, body;
    opts.HTTPClient = [&](const base::Context& ctx, const std::string& u,
                          const std::string& b) -> base::Result<std::string> {
      // The test passes the background context and sets no deadline of its own, so the one seen
      // here has to be added by Verify.
      EXPECT_TRUE(ctx.Deadline().has_value()) << "responders are asked within a time limit";
      url = u;
      body = b;
      // The counter doubles as the index of the next answer, and at() throws if Verify posts more
      // often than the row provides for.
      const std::string& a = c.answers.at(static_cast<size_t>(posts++));
      if (a.empty()) return base::NewError("connection refused");
      return a;
    };
    // An empty staple means the server stapled nothing.
    base::Status st = Verify(base::Context::Background(), opts, pki.chain(*c.leaf), "");
    EXPECT_EQ(posts, c.posts) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().Message(), c.error) << c.name;
    }
    // The URL and body are filled in by the client, so they mean something only if it was called.
    if (posts) {
      EXPECT_EQ(url, "http://127.0.0.1:9/ocsp");
      EXPECT_FALSE(body.empty());
    }
    // A usable answer is cached: the next connection asks nobody and reaches the same verdict.
    if (std::string(c.name) == "revoked answer") {
      // The same options carry the same cache, so the revoked status is found there. The post
      // count must stay at 1.
      base::Status again = Verify(base::Context::Background(), opts, pki.chain(*c.leaf), "");
      EXPECT_EQ(posts, 1);
      EXPECT_FALSE(again.ok());
    }
  }

  // A missing cache is an error even though the chain is in order and the certificate lists a
  // responder.
  VerifyOptions none{nullptr, false, nullptr, &clock};
  EXPECT_EQ(Verify(base::Context::Background(), none, pki.chain(pki.server), "").error().Message(),
            "OCSP verification failed: no OCSP cache provided");
  // Responders are switched off here, so the errors below come from the chain alone. The first
  // call passes no chain at all, the second one chain with nothing in it.
  VerifyOptions opts{std::make_shared<ConcurrentCache>(&clock), true, nullptr, &clock};
  EXPECT_EQ(Verify(base::Context::Background(), opts, {}, "").error().Message(),
            "OCSP verification failed: no verified certificate chains reported after TLS handshake");
  EXPECT_EQ(Verify(base::Context::Background(), opts, {{}}, "").error().Message(),
            "OCSP verification failed: verified chain contained no certificates");
  testsupport::TestCA other("another root");
  // The server's certificate is paired with an authority that did not sign it. The mismatch is a
  // hard error, since a response could not be tied to the right issuer.
  std::string text =
      Verify(base::Context::Background(), opts, {{pki.server.certDER, other.cert().certDER}}, "").error().Message();
  EXPECT_EQ(text.rfind("OCSP verification failed: error checking if server certificate is signed by the issuer in "
                       "the verified chain: ",
                       0),
            0u)
      << text;
}

// Responses about a leaf whose issuer is an intermediate authority, signed by the issuer or by a responder
// it delegated to; a delegate needs the OCSP-signing use unless it is the issuer, and must be the issuer's.
TEST(Verify, DelegatedRespondersUnderAnIntermediate) {
  testsupport::TestCA root("delegation root");
  testsupport::TestCA issuer = root.Intermediate("delegation intermediate");
  testsupport::Issued leaf = issuer.IssueServer("http://127.0.0.1:9/ocsp");
  // Issues a responder certificate from the given authority. All of them carry the same subject,
  // so only the signer and the signing use tell them apart.
  const auto responder = [](testsupport::TestCA& ca, bool signingUse) {
    testsupport::CertOptions o;
    o.subject = {{"CN", "responder"}};
    o.ocspSigning = signingUse;
    return ca.Issue(o);
  };
  const testsupport::Issued delegate = responder(issuer, true);
  const testsupport::Issued plain = responder(issuer, false);
  // It has the signing use and comes from the root above the intermediate, yet it must be refused:
  // a delegate has to be issued by the leaf's direct issuer, not by an authority higher up.
  const testsupport::Issued foreign = responder(root, true);
  using testsupport::CertStatus;
  const std::string missingUse =
      "error validating stapled response: delegate responder certificate is missing the OCSP signing extended key "
      "usage";
  struct Case {
    const char* name;
    CertStatus status;
    const testsupport::Issued* signer;  // null: the issuer
    std::string error;                  // whole text; empty: accepted
    std::string prefix;                 // or its beginning
  };
  // The two refusals happen at different stages. A delegate of the right issuer without the
  // signing use gets through parsing and fails validation, while a foreign delegate already fails
  // parsing.
  const std::vector<Case> cases = {
      {"issuer, good", CertStatus::kGood, nullptr, "", ""},
      {"issuer, revoked", CertStatus::kRevoked, nullptr, "OCSP verification failed: certificate is revoked", ""},
      {"delegate, good", CertStatus::kGood, &delegate, "", ""},
      {"delegate, revoked", CertStatus::kRevoked, &delegate, "OCSP verification failed: certificate is revoked", ""},
      {"delegate without the signing use", CertStatus::kGood, &plain, missingUse, ""},
      {"delegate of another authority", CertStatus::kGood, &foreign, "", "error parsing stapled response: "},
  };
  for (const Case& c : cases) {
    // The same answer goes through both routes, because the routes treat a defect differently: a
    // staple is judged strictly, a responder's answer leniently.
    for (bool stapled : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (stapled ? ", stapled" : ", from a responder"));
      const std::string answer = issuer.OCSPResponse(leaf, c.status, c.signer);
      VerifyOptions opts{std::make_shared<ConcurrentCache>(), false, nullptr, nullptr};
      opts.HTTPClient = [&](const base::Context&, const std::string&, const std::string&) -> base::Result<std::string> {
        return answer;
      };
      // The chain ends at the intermediate; its second certificate is the issuer the response is
      // checked against.
      base::Status st = Verify(base::Context::Background(), opts, {{leaf.certDER, issuer.cert().certDER}},
                               stapled ? answer : "");
      // A responder's answer that does not check out is skipped: the connection goes ahead.
      const bool revoked = c.error == "OCSP verification failed: certificate is revoked";
      // The order of the branches matters. For the delegate without the signing use, the stapled
      // pass falls through to the exact message, while the responder pass is caught by the second
      // branch and must be ok. A revoked answer skips that branch and is an error on both routes.
      if (c.error.empty() && c.prefix.empty()) {
        EXPECT_TRUE(st.ok()) << st.error().Message();
      } else if (!stapled && !revoked) {
        EXPECT_TRUE(st.ok()) << st.error().Message();
      } else if (!c.error.empty()) {
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().Message(), c.error);
      } else {
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().Message().rfind(c.prefix, 0), 0u) << st.error().Message();
      }
    }
  }

  // Under a root issuer a delegate without the signing use is refused just the same.
  PKI pki;
  const testsupport::Issued rootPlain = responder(pki.ca, false);
  // With responders off and no client given, the staple is the only source of a verdict.
  VerifyOptions opts{std::make_shared<ConcurrentCache>(), true, nullptr, nullptr};
  base::Status st = Verify(base::Context::Background(), opts, pki.chain(pki.server),
                           pki.ca.OCSPResponse(pki.server, CertStatus::kGood, &rootPlain));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), missingUse);
}

// Every responder a certificate lists is asked at once: the first usable answer decides and ends the others.
TEST(Verify, RespondersAreAskedInParallel) {
  testsupport::TestCA ca("parallel root");
  testsupport::CertOptions o;
  o.subject = {{"CN", "localhost"}};
  // The two URLs differ only in their path, which is how the client below knows which answer to
  // give. Nothing needs to listen there, as the client is injected.
  o.ocspURL = "http://127.0.0.1:9/first";
  o.moreOCSPURLs = {"http://127.0.0.1:9/second"};
  const testsupport::Issued leaf = ca.Issue(o);
  using testsupport::CertStatus;
  const std::string unknown = ca.OCSPResponse(leaf, CertStatus::kUnknown, nullptr);
  const std::string revoked = ca.OCSPResponse(leaf, CertStatus::kRevoked, nullptr);
  const std::string good = ca.OCSPResponse(leaf, CertStatus::kGood, nullptr);
  struct Case {
    const char* name;
    std::string first;   // empty: silent until its request is ended
    std::string second;
    std::string error;
  };
  // An unknown status does not decide: with unknown and revoked in either order the outcome is
  // revoked. If both say unknown, no usable answer is left and the connection goes ahead. The
  // second answer is never empty, so a silent first responder has another one to end it.
  const std::vector<Case> cases = {
      {"unknown, then revoked", unknown, revoked, "OCSP verification failed: certificate is revoked"},
      {"revoked, then unknown", revoked, unknown, "OCSP verification failed: certificate is revoked"},
      {"silent, then revoked", "", revoked, "OCSP verification failed: certificate is revoked"},
      {"silent, then good", "", good, ""},
      {"unknown from both", unknown, unknown, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The two requests may run at the same time, so the list and the flag they write are guarded.
    base::Mutex mu;
    std::vector<std::string> asked;
    bool silentEnded = false;
    VerifyOptions opts{std::make_shared<ConcurrentCache>(), false, nullptr, nullptr};
    opts.HTTPClient = [&](const base::Context& ctx, const std::string& url,
                          const std::string&) -> base::Result<std::string> {
      {
        // The lock is released before the wait further down. Held across it, it would keep the
        // other request from recording its URL and answering, and that answer is what ends the
        // wait.
        base::MutexLock l(mu);
        asked.push_back(url);
      }
      const std::string& answer = url.ends_with("/first") ? c.first : c.second;
      if (!answer.empty()) return answer;
      // The silent responder answers only when its request is ended by the other's answer (or the limit).
      ctx.WaitDone();
      base::MutexLock l(mu);
      // Tells a cancelled request from one that ran into its time limit, which would leave a
      // different error in the context.
      silentEnded = base::Is(ctx.Err(), base::ContextCanceled());
      return ctx.Err();
    };
    base::Status st = Verify(base::Context::Background(), opts, {{leaf.certDER, ca.cert().certDER}}, "");
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Message(), c.error);
    }
    // The checks rely on both client calls having finished when Verify returns: the client holds
    // references to locals of this pass, and a late call would be missing from the count.
    base::MutexLock l(mu);
    EXPECT_EQ(asked.size(), 2u) << "both responders are asked";
    if (c.first.empty()) {
      EXPECT_TRUE(silentEnded) << "the silent request is cancelled by the answer, not left to the time limit";
    }
  }
}

// Must-staple is read from the first TLS feature extension only; the staple itself is checked either way.
TEST(Verify, MustStaple) {
  PKI pki;
  // Each listed feature goes into a TLS feature extension of its own, so a list of two yields a
  // certificate with two such extensions.
  auto issue = [&](std::vector<std::string> features) {
    testsupport::CertOptions o;
    o.subject = {{"CN", "localhost"}};
    o.dnsNames = {"localhost"};
    o.tlsFeatures = std::move(features);
    return pki.ca.Issue(o);
  };
  const std::string missing =
      "server provided a certificate with the Must-Staple extension but did not provide a stapled OCSP response";
  struct Case {
    const char* name;
    std::vector<std::string> features;
    bool staple;
    std::string error;
  };
  // In the row with two extensions the first names only status_request_v2. The status_request in
  // the second is not looked at, so a missing staple is accepted.
  const std::vector<Case> cases = {
      {"must-staple without staple", {"status_request"}, false, missing},
      {"must-staple with a good staple", {"status_request"}, true, ""},
      {"another feature only", {"status_request_v2"}, false, ""},
      {"must-staple in a second extension is not seen", {"status_request_v2", "status_request"}, false, ""},
      {"no extension", {}, false, ""},
  };
  for (const Case& c : cases) {
    testsupport::Issued leaf = issue(c.features);
    // Responders are off, so a row without a staple is decided by the certificate's extension
    // alone.
    VerifyOptions opts{std::make_shared<ConcurrentCache>(), true, nullptr, nullptr};
    base::Status st =
        Verify(base::Context::Background(), opts, pki.chain(leaf), c.staple ? pki.ca.OCSPResponse(leaf, false) : "");
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().Message(), c.error) << c.name;
    }
  }
}

// Responders reached over HTTP on loopback by the default client: an `openssl ocsp` process answering from
// its index, and an address where nothing listens.
TEST(Verify, RespondersOverHTTP) {
  testsupport::TestCA ca("responder root");
  std::unique_ptr<testsupport::OCSPResponder> responder;
  testsupport::Issued good, revoked, unknown;
  // A certificate carries its responder's URL, so the port has to be chosen before the
  // certificates are issued. Another process may take that port before the responder binds it, so
  // each attempt picks a new port and issues all three again.
  for (int attempt = 0; attempt < 5 && !responder; ++attempt) {
    std::string url = "http://127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort()) + "/";
    good = ca.IssueServer(url);
    revoked = ca.IssueServer(url);
    unknown = ca.IssueServer(url);
    auto started = testsupport::OCSPResponder::Start(std::stoi(url.substr(17)), ca.cert().certPEM, ca.cert().keyPEM,
                                                     {{good.serial, false}, {revoked.serial, true}});
    if (started.ok()) responder = std::move(started).value();
  }
  ASSERT_NE(responder, nullptr);
  const std::string nobody = "http://127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort()) + "/";
  testsupport::Issued unreachable = ca.IssueServer(nobody);

  struct Case {
    const char* name;
    const testsupport::Issued* leaf;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"good", &good, ""},
      {"revoked", &revoked, "OCSP verification failed: certificate is revoked"},
      {"unknown to the responder: soft fail", &unknown, ""},
      {"responder unreachable: soft fail", &unreachable, ""},
  };
  // One cache serves all rows, because the check after the loop needs the entry the revoked row
  // leaves behind.
  auto cache = std::make_shared<ConcurrentCache>();
  for (const Case& c : cases) {
    // A null client selects the default one, which makes real HTTP requests.
    VerifyOptions opts{cache, false, nullptr, nullptr};
    base::Status st = Verify(base::Context::Background(), opts, {{c.leaf->certDER, ca.cert().certDER}}, "");
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().Message(), c.error) << c.name;
    }
  }
  // The revoked answer is cached for the client: with the responder gone the verdict stands.
  responder.reset();
  // An unreachable responder is a soft fail, so without the cached entry this call would return
  // ok. The error can come only from the cache.
  VerifyOptions opts{cache, false, nullptr, nullptr};
  EXPECT_FALSE(Verify(base::Context::Background(), opts, {{revoked.certDER, ca.cert().certDER}}, "").ok());
}

// What the default client sends a responder: a POST of the DER request, typed as an OCSP request.
TEST(Verify, DefaultClientRequest) {
  testsupport::TestCA ca("typed request root");
  // The pieces depend on each other in a ring: the response needs the certificate, the certificate
  // needs the stub's URL, and the stub needs a response. The handler therefore captures this
  // string by reference and reads it only when a request arrives, after it has been filled.
  std::string answer;
  testsupport::HTTPStub stub([&](const testsupport::HTTPExchange&) {
    return testsupport::HTTPReply{.status = 200, .body = answer, .contentType = "application/ocsp-response"};
  });
  testsupport::Issued leaf = ca.IssueServer(stub.URL() + "/");
  // A revoked answer is used because a good one would look the same as a soft fail; only an error
  // proves that the reply was read and accepted.
  answer = ca.OCSPResponse(leaf, true);
  VerifyOptions opts{std::make_shared<ConcurrentCache>(), false, nullptr, nullptr};
  base::Status st = Verify(base::Context::Background(), opts, {{leaf.certDER, ca.cert().certDER}}, "");
  ASSERT_FALSE(st.ok()) << "the stub's revoked answer was not taken";
  EXPECT_EQ(st.error().Message(), "OCSP verification failed: certificate is revoked");
  std::vector<testsupport::HTTPExchange> got = stub.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].header("Content-Type"), "application/ocsp-request");
  // A DER SEQUENCE, not a form-encoded text.
  ASSERT_FALSE(got[0].body.empty());
  EXPECT_EQ(static_cast<uint8_t>(got[0].body[0]), 0x30);
}

// The connection runs the check on the verified chain (so a server that sends only its own certificate is
// checked against the issuer the client trusts) and on the response the server stapled.
TEST(Verify, ThroughATLSConnection) {
  PKI pki;
  // Both statuses are tried with and without the issuer in what the server sends.
  for (auto [revoked, sendIssuer] :
       {std::pair{false, true}, std::pair{true, true}, std::pair{false, false}, std::pair{true, false}}) {
    testsupport::TempDir dir;
    quarnsim::StartOptions o;
    base::net::TLSServerConfig tls;
    // The server's own certificate comes first in the file, then the issuer if it is to be sent,
    // and the private key last.
    tls.certificateKeyFile = dir.Write(
        "server.pem", pki.server.certPEM + (sendIssuer ? pki.ca.cert().certPEM : std::string()) + pki.server.keyPEM);
    tls.ocspResponseDER = revoked ? pki.revoked : pki.good;
    o.server.tls = tls;

    base::TLSConfig cfg;
    cfg.RootCAs = std::make_shared<base::CertPool>();
    // The authority is trusted by the client, which lets it complete the chain even when the
    // server leaves the issuer out.
    cfg.RootCAs->DER.push_back(pki.ca.cert().certDER);
    VerifyOptions vo{std::make_shared<ConcurrentCache>(), false, nullptr, nullptr};
    // The client always fails, and that is a soft fail. If the staple got lost on the way, the
    // revoked rows would connect and the test would notice.
    vo.HTTPClient = [](const base::Context&, const std::string&, const std::string&) -> base::Result<std::string> {
      return base::NewError("no responder in this test");
    };
    // The connection hands over one chain while Verify takes a list, so it is wrapped. The options
    // are captured by value, and copies of them still share one cache through the pointer.
    auto verify = [vo](const base::Context& ctx, const std::vector<std::string>& chain, const std::string& staple) {
      return Verify(ctx, vo, {chain}, staple);
    };
    driver::testing::Sim sim(o, {topology::WithTLSConfig(cfg), topology::WithOCSPVerifier(verify)});
    // The verifier runs while the connection is set up, so its refusal shows up as the error of
    // the first command.
    base::Status st = sim.Op([](bsoncore::Buffer& d) { bsoncore::AppendInt32Element(d, "ping", 1); }, "admin")
                          .Execute(base::Context::Background());
    if (!revoked) {
      EXPECT_TRUE(st.ok()) << sendIssuer << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st.ok());
      // The text is looked for anywhere in the message, since the error comes back through the
      // command and not straight from Verify.
      EXPECT_NE(st.error().Message().find("OCSP verification failed: certificate is revoked"), std::string::npos)
          << st.error().Message();
    }
  }
}

}  // namespace
}  // namespace quarn::driver::ocsp::ocsp_test
