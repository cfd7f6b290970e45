/*
 * Checks a signed identity request without calling the token service, by rebuilding the request
 * from the server's own values and computing the signature again. AWSServerNonce makes the nonce,
 * AWSChallenge sends it with the host name, and AWSVerify expects the same nonce and options,
 * since both enter the signed text. Nothing is stored here between the steps, so the caller must
 * carry the nonce from the first to the last. Malformed payloads give kBadValue, while requests
 * that fail a check give kAuthenticationFailed.
 */
#include "testing/quarnsim/auth/aws.h"

#include <ctime>

#include <fmt/format.h>

#include "base/format.h"
#include "quarn-driver/bsoncore/bsoncore.h"
#include "testing/quarnsim/auth/crypto.h"
#include "testing/quarnsim/auth/scram.h"
#include "testing/quarnsim/server/error_codes.h"

namespace quarnsim::auth {

namespace bsoncore = quarn::bsoncore;
namespace code = server::code;

namespace {

// The client signs the length and hash of this body but does not send it, so both sides must agree
// on it byte for byte; changing one character makes every signature fail.
constexpr std::string_view kBody = "Action=GetCallerIdentity&Version=2011-06-15";

base::Error bad(std::string why) { return base::MakeError<ScramError>(code::kBadValue, std::move(why)); }
base::Error refused(std::string why) {
  return base::MakeError<ScramError>(code::kAuthenticationFailed, "Authentication failed: " + std::move(why));
}

// Lower-case digits, because the result is both hashed as part of the signed text and compared
// with the client's signature. The unsigned char keeps a byte such as 0xff from being formatted as
// a negative number.
std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// The token service's global host signs for the default region; any other host's second label is its region.
std::string region(std::string_view host) {
  if (host == "sts.amazonaws.com") return "us-east-1";
  // "sts.eu-west-1.amazonaws.com" gives "eu-west-1"; a host of one label, such as "localhost",
  // falls back to the default region.
  const auto labels = base::Split(host, '.');
  return labels.size() < 2 ? "us-east-1" : std::string(labels[1]);
}

// "20240131T235959Z" as seconds since the epoch; nullopt when malformed.
std::optional<int64_t> amzSeconds(std::string_view d) {
  if (d.size() != 16 || d[8] != 'T' || d[15] != 'Z') return std::nullopt;
  std::tm tm{};
  // Every position but the 'T' at 8 and the 'Z' at 15 must be a digit, which also keeps std::stoi
  // below from throwing.
  for (size_t i : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 9u, 10u, 11u, 12u, 13u, 14u}) {
    if (d[i] < '0' || d[i] > '9') return std::nullopt;
  }
  auto num = [&](size_t at, size_t n) { return std::stoi(std::string(d.substr(at, n))); };
  // std::tm counts years from 1900 and months from 0, so 20240131 becomes 124, 0 and 31.
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(4, 2) - 1;
  tm.tm_mday = num(6, 2);
  tm.tm_hour = num(9, 2);
  tm.tm_min = num(11, 2);
  tm.tm_sec = num(13, 2);
  // timegm reads the fields as UTC whatever the host's time zone, as the trailing 'Z' requires.
  return static_cast<int64_t>(::timegm(&tm));
}

// The document comes back even when it is invalid, so callers must test err before they look
// anything up in it.
bsoncore::Document checkedDocument(std::string_view payload, base::Error& err) {
  bsoncore::Document doc(base::ViewOf(payload));
  if (!doc.Validate().ok()) err = bad("Invalid QUARNDB-AWS payload");
  return doc;
}

}  // namespace

base::Result<std::string> AWSServerNonce(std::string_view payload) {
  base::Error err;
  bsoncore::Document doc = checkedDocument(payload, err);
  if (err) return err;
  auto p = doc.LookupErr("p");
  // 110 is the character code of 'n', the same flag value that AWSVerify writes into the signed
  // headers.
  if (!p.ok() || p->AsInt32OK() != 110) return bad("QUARNDB-AWS first message needs p: 110");
  auto r = doc.LookupErr("r");
  auto bin = r.ok() ? r->BinaryOK() : std::nullopt;
  if (!bin || bin->first != 0 || bin->second.size() != 32) {
    return bad("QUARNDB-AWS first message needs a 32-byte client nonce");
  }
  // The fresh server half makes each conversation's signed text different, so a signature recorded
  // from an earlier one does not verify here.
  return std::string(base::TextOf(bin->second)) + RandomBytes(32);
}

base::Buffer AWSChallenge(const server::AWSOptions& o, std::string_view serverNonce) {
  base::Buffer d;
  int32_t start = bsoncore::AppendDocumentStart(d);
  bsoncore::AppendBinaryElement(d, "s", 0, base::ViewOf(serverNonce));
  bsoncore::AppendStringElement(d, "h", o.stsHost);
  bsoncore::CloseDocument(d, start);
  return d;
}

