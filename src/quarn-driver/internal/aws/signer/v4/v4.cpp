/*
 * Signs an HTTP request in place with AWS Signature Version 4. signWithBody fetches the
 * credentials, sets the date and token headers, digests the body, and then joins method, path,
 * query, headers and digest into a canonical string. The hash of that string goes into the string
 * to sign, whose HMAC under a derived key ends up in the Authorization header. Each header to be
 * signed must be set before the header list is collected, and the query and host are written back
 * so that the request matches its signature. The header, body and escaping helpers exist to make
 * both sides agree byte for byte.
 */
#include "quarn-driver/internal/aws/signer/v4/v4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "base/format.h"
#include "base/urlescape.h"

namespace quarn::internal::aws::signer::v4 {

namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
// The digest of zero bytes, used when the request has no body.
constexpr std::string_view kEmptyStringSHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Every header is signed except these (names compared as stored).
bool ignoredHeader(std::string_view name) {
  // Authorization has to stay out because signing writes it: signing a request again would
  // otherwise cover the old signature.
  return name == "Authorization" || name == "User-Agent" || name == "X-Amzn-Trace-Id";
}

bool isTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string formatTime(Time t, const char* layout) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // The conversion is to UTC, which the literal Z in the caller's layout promises.
  gmtime_r(&secs, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, layout, &tm);
  return std::string(buf, n);
}

std::string sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

// Returns raw bytes, not hex, because the result serves as the key of the next HMAC in the
// derivation.
std::string hmacSHA256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t a = s.find_first_not_of(kSpace);
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(kSpace);
  return s.substr(a, b - a + 1);
}

// Leading and trailing blanks removed, inner runs of blanks shrunk to one (tabs are not blanks here).
std::string stripExcessSpaces(std::string_view s) {
  size_t a = s.find_first_not_of(' ');
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(' ');
  s = s.substr(a, b - a + 1);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // The test looks at the input, not at out, so a run of any length keeps its first blank: "a
    // b" becomes "a b".
    if (s[i] == ' ' && i > 0 && s[i - 1] == ' ') continue;
    out.push_back(s[i]);
  }
  return out;
}

// "example.com:8080" gives "8080" and "[::1]:443" gives "443". A bracketed address without a port
// gives an empty string, although it contains colons.
std::string portOnly(std::string_view hostport) {
  size_t colon = hostport.find(':');
  if (colon == std::string_view::npos) return "";
  if (size_t i = hostport.find("]:"); i != std::string_view::npos) return std::string(hostport.substr(i + 2));
  if (hostport.find(']') != std::string_view::npos) return "";
  return std::string(hostport.substr(colon + 1));
}

std::string stripPort(std::string_view hostport) {
  size_t colon = hostport.find(':');
  if (colon == std::string_view::npos) return std::string(hostport);
  if (size_t i = hostport.find(']'); i != std::string_view::npos) {
    std::string_view h = hostport.substr(0, i);
    if (!h.empty() && h.front() == '[') h.remove_prefix(1);
    return std::string(h);
  }
  return std::string(hostport.substr(0, colon));
}

bool isDefaultPort(std::string_view scheme, std::string_view port) {
  if (port.empty()) return true;
  std::string s = base::ToLowerASCII(scheme);
  return (s == "http" && port == "80") || (s == "https" && port == "443");
}

// An explicit Host wins over the URL's. The signed host line is built through this function too,
// so a host stripped of its port takes effect by being stored in r.Host.
std::string requestHost(const Request& r) { return r.Host.empty() ? r.Url.Host : r.Host; }

