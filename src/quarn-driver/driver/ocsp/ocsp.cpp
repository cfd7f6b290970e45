/*
 * Builds an OCSP request for the leaf of a verified TLS chain and decides from signed answers
 * whether that leaf is revoked. Verify first has newConfig fill a config with the parsed
 * certificates, the encoded request and the cache key; getParsedResponse then takes an answer from
 * the staple, the cache or the network. Staples and network replies go through the same pair,
 * parseResponse for signature and subject, then verifyResponse for signing use and dates, before
 * they may reach the cache. After newConfig the config is only read, which lets the parallel
 * responder tasks share it by reference. The cache merges each new answer with the one it holds,
 * so the status acted on can differ from the one just received.
 */
#include "quarn-driver/driver/ocsp/ocsp.h"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "base/errgroup.h"
#include "base/free_with.h"
#include "base/mutex.h"
#include "quarn-driver/internal/httputil/httputil.h"

namespace quarn::driver::ocsp {

namespace {

using X509Ptr = base::FreeWith<X509, X509_free>;
using CertIDPtr = base::FreeWith<OCSP_CERTID, OCSP_CERTID_free>;
using RequestPtr = base::FreeWith<OCSP_REQUEST, OCSP_REQUEST_free>;
using ResponsePtr = base::FreeWith<OCSP_RESPONSE, OCSP_RESPONSE_free>;
using BasicPtr = base::FreeWith<OCSP_BASICRESP, OCSP_BASICRESP_free>;
using StorePtr = base::FreeWith<X509_STORE, X509_STORE_free>;

base::Error wrapped(base::Error cause) { return base::Error(std::make_shared<Error>(std::move(cause))); }

// The first error of OpenSSL's queue, or `fallback`; the queue is cleared.
std::string sslError(const char* fallback) {
  // Takes the oldest queued error, usually the root cause, and drops the rest; otherwise a
  // leftover entry could be reported for a later, unrelated failure on this thread.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return fallback;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Gives null for bytes that do not parse, so callers test the result. d2i_X509 advances the
// pointer it is given, hence the local `p`.
X509Ptr parseCert(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Gives the zero instant for a null or unreadable time, the same value that stands for "no
// nextUpdate" elsewhere. timegm reads the fields as UTC, so the machine's time zone plays no part.
base::WallTime wallOf(const ASN1_GENERALIZEDTIME* t) {
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  const time_t secs = timegm(&tm);
  // A time beyond the clock's range (a responder's "never" in year 9999) counts as the furthest one it holds.
  return base::WallTimeFromUnixSeconds(secs).value_or(secs < 0 ? base::WallTime::min() : base::WallTime::max());
}

// "2024-01-31 23:59:59.25 +0000 UTC": the fraction only when there is one, without trailing zeros.
std::string timeText(base::WallTime t) {
  // Floor, not truncation, keeps the fraction non-negative before 1970: -0.25 s becomes second -1
  // plus 750000000 ns, printed as ".75".
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = buf;
  if (nanos != 0) {
    // Padding to nine digits keeps the leading zeros: 5 ms is 5000000 ns, formatted "005000000"
    // and trimmed to "005".
    std::string frac = fmt::format("{:09d}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + " +0000 UTC";
}

base::WallTime nowUTC(base::Clock* clock) { return clock ? clock->WallNow() : std::chrono::system_clock::now(); }

// The inputs of one Verify call. `cache` and `clock` are borrowed from the VerifyOptions, which
// must outlive it; the certificates and the id are owned here.
struct config {
  X509Ptr serverCert;
  X509Ptr issuer;
  Cache* cache = nullptr;
  bool disableEndpointChecking = false;
  Request ocspRequest;
  CertIDPtr id;
  std::string ocspRequestBytes;
  Poster httpClient;
  base::Clock* clock = nullptr;
};

// The parts of a checked response that the later steps need, copied out so that nothing points
// into OpenSSL objects freed when parseResponse returns.
struct parsed {
  int status = Unknown;
  base::WallTime thisUpdate{};
  base::WallTime nextUpdate{};
  // The response names a responder other than the issuer, whose certificate lacks the OCSP-signing use.
  bool delegateWithoutSigningUse = false;
};

// The flag test must stay: for a certificate without the extended key usage extension OpenSSL
// reports all usage bits set, so the second test alone would accept it.
bool hasOCSPSigningUse(X509* cert) {
  return (X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) != 0 &&
         (X509_get_extended_key_usage(cert) & XKU_OCSP_SIGN) != 0;
}

// Parses a DER response about cfg's certificate and checks its signature: by the issuer, or by a responder
// certificate carried in the response that the issuer issued. The issuer may itself be an intermediate, so
// a delegate's chain ends at it (partial chains are accepted; the issuer is the only trusted certificate).
// OpenSSL's own delegate checks are left out: whether the issuer issued the delegate is checked here, and
// its signing use by verifyResponse, which names the missing use.
base::Result<parsed> parseResponse(const config& cfg, const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ResponsePtr resp(d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(der.size())));
  if (!resp) return base::NewError(sslError("malformed OCSP response"));
  // Only a successful response carries a basic response; statuses such as "try later" end here
  // with their number.
  if (OCSP_response_status(resp.get()) != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
    return base::NewError(fmt::format("OCSP response status {}", OCSP_response_status(resp.get())));
  }
  BasicPtr basic(OCSP_response_get1_basic(resp.get()));
  if (!basic) return base::NewError(sslError("OCSP response without a basic response"));

  // The store takes its own reference to the issuer, while the `certs` stack only borrows the
  // pointer. That is why the stack is released with sk_X509_free, which leaves its elements alone.
  StorePtr store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), cfg.issuer.get());
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  STACK_OF(X509)* certs = sk_X509_new_null();
  sk_X509_push(certs, cfg.issuer.get());
  // With OCSP_TRUSTOTHER a signer found in `certs`, that is the issuer itself, is accepted without
  // building a chain; a signer taken from the response still has to chain to the store. The result
  // can be 0 or negative on failure, so only 1 counts.
  int ok = OCSP_basic_verify(basic.get(), certs, store.get(), OCSP_TRUSTOTHER | OCSP_NOCHECKS);
  X509* signer = nullptr;
  // Looked up while `certs` still exists. The signer is borrowed from the response or from
  // cfg.issuer, so it stays valid after the stack is freed.
  if (ok == 1 && OCSP_resp_get0_signer(basic.get(), &signer, certs) != 1) signer = nullptr;
  sk_X509_free(certs);
  if (ok != 1 || signer == nullptr) return base::NewError(sslError("bad OCSP response signature"));
  // A delegate must be issued directly by the issuer; one that reaches it through a further
  // certificate in the response is refused.
  if (X509_cmp(signer, cfg.issuer.get()) != 0 && X509_check_issued(cfg.issuer.get(), signer) != X509_V_OK) {
    return base::NewError("the OCSP responder certificate was not issued by the certificate's issuer");
  }

  int status = 0, reason = 0;
  ASN1_GENERALIZEDTIME *revoked = nullptr, *thisUpd = nullptr, *nextUpd = nullptr;
  // Matches on the whole certificate id (hash algorithm, both issuer hashes and serial), so a
  // validly signed answer about another certificate is no answer. The times returned point into
  // `basic`.
  if (OCSP_resp_find_status(basic.get(), cfg.id.get(), &status, &reason, &revoked, &thisUpd, &nextUpd) != 1) {
    return base::NewError("the OCSP response is not about this certificate");
  }
  parsed out;
  out.status = status == V_OCSP_CERTSTATUS_GOOD ? Good : status == V_OCSP_CERTSTATUS_REVOKED ? Revoked : Unknown;
  out.thisUpdate = wallOf(thisUpd);
  out.nextUpdate = nextUpd ? wallOf(nextUpd) : base::WallTime{};
  // A responder that names itself as the issuer (by name or by key) needs no signing use.
  if (sk_X509_num(OCSP_resp_get0_certs(basic.get())) > 0) {
    // A response names its responder either by subject name or by key hash, so one of these two
    // stays null. With no certificates in the response the signer can only be the issuer, and the
    // flag keeps its false default.
    const ASN1_OCTET_STRING* keyHash = nullptr;
    const X509_NAME* name = nullptr;
    OCSP_resp_get0_id(basic.get(), &keyHash, &name);
    const bool byName = name != nullptr && X509_NAME_cmp(name, X509_get_subject_name(cfg.issuer.get())) == 0;
    const bool byKey =
        keyHash != nullptr &&
        std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(keyHash)),
                         static_cast<size_t>(ASN1_STRING_length(keyHash))) == cfg.ocspRequest.IssuerKeyHash;
    out.delegateWithoutSigningUse = !byName && !byKey && !hasOCSPSigningUse(signer);
  }
  return out;
}

// Both bounds are inclusive: a thisUpdate or nextUpdate equal to now passes. A response without
// nextUpdate has no end date to fail. The clock is read once so that both checks and their
// messages agree.
base::Status verifyResponse(const config& cfg, const parsed& r) {
  if (r.delegateWithoutSigningUse) {
    return base::NewError("delegate responder certificate is missing the OCSP signing extended key usage");
  }
  base::WallTime now = nowUTC(cfg.clock);
  if (r.thisUpdate > now) {
    return base::NewError(
        fmt::format("reported thisUpdate time {} is after current time {}", timeText(r.thisUpdate), timeText(now)));
  }
  if (r.nextUpdate != base::WallTime{} && r.nextUpdate < now) {
    return base::NewError(
        fmt::format("reported nextUpdate time {} is before current time {}", timeText(r.nextUpdate), timeText(now)));
  }
  return nullptr;
}

// True when the TLS feature extension lists 5, the number of TLS's status_request extension. No
// such extension or an empty list gives false; a list that cannot be decoded is an error, which
// fails the verification.
base::Result<bool> isMustStaple(X509* cert) {
  for (int i = 0; i < X509_get_ext_count(cert); ++i) {
    X509_EXTENSION* ext = X509_get_ext(cert, i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) != NID_tlsfeature) continue;
    // Only the first such extension counts.
    auto* features = static_cast<STACK_OF(ASN1_INTEGER)*>(X509V3_EXT_d2i(ext));
    if (!features) {
      return base::Wrap(base::NewError(sslError("malformed sequence of integers")),
                        "error unmarshalling TLS feature extension values");
    }
    bool must = false;
    for (int j = 0; j < sk_ASN1_INTEGER_num(features); ++j)
      must = must || ASN1_INTEGER_get(sk_ASN1_INTEGER_value(features, j)) == 5;
    sk_ASN1_INTEGER_pop_free(features, ASN1_INTEGER_free);
    return must;
  }
  return false;
}