// Cheap checks of form, date, scope and token come first, and the signature is computed last, once
// the key and each signed value are known.
base::Result<std::string> AWSVerify(const server::AWSOptions& o, std::string_view serverNonce, std::string_view payload,
                                    uint32_t now) {
  base::Error err;
  bsoncore::Document doc = checkedDocument(payload, err);
  if (err) return err;
  // A missing member and one that is not a string look the same: for 'a' and 'd' that is an error,
  // for 't' it means no session token.
  auto text = [&](std::string_view k) -> std::optional<std::string> {
    auto v = doc.LookupErr(k);
    return v.ok() ? v->StringValueOK() : std::nullopt;
  };
  const auto authorization = text("a");
  const auto date = text("d");
  const std::string token = text("t").value_or("");
  if (!authorization || !date) return bad("QUARNDB-AWS final message needs strings 'a' and 'd'");
  const auto when = amzSeconds(*date);
  if (!when) return refused("malformed request date");
  // The limit applies in both directions. Widening now to 64 bits keeps the difference signed: a
  // request at 100 checked at 130 gives -30, so 30 seconds of skew.
  if (std::llabs(*when - int64_t{now}) > int64_t{o.maxClockSkewSeconds})
    return refused("request date too far from now");

  // "AWS4-HMAC-SHA256 Credential=<key>/<yyyymmdd>/<region>/sts/aws4_request, SignedHeaders=<list>, Signature=<hex>"
  constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256 ";
  std::string_view a = *authorization;
  if (a.substr(0, kAlgorithm.size()) != kAlgorithm) return refused("unsupported signature algorithm");
  a.remove_prefix(kAlgorithm.size());
  std::string credential, signedHeaders, signature;
  // Fields may come in any order, with or without spaces after the commas. Unknown names are
  // ignored, a repeated name keeps its last value, and a missing one stays empty and fails a later
  // check.
  for (std::string_view part : base::Split(a, ',')) {
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos) return refused("malformed authorization");
    const std::string_view k = part.substr(0, eq), v = part.substr(eq + 1);
    if (k == "Credential")
      credential = v;
    else if (k == "SignedHeaders")
      signedHeaders = v;
    else if (k == "Signature")
      signature = v;
  }
  const auto scope = base::Split(credential, '/');
  // A scope such as "KEYID/20240131/us-east-1/sts/aws4_request" has five parts: the key's id, then
  // the four that make up scopeText.
  if (scope.size() != 5) return refused("malformed credential scope");
  const server::AWSOptions::Key* key = nullptr;
  for (const auto& k : o.keys) {
    if (k.accessKeyId == scope[0]) key = &k;
  }
  if (key == nullptr) return refused("unknown access key");
  const std::string scopeText = fmt::format("{}/{}/{}/{}", scope[1], scope[2], scope[3], scope[4]);
  // The client's scope is compared with the request date and the configured host, because its
  // parts go into both the signed text and the key derivation.
  if (scope[1] != date->substr(0, 8) || scope[2] != region(o.stsHost) || scope[3] != "sts" ||
      scope[4] != "aws4_request") {
    return refused("credential scope does not match the request");
  }
  // A key with an empty sessionToken accepts only a request without a token, and a key that has
  // one requires it.
  if (!ConstantTimeEqual(token, key->sessionToken)) return refused("session token does not match");
  // The signature must cover the host, the date, the server's nonce and the flag: what binds it to this
  // conversation.
  const std::string expectedHeaders =
      token.empty() ? "content-length;content-type;host;x-amz-date;x-quarndb-gs2-cb-flag;x-quarndb-server-nonce"
                    : "content-length;content-type;host;x-amz-date;x-amz-security-token;x-quarndb-gs2-cb-flag;"
                      "x-quarndb-server-nonce";
  if (signedHeaders != expectedHeaders) return refused("signed headers do not cover the request");
  // Header lines stand in the same sorted order as the names in expectedHeaders, each ending in a
  // newline. The host and body length come from the server's side, so a request signed for another
  // host yields a different hash.
  std::string canonicalHeaders =
      fmt::format("content-length:{}\ncontent-type:application/x-www-form-urlencoded\nhost:{}\nx-amz-date:{}\n",
                  kBody.size(), o.stsHost, *date);
  if (!token.empty()) canonicalHeaders += "x-amz-security-token:" + token + "\n";
  canonicalHeaders += "x-quarndb-gs2-cb-flag:n\nx-quarndb-server-nonce:" + base::Base64Encode(serverNonce) + "\n";
  // The empty line after "/" is the empty query string. canonicalHeaders already ends in a
  // newline, so the one added here makes the blank line that Signature Version 4 puts before the
  // header names.
  const std::string canonicalRequest =
      "POST\n/\n\n" + canonicalHeaders + "\n" + signedHeaders + "\n" + hex(Hash(HashKind::kSha256, kBody));
  const std::string toSign =
      "AWS4-HMAC-SHA256\n" + *date + "\n" + scopeText + "\n" + hex(Hash(HashKind::kSha256, canonicalRequest));
  // The signing key is derived in a chain of date, region, service and a fixed ending, each raw
  // digest being the key of the next HMAC. Hex-encoding an intermediate value would change the
  // final key.
  std::string k = Hmac(HashKind::kSha256, "AWS4" + key->secretAccessKey, scope[1]);
  k = Hmac(HashKind::kSha256, k, scope[2]);
  k = Hmac(HashKind::kSha256, k, "sts");
  k = Hmac(HashKind::kSha256, k, "aws4_request");
  // The comparison is between hex texts, so a signature in upper-case digits is refused.
  if (!ConstantTimeEqual(hex(Hmac(HashKind::kSha256, k, toSign)), signature)) {
    return refused("signature does not match");
  }
  return key->user;
}

}  // namespace quarnsim::auth