// The query as key → values; pairs whose escapes do not decode are dropped.
std::map<std::string, std::vector<std::string>> parseQuery(std::string_view raw) {
  std::map<std::string, std::vector<std::string>> out;
  for (std::string_view piece : base::SplitAny(raw, "&")) {
    // A piece with a semicolon is dropped as well. Signing rebuilds RawQuery from this map, so
    // whatever is dropped here leaves both the signature and the request.
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    size_t eq = piece.find('=');
    auto key = base::QueryUnescape(piece.substr(0, eq));
    // A key without "=" gets an empty value, so "a" is written back as "a=".
    auto value = base::QueryUnescape(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    if (!key.ok() || !value.ok()) continue;
    out[*key].push_back(*value);
  }
  return out;
}

// The map yields keys in byte order and the caller has sorted each key's values, which makes the
// output independent of the original order: b=2 and a="1 2" give "a=1%202&b=2".
std::string encodeQuery(const std::map<std::string, std::vector<std::string>>& query) {
  std::string out;
  for (const auto& [k, values] : query) {
    for (const auto& v : values) {
      if (!out.empty()) out.push_back('&');
      out += base::QueryEscape(k) + "=" + base::QueryEscape(v);
    }
  }
  // A blank is %20 in a signed query, never "+" (a literal "+" is already %2B).
  std::string fixed;
  for (char c : out) {
    if (c == '+') {
      fixed += "%20";
    } else {
      fixed.push_back(c);
    }
  }
  return fixed;
}

// The SHA-256 of a seekable body from its position, which is restored afterwards.
base::Result<std::string> bodySHA256(ReadSeeker& body) {
  KL_ASSIGN_OR_RETURN(int64_t start, body.Seek(0, SEEK_CUR));
  auto size = SeekerLen(body);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  uint8_t buf[32 * 1024];
  // The length only caps the reading. When it is unknown or negative, the loop runs until the
  // reader reports an error, its end, or no bytes.
  int64_t left = size.ok() && *size >= 0 ? *size : INT64_MAX;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(left, sizeof buf));
    base::IOResult r = body.Read(std::span<uint8_t>(buf, want));
    EVP_DigestUpdate(ctx.get(), buf, r.n);
    left -= static_cast<int64_t>(r.n);
    if (r.err || r.n == 0) break;  // a failed copy is not reported: the digest covers what was read
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  // Hashing consumed the body, so it is put back where it stood for whoever reads it next.
  auto back = body.Seek(start, SEEK_SET);
  if (!back.ok()) return back.error();
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

}  // namespace

// "x-amz-date" becomes "X-Amz-Date". A key with a character outside the token set is returned
// unchanged. The Header methods look up by this form, which makes them insensitive to case for
// ordinary names.
std::string CanonicalHeaderKey(std::string_view key) {
  for (char c : key) {
    if (!isTokenChar(static_cast<unsigned char>(c))) return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

void Header::Set(std::string_view key, std::string value) {
  std::string k = CanonicalHeaderKey(key);
  for (auto& [name, values] : entries_) {
    if (name == k) {
      // All earlier values are replaced, but the entry keeps its place in the order.
      values = {std::move(value)};
      return;
    }
  }
  entries_.emplace_back(std::move(k), std::vector<std::string>{std::move(value)});
}

void Header::Add(std::string_view key, std::string value) {
  std::string k = CanonicalHeaderKey(key);
  for (auto& [name, values] : entries_) {
    if (name == k) {
      values.push_back(std::move(value));
      return;
    }
  }
  entries_.emplace_back(std::move(k), std::vector<std::string>{std::move(value)});
}

std::string Header::Get(std::string_view key) const {
  std::string k = CanonicalHeaderKey(key);
  for (const auto& [name, values] : entries_) {
    if (name == k) return values.empty() ? std::string() : values.front();
  }
  return "";
}

bool Header::Has(std::string_view key) const {
  std::string k = CanonicalHeaderKey(key);
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == k; });
}

base::Result<int64_t> ReaderSeekerCloser::Seek(int64_t offset, int whence) {
  if (auto* s = dynamic_cast<Seeker*>(r_.get())) return s->Seek(offset, whence);
  // A source that cannot seek reports position 0 without moving, so success here does not prove
  // that the body can be rewound; signWithBody asks IsSeeker for that.
  return int64_t{0};
}

// Asks the source for its own length first, then measures by seeking; -1 means unknown.
base::Result<int64_t> ReaderSeekerCloser::GetLen() {
  if (auto* l = dynamic_cast<Lener*>(r_.get())) return l->Len();
  if (auto* s = dynamic_cast<ReadSeeker*>(r_.get())) return SeekerLen(*s);
  return int64_t{-1};
}