// Responder replies are small: the shared HTTP client's body limit (1 MiB) refuses anything larger. The
// request is a DER OCSP request, labelled so; responders may refuse a body typed as a form.
base::Result<std::string> defaultPost(const base::Context& ctx, const std::string& url, const std::string& body) {
  base::Result<internal::httputil::Response> resp =
      internal::httputil::Do(*internal::httputil::DefaultHTTPClient(), ctx,
                             {"POST", url, {{"Content-Type", "application/ocsp-request"}}, body});
  if (!resp.ok()) return resp.error();
  if (resp->StatusCode != 200) return base::NewError(fmt::format("HTTP status {}", resp->StatusCode));
  return std::move(resp->Body);
}

// Asks every responder the certificate lists at once, within one 5-second limit for all; the first good or
// revoked answer that checks out is taken and ends the other requests. Responder failures are skipped silently.
std::optional<ResponseDetails> contactResponders(const base::Context& ctx, const config& cfg) {
  std::vector<std::string> urls;
  // The stack and its strings belong to the caller, so the URLs are copied before X509_email_free,
  // OpenSSL's release function for such string lists.
  if (STACK_OF(OPENSSL_STRING)* listed = X509_get1_ocsp(cfg.serverCert.get())) {
    for (int i = 0; i < sk_OPENSSL_STRING_num(listed); ++i) urls.emplace_back(sk_OPENSSL_STRING_value(listed, i));
    X509_email_free(listed);
  }
  if (urls.empty()) return std::nullopt;
  base::CancelableContext limited = base::WithTimeout(ctx, std::chrono::seconds(5));
  // `mu` and `found` are declared outside the block that holds the group, because the tasks write
  // to them until Wait returns.
  base::Mutex mu;
  std::optional<ResponseDetails> found;
  {
    base::ErrGroup group(limited.ctx);
    for (const std::string& url : urls) {
      // Without a limit on the group a request always starts.
      (void)group.Go([&, url]() -> base::Error {
        base::Result<std::string> body = cfg.httpClient(group.Ctx(), url, cfg.ocspRequestBytes);
        // Returning no error keeps the other requests running; a real error here would cancel them
        // because of one bad responder.
        if (!body.ok()) return nullptr;
        base::Result<parsed> r = parseResponse(cfg, *body);
        if (!r.ok() || !verifyResponse(cfg, *r).ok() || r->status == Unknown) return nullptr;
        // The lock is taken only after parsing and checking, so the replies are processed in
        // parallel. A second valid reply that arrives before cancellation finds `found` set and is
        // dropped.
        base::MutexLock l(mu);
        if (!found) found = ResponseDetails{r->status, r->nextUpdate};
        return base::NewError("done");  // cancels the requests still waiting
      });
    }
    (void)group.Wait();  // "done" or nothing: the answer is in `found`
  }
  limited.cancel();
  return found;
}

