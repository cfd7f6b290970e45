/*
 * Logs a connection in by signing a token service request that is never sent from here. The
 * factory checks the credential and fixes its keys in a static provider. Auth then puts that
 * provider at the head of a new credential chain and gives a new conversation, wrapped in a SASL
 * adapter, to ConductSaslConversation. Start and Next both lead to Step, whose state picks the
 * payload: a nonce, a signed answer, then an empty one. The stored nonce links the first two
 * steps, so they must run in that order on one conversation.
 */
#include "quarn-driver/driver/auth/aws.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include "base/format.h"
#include "quarn-driver/driver/auth/creds/creds.h"
#include "quarn-driver/internal/aws/signer/v4/v4.h"

namespace quarn::driver::auth {

namespace v4 = internal::aws::signer::v4;

namespace {

// Both the signed body and the Content-Length header (43 bytes) are taken from this constant, so
// they cannot drift apart.
constexpr std::string_view kIdentityBody = "Action=GetCallerIdentity&Version=2011-06-15";
// The client's 32 nonce bytes followed by 32 more from the server.
constexpr size_t kServerNonceLength = 64;

}  // namespace

base::Result<std::shared_ptr<Authenticator>> newQuarnDBAWSAuthenticator(
    const Cred& cred, std::shared_ptr<const internal::httputil::HTTPClient> httpClient,
    const internal::credproviders::Platform& platform) {
  // An empty source is accepted because Auth runs the conversation on $external whatever the
  // credential says.
  if (!cred.Source.empty() && cred.Source != "$external") {
    return newAuthError("QUARNDB-AWS source must be empty or $external", nullptr);
  }
  if (!httpClient) return base::NewError("httpClient must not be nil");
  std::string token;
  if (cred.Props) {
    if (auto it = cred.Props->find("AWS_SESSION_TOKEN"); it != cred.Props->end()) token = it->second;
  }
  auto keys = std::make_shared<internal::credproviders::StaticProvider>(
      internal::aws::credentials::Value{cred.Username, cred.Password, token, ""});
  return std::shared_ptr<Authenticator>(
      std::make_shared<QuarnDBAWSAuthenticator>(std::move(keys), std::move(httpClient), platform));
}

base::Status QuarnDBAWSAuthenticator::Auth(const base::Context& ctx, AuthConfig& cfg) {
  auto cache = creds::NewAWSCredentialProvider(httpClient_, {credentials_}, platform_);
  // The conversation keeps the clock by reference, so the clock has to outlive the exchange run
  // below.
  auto adapter = std::make_unique<awsSaslAdapter>(std::make_unique<awsConversation>(cache, platform_.clock()));
  base::Status st = ConductSaslConversation(ctx, cfg, "$external", std::move(adapter));
  if (!st.ok()) return newAuthError("sasl conversation error", st.error());
  return nullptr;
}

base::Status QuarnDBAWSAuthenticator::Reauth(const base::Context&, AuthConfig&) {
  return newAuthError("AWS authentication does not support reauthentication", nullptr);
}

base::Status awsSaslAdapter::Start(std::string* mechanism, std::string* payload) {
  *mechanism = std::string(QuarnDBAWS);
  KL_ASSIGN_OR_RETURN(*payload, conversation_->Step(std::nullopt));
  return nullptr;
}

base::Result<std::string> awsSaslAdapter::Next(const base::Context&, std::string_view challenge) {
  return conversation_->Step(challenge);
}

// The state moves on before the message is built, so a step that fails is not run again. A full
// exchange takes three calls: the nonce, the signed answer, then one that ignores the server's
// payload, marks the conversation valid and done, and returns nothing to send. A fourth call gets
// the error at the end.
base::Result<std::string> awsConversation::Step(std::optional<std::string_view> challenge) {
  switch (state_) {
    case State::kStarting:
      state_ = State::kFirstMessageProduced;
      return firstMessage();
    case State::kFirstMessageProduced:
      state_ = State::kFinalMessageProduced;
      return finalMessage(challenge.value_or(""));
    case State::kFinalMessageProduced:
      state_ = State::kDone;
      valid_ = true;
      return std::string();
    case State::kDone:
      break;
  }
  return base::NewError("Conversation already completed");
}

// Fills nonce_, which finalMessage later compares with the server's reply, and packs it into a
// BSON document as binary subtype 0.
base::Result<std::string> awsConversation::firstMessage() {
  // A nonce that is not random would let a recorded exchange be replayed: no random bytes, no attempt.
  if (RAND_bytes(nonce_.data(), static_cast<int>(nonce_.size())) != 1) {
    return base::NewError("unable to generate a client nonce");
  }
  bsoncore::Buffer d;
  int32_t start = bsoncore::AppendDocumentStart(d);
  bsoncore::AppendInt32Element(d, "p", 110);
  bsoncore::AppendBinaryElement(d, "r", 0, base::ByteView(nonce_.data(), nonce_.size()));
  bsoncore::CloseDocument(d, start);
  return std::string(base::TextOf(d));
}

// A missing key is not reported by its lookup: without "s" the nonce stays empty and fails the
// length check, and without "h" the host stays empty and getRegion refuses it. A key of the wrong
// BSON type fails at once.
base::Result<std::string> awsConversation::finalMessage(std::string_view challenge) {
  bsoncore::Document doc(base::ViewOf(challenge));
  KL_RETURN_IF_ERROR(doc.Validate());
  uint8_t subtype = 0;
  std::string serverNonce;
  if (base::Result<bsoncore::Value> s = doc.LookupErr("s"); s.ok()) {
    auto bin = s->BinaryOK();
    if (!bin) return base::NewError("error decoding key s: not a binary value");
    subtype = bin->first;
    serverNonce.assign(base::TextOf(bin->second));
  }
  std::string host;
  if (base::Result<bsoncore::Value> h = doc.LookupErr("h"); h.ok()) {
    std::optional<std::string> text = h->StringValueOK();
    if (!text) return base::NewError("error decoding key h: not a string");
    host = std::move(*text);
  }
  if (subtype != 0) return base::NewError("server reply contained unexpected binary subtype");
  if (serverNonce.size() != kServerNonceLength) {
    return base::NewError(fmt::format("server reply nonce was not {} bytes", kServerNonceLength));
  }
  // The reply must begin with this conversation's own 32 bytes; otherwise an answer belonging to
  // another exchange would be signed.
  if (serverNonce.compare(0, nonce_.size(), base::TextOf(base::ByteView(nonce_.data(), nonce_.size()))) != 0) {
    return base::NewError("server nonce did not extend client nonce");
  }
  // The region is settled first, so a bad host fails before the credential chain is asked for
  // keys.
  KL_ASSIGN_OR_RETURN(std::string region, getRegion(host));
  KL_ASSIGN_OR_RETURN(internal::aws::credentials::Value creds,
                      credentials_->GetWithContext(base::Context::Background(clock_)));

  // One clock reading serves both the date header and the signature; two readings could fall in
  // different seconds and disagree.
  const base::WallTime now = clock_.WallNow();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // Eight date digits, "T", six time digits and "Z" make 16 characters, plus the NUL.
  char date[17];
  std::strftime(date, sizeof date, "%Y%m%dT%H%M%SZ", &tm);

  v4::Request req;
  req.Method = "POST";
  req.Url.Path = "/";
  req.Host = host;
  // The headers must be in place before signWithBody, which computes the signature from the
  // request as it stands.
  req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  req.Header.Set("Content-Length", std::to_string(kIdentityBody.size()));
  req.Header.Set("X-Amz-Date", date);
  if (!creds.SessionToken.empty()) req.Header.Set("X-Amz-Security-Token", creds.SessionToken);
  // Raw nonce bytes cannot stand in a header; Base64 turns the 64 bytes into 88 characters.
  req.Header.Set("X-QuarnDB-Server-Nonce", base::Base64Encode(serverNonce));
  req.Header.Set("X-QuarnDB-GS2-CB-Flag", "n");
  v4::Signer signer(credentials_);
  signer.Now = [this] { return clock_.WallNow(); };
  // Only the error is of interest: signing leaves its result in the Authorization header of req,
  // which is read back below.
  KL_RETURN_IF_ERROR(
      signer.signWithBody(req, std::make_shared<v4::StringReadSeeker>(std::string(kIdentityBody)), "sts", region, now)
          .error());

  bsoncore::Buffer d;
  int32_t start = bsoncore::AppendDocumentStart(d);
  bsoncore::AppendStringElement(d, "a", req.Header.Get("Authorization"));
  bsoncore::AppendStringElement(d, "d", req.Header.Get("X-Amz-Date"));
  if (!creds.SessionToken.empty()) bsoncore::AppendStringElement(d, "t", creds.SessionToken);
  bsoncore::CloseDocument(d, start);
  return std::string(base::TextOf(d));
}

// The region is the second label of the host: in "sts.us-west-2.amazonaws.com" the dots are at 3
// and 13, so 9 characters from index 4 give "us-west-2". A host without a dot gets the default
// region, and "a.b" gives "b".
base::Result<std::string> getRegion(std::string_view host) {
  if (host.empty()) return base::NewError("invalid STS host: empty");
  if (host.size() >= 256) return base::NewError("invalid STS host: too large");
  if (host == kSTSGlobalHost) return std::string("us-east-1");
  // With leading, trailing and doubled dots refused here, the label cut out below cannot be empty.
  if (host.front() == '.' || host.back() == '.' || host.find("..") != std::string_view::npos) {
    return base::NewError("invalid STS host: empty part");
  }
  const size_t first = host.find('.');
  if (first == std::string_view::npos) return std::string("us-east-1");
  const size_t second = host.find('.', first + 1);
  return std::string(
      host.substr(first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1));
}

}  // namespace quarn::driver::auth