base::Result<int64_t> SeekerLen(ReadSeeker& s) {
  // The wrapper must be handled first: over an unseekable source its Seek returns 0 each time, and
  // the subtraction below would report an empty body.
  if (auto* w = dynamic_cast<ReaderSeekerCloser*>(&s)) return w->GetLen();
  KL_ASSIGN_OR_RETURN(int64_t cur, s.Seek(0, SEEK_CUR));
  KL_ASSIGN_OR_RETURN(int64_t end, s.Seek(0, SEEK_END));
  KL_RETURN_IF_ERROR(s.Seek(cur, SEEK_SET));
  // This counts what remains, not the whole: at position 3 of 10 bytes the result is 7.
  return end - cur;
}

std::string EscapePath(std::string_view path, bool encodeSep) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    // As an unsigned value the byte shifts to an index from 0 to 15 even above 0x7F. A blank
    // becomes "%20", and a percent sign is escaped too, so input that is already escaped is
    // escaped again.
    auto b = static_cast<unsigned char>(c);
    bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
                b == '_' || b == '~' || (b == '/' && !encodeSep);
    if (keep) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  return out;
}

base::IOResult StringReadSeeker::Read(std::span<uint8_t> p) {
  // Seek may leave pos_ past the end. The inner min then makes the remainder 0 instead of letting
  // the unsigned subtraction wrap: for size 5 and position 9 it is 5 - 5.
  const size_t n = std::min(p.size(), data_.size() - std::min(pos_, data_.size()));
  std::copy_n(data_.data() + pos_, n, p.data());
  pos_ += n;
  // Reading into an empty span is not the end of the data.
  if (n == 0 && !p.empty()) return {0, base::ErrEOF()};
  return {n, nullptr};
}

base::Result<int64_t> StringReadSeeker::Seek(int64_t offset, int whence) {
  const int64_t from = whence == SEEK_SET   ? 0
                       : whence == SEEK_CUR ? static_cast<int64_t>(pos_)
                                            : static_cast<int64_t>(data_.size());
  // Only a negative position is refused; one past the end is accepted and reads as end of data.
  if (from + offset < 0) return base::NewError("negative position");
  pos_ = static_cast<size_t>(from + offset);
  return static_cast<int64_t>(pos_);
}