base::Result<std::optional<ResponseDetails>> getParsedResponse(const base::Context& ctx, const config& cfg,
                                                               const std::string& staple) {
  // Runs before the staple is looked at, so an undecodable TLS feature extension fails even when a
  // good staple is present.
  KL_ASSIGN_OR_RETURN(bool mustStaple, isMustStaple(cfg.serverCert.get()));
  if (mustStaple && staple.empty()) {
    return base::NewError(
        "server provided a certificate with the Must-Staple extension but did not provide a stapled OCSP response");
  }
  if (!staple.empty()) {
    base::Result<parsed> r = parseResponse(cfg, staple);
    if (!r.ok()) return base::Wrap(r.error(), "error parsing stapled response");
    if (base::Status st = verifyResponse(cfg, *r); !st.ok())
      return base::Wrap(st.error(), "error validating stapled response");
    // The merged answer is returned, not the staple's own: if the staple says good until 10:00 and
    // the cache holds revoked until 12:00, Update returns revoked.
    return std::optional<ResponseDetails>(
        cfg.cache->Update(cfg.ocspRequest, ResponseDetails{r->status, r->nextUpdate}));
  }
  if (std::optional<ResponseDetails> hit = cfg.cache->Get(cfg.ocspRequest)) return hit;
  if (!cfg.disableEndpointChecking) {
    if (std::optional<ResponseDetails> got = contactResponders(ctx, cfg)) {
      return std::optional<ResponseDetails>(cfg.cache->Update(cfg.ocspRequest, *got));
    }
  }
  // An empty optional means no answer was found, which Verify lets pass; it is not an error.
  return std::optional<ResponseDetails>();
}

// Fills `cfg` from the options and the chain, leaf at index 0 and its issuer at index 1. The chain
// must not be empty, which Verify checks beforehand. On an error `cfg` is left partly filled and
// must not be used.
base::Status newConfig(const VerifyOptions& opts, const std::vector<std::string>& chain, config& cfg) {
  cfg.cache = opts.Cache.get();
  cfg.disableEndpointChecking = opts.DisableEndpointChecking;
  cfg.httpClient = opts.HTTPClient ? opts.HTTPClient : Poster(&defaultPost);
  cfg.clock = opts.Clock;
  cfg.serverCert = parseCert(chain[0]);
  if (!cfg.serverCert) return base::NewError("error parsing the server certificate");
  if (chain.size() > 1) {
    cfg.issuer = parseCert(chain[1]);
    // The key is borrowed from the issuer certificate. An issuer that does not parse leaves it
    // null and ends in the same error as a signature that does not match.
    EVP_PKEY* key = cfg.issuer ? X509_get0_pubkey(cfg.issuer.get()) : nullptr;
    if (!key || X509_verify(cfg.serverCert.get(), key) != 1) {
      return base::NewError(
          fmt::format("error checking if server certificate is signed by the issuer in the verified chain: {}",
                      sslError("signature does not verify")));
    }
  } else {
    // A chain of one certificate has no separate issuer, so the certificate stands as its own.
    cfg.issuer = parseCert(chain[0]);
  }
  // A null digest selects SHA-1. parseResponse relies on this: it compares IssuerKeyHash with the
  // responder's key hash, which OCSP defines as SHA-1, so another digest here would stop the
  // issuer being recognised by key.
  cfg.id.reset(OCSP_cert_to_id(nullptr, cfg.serverCert.get(), cfg.issuer.get()));
  RequestPtr req(OCSP_REQUEST_new());
  // The request takes ownership of the id added to it, hence the duplicate; cfg.id is still needed
  // to find the matching answer in a response.
  if (!cfg.id || !req || !OCSP_request_add0_id(req.get(), OCSP_CERTID_dup(cfg.id.get()))) {
    return base::Wrap(base::NewError(sslError("cannot build the request")), "error creating OCSP request");
  }
  // Starting from null makes OpenSSL allocate the output, which is copied and then released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  int n = i2d_OCSP_REQUEST(req.get(), &der);
  if (n <= 0) return base::Wrap(base::NewError(sslError("cannot encode the request")), "error creating OCSP request");
  cfg.ocspRequestBytes.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);

  // The cache key comes from the request as encoded, so equal requests share an entry.
  const auto* p = reinterpret_cast<const unsigned char*>(cfg.ocspRequestBytes.data());
  RequestPtr back(d2i_OCSP_REQUEST(nullptr, &p, n));
  // `one` and the hash, algorithm and serial pointers below all point into `back`, so they are
  // copied into strings before it goes out of scope.
  OCSP_ONEREQ* one = back ? OCSP_request_onereq_get0(back.get(), 0) : nullptr;
  ASN1_OCTET_STRING *nameHash = nullptr, *keyHash = nullptr;
  ASN1_OBJECT* md = nullptr;
  ASN1_INTEGER* serial = nullptr;
  if (!one || OCSP_id_get0_info(&nameHash, &md, &keyHash, &serial, OCSP_onereq_get0_id(one)) != 1) {
    return base::Wrap(base::NewError(sslError("malformed request")), "error parsing OCSP request bytes");
  }
  char oid[128];
  // The final 1 asks for the dotted number instead of a name, so SHA-1 appears as "1.3.14.3.2.26".
  OBJ_obj2txt(oid, sizeof oid, md, 1);
  cfg.ocspRequest.HashAlgorithm = oid;
  cfg.ocspRequest.IssuerNameHash.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(nameHash)),
                                        static_cast<size_t>(ASN1_STRING_length(nameHash)));
  cfg.ocspRequest.IssuerKeyHash.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(keyHash)),
                                       static_cast<size_t>(ASN1_STRING_length(keyHash)));
  cfg.ocspRequest.SerialNumber = "<nil>";
  if (serial) {
    // The serial is kept as decimal text because it may exceed any built-in integer; a serial of
    // hex 0A becomes "10". Both temporaries are OpenSSL allocations, and freeing null is harmless
    // if a conversion failed.
    BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
    char* dec = bn ? BN_bn2dec(bn) : nullptr;
    if (dec) cfg.ocspRequest.SerialNumber = dec;
    OPENSSL_free(dec);
    BN_free(bn);
  }
  return nullptr;
}

}  // namespace