base::Result<SigningResult> Signer::signWithBody(Request& r, std::shared_ptr<ReadSeeker> body, std::string_view service,
                                                 std::string_view region, Time signTime) const {
  auto query = parseQuery(r.Url.RawQuery);
  for (auto& [k, values] : query) std::sort(values.begin(), values.end());
  // A request signed before is signed again at the current time.
  if (r.Header.Has("Authorization")) signTime = Now();

  base::Context ctx = r.Ctx ? *r.Ctx : base::Context::Background();
  // Nothing has changed r yet, so a failure to get credentials returns the request as it came.
  auto creds = Credentials->GetWithContext(ctx);
  if (!creds.ok()) return creds.error();

  // A default port is not part of the signed host.
  std::string host = requestHost(r);
  // Under https, "example.com:443" is signed as "example.com", while "example.com:8443" keeps its
  // port.
  if (std::string port = portOnly(host); !port.empty() && isDefaultPort(r.Url.Scheme, port)) {
    r.Host = stripPort(host);
  }
  // Set before the headers are collected below, so that the token is covered by the signature; the
  // same holds for X-Amz-Date.
  if (!creds->SessionToken.empty()) r.Header.Set("X-Amz-Security-Token", creds->SessionToken);

  // Build.
  SigningResult result;
  std::string amzDate = formatTime(signTime, "%Y%m%dT%H%M%SZ");
  std::string date = formatTime(signTime, "%Y%m%d");
  r.Header.Set("X-Amz-Date", amzDate);
  // The scope repeats the date, region and service that derive the key further down; the two must
  // agree or the signature cannot be verified.
  std::string credentialString = date + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";

  // A digest already set by the caller is used as it stands, and the body is then not read.
  std::string bodyDigest = r.Header.Get("X-Amz-Content-Sha256");
  if (bodyDigest.empty()) {
    if (!body) {
      bodyDigest = std::string(kEmptyStringSHA256);
    } else {
      auto* wrapper = dynamic_cast<ReaderSeekerCloser*>(body.get());
      // Hashing would use up a body that cannot be rewound, leaving nothing to send.
      if (wrapper != nullptr && !wrapper->IsSeeker()) {
        const ReadSeeker& held = *body;
        return base::NewError("cannot use unseekable request body " + base::DemangledName(typeid(held)) +
                              ", for signed request with body");
      }
      KL_ASSIGN_OR_RETURN(bodyDigest, bodySHA256(*body));
    }
  }

  // The host is signed even though it comes from the request and not from its header entries.
  std::vector<std::string> names = {"host"};
  for (const auto& [name, values] : r.Header.entries()) {
    if (ignoredHeader(name)) continue;
    std::string lower = base::ToLowerASCII(name);
    auto& vals = result.SignedHeaderVals[lower];
    // Names that differ only in case share one lower-case entry, and the search keeps a name from
    // being listed twice, also when its first entry held no values.
    if (vals.empty() && std::find(names.begin(), names.end(), lower) == names.end()) names.push_back(lower);
    vals.insert(vals.end(), values.begin(), values.end());
  }
  // The signature format requires the names in sorted order, and both lists below follow it.
  std::sort(names.begin(), names.end());
  std::string signedHeaders;
  std::string canonicalHeaders;
  for (size_t i = 0; i < names.size(); ++i) {
    std::string line;
    if (names[i] == "host") {
      line = "host:" + requestHost(r);
    } else {
      line = names[i] + ":";
      const auto& values = result.SignedHeaderVals[names[i]];
      for (size_t j = 0; j < values.size(); ++j) {
        if (j > 0) line.push_back(',');
        // Values " a" and "b  c" of x-test give "x-test:a,b c": the ends are trimmed here, the
        // inner run is shrunk when the line is appended.
        line += trimSpace(values[j]);
      }
    }
    if (i > 0) {
      signedHeaders.push_back(';');
      canonicalHeaders.push_back('\n');
    }
    signedHeaders += names[i];
    canonicalHeaders += stripExcessSpaces(line);
  }

  // The request takes over the normalised query, so the text that was signed is also the one it
  // carries.
  r.Url.RawQuery = encodeQuery(query);
  std::string path;
  if (!r.Url.Opaque.empty()) {
    // "//host/path" in an opaque URL: the path is what follows the host.
    auto parts = base::SplitAny(r.Url.Opaque, "/");
    path = "/";
    for (size_t i = 3; i < parts.size(); ++i) {
      if (i > 3) path.push_back('/');
      path += parts[i];
    }
  } else {
    path = r.Url.Path;
  }
  if (path.empty()) path = "/";
  path = EscapePath(path, false);

  // canonicalHeaders has no final newline: the first "\n" ends its last line and the second makes
  // the blank line the format requires.
  result.CanonicalString = r.Method + "\n" + path + "\n" + r.Url.RawQuery + "\n" + canonicalHeaders + "\n\n" +
                           signedHeaders + "\n" + bodyDigest;
  result.StringToSign =
      std::string(kAlgorithm) + "\n" + amzDate + "\n" + credentialString + "\n" + sha256Hex(result.CanonicalString);

  // Each HMAC output keys the next step, so the order of date, region, service and terminator is
  // fixed. The result depends on the day, not on the time of day.
  std::string key = hmacSHA256("AWS4" + creds->SecretAccessKey, date);
  key = hmacSHA256(key, region);
  key = hmacSHA256(key, service);
  key = hmacSHA256(key, "aws4_request");
  std::string signature = base::HexEncode(hmacSHA256(key, result.StringToSign));

  r.Header.Set("Authorization", std::string(kAlgorithm) + " Credential=" + creds->AccessKeyID + "/" + credentialString +
                                    ", SignedHeaders=" + signedHeaders + ", Signature=" + signature);
  r.Body = body;
  // The host line was built from the request, so a stored Host header's values are not reported as
  // signed.
  result.SignedHeaderVals.erase("host");
  return result;
}

}  // namespace quarn::internal::aws::signer::v4