// An entry counts only while its NextUpdate is strictly later than now; at that exact instant it
// is already stale. Stale entries are removed when looked up, and no timer clears the others.
std::optional<ResponseDetails> ConcurrentCache::Get(const Request& req) {
  base::MutexLock lock(mu_);
  cacheKey key{req.HashAlgorithm, req.IssuerNameHash, req.IssuerKeyHash, req.SerialNumber};
  auto it = cache_.find(key);
  if (it == cache_.end()) return std::nullopt;
  if (it->second.NextUpdate > nowUTC(clock_)) return it->second;
  cache_.erase(it);
  return std::nullopt;
}

// Merges `current` into the cache and returns the answer to act on. With an entry present, an
// Unknown status changes nothing, a missing NextUpdate evicts the entry, and otherwise the later
// NextUpdate wins: 12:00 replaces 10:00, while an equal time keeps the old entry. With no entry,
// only a known status with a NextUpdate is stored.
ResponseDetails ConcurrentCache::Update(const Request& req, const ResponseDetails& current) {
  base::MutexLock lock(mu_);
  cacheKey key{req.HashAlgorithm, req.IssuerNameHash, req.IssuerKeyHash, req.SerialNumber};
  auto it = cache_.find(key);
  if (it != cache_.end()) {
    if (current.Status == Unknown) return it->second;
    // Without a NextUpdate there is no telling how long the answer holds, so it is used once and
    // not stored; the older entry goes too, since this answer supersedes it.
    if (current.NextUpdate == base::WallTime{}) {
      cache_.erase(it);
      return current;
    }
    if (current.NextUpdate > it->second.NextUpdate) {
      it->second = current;
      return current;
    }
    return it->second;
  }
  if (current.Status != Unknown && current.NextUpdate != base::WallTime{}) cache_.emplace(key, current);
  return current;
}

base::Status Verify(const base::Context& ctx, const VerifyOptions& opts,
                    const std::vector<std::vector<std::string>>& verifiedChains, const std::string& staple) {
  // These checks come first because newConfig reads the first certificate and getParsedResponse
  // uses the cache pointer without testing it.
  if (!opts.Cache) return wrapped(base::NewError("no OCSP cache provided"));
  if (verifiedChains.empty())
    return wrapped(base::NewError("no verified certificate chains reported after TLS handshake"));
  if (verifiedChains[0].empty()) return wrapped(base::NewError("verified chain contained no certificates"));
  config cfg;
  if (base::Status st = newConfig(opts, verifiedChains[0], cfg); !st.ok()) return wrapped(st.error());
  KL_ASSIGN_OR_RETURN(std::optional<ResponseDetails> details, getParsedResponse(ctx, cfg, staple));
  // Only Revoked blocks the connection; no answer, Good and Unknown all pass.
  if (!details || details->Status != Revoked) return nullptr;
  return wrapped(base::NewError("certificate is revoked"));
}

}  // namespace quarn::driver::ocsp
