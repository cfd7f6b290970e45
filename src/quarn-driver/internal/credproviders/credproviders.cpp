/*
 * Obtains AWS credentials from fixed values, environment variables or HTTP endpoints, and turns
 * JSON replies into keys with an expiry time. The HTTP providers end alike: the status must be
 * 200, the body is parsed, the keys are checked, and only then is the new expiry recorded, so a
 * failed retrieval leaves the earlier expiry in place. The two reply parsers share their decoding
 * but differ in the name of the token key and in the form of the expiry: RFC 3339 text from the
 * endpoints, a number of Unix seconds from the token service.
 */
#include "quarn-driver/internal/credproviders/credproviders.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/errno_text.h"
#include "base/urlescape.h"
#include "quarn-driver/internal/aws/signer/v4/v4.h"
#include "quarn-driver/internal/uuid/uuid.h"

namespace quarn::internal::credproviders {

namespace {

using json = nlohmann::json;

// Applies to each request separately, so the three requests of one EC2 retrieval may together take
// up to about 30 seconds.
constexpr std::chrono::seconds kRequestLimit{10};
// A web identity token is a few kilobytes; a larger file is refused rather than held.
constexpr size_t kMaxTokenFileBytes = size_t{1} << 20;

// The reply's keys of interest; absent keys stay empty. Texts never quote the reply, which holds secrets.
struct reply {
  std::string accessKeyID, secretAccessKey, token;
  // Kept as raw JSON because the two kinds of reply write it in different types; null when the key
  // is absent.
  json expiration;
};

base::Result<json> parseObject(const std::string& body) {
  // With exceptions off, malformed text gives a discarded value instead of a library exception,
  // whose message can quote the input.
  json j = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return base::NewError("invalid credentials reply: not JSON");
  if (!j.is_object()) return base::NewError("invalid credentials reply: not a JSON object");
  return j;
}

// An absent key and a null one count alike: *out keeps its value and the status is a success.
// Whether the keys are there at all is decided later, by the providers.
base::Status text(const json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_string()) return base::NewError(fmt::format("invalid credentials reply: \"{}\" is not a string", key));
  *out = it->get<std::string>();
  return nullptr;
}

base::Result<reply> decodeReply(const json& obj, const char* tokenKey) {
  reply r;
  KL_RETURN_IF_ERROR(text(obj, "AccessKeyId", &r.accessKeyID));
  KL_RETURN_IF_ERROR(text(obj, "SecretAccessKey", &r.secretAccessKey));
  KL_RETURN_IF_ERROR(text(obj, tokenKey, &r.token));
  if (auto it = obj.find("Expiration"); it != obj.end()) r.expiration = *it;
  return r;
}

// The endpoint replies' "Expiration": an RFC 3339 text; absent means already expired.
base::Result<base::WallTime> rfc3339Expiration(const json& v) {
  // The credentials of this reply can still be used once, but IsExpired answers true right after,
  // so nothing without an expiry is kept for long.
  if (v.is_null()) return base::WallTime{};
  std::optional<base::WallTime> t = v.is_string() ? ParseRFC3339(v.get<std::string>()) : std::nullopt;
  if (!t) return base::NewError("invalid credentials reply: \"Expiration\" is not an RFC 3339 time");
  return *t;
}

base::Error responseFailure(const httputil::Response& r) { return base::NewError("response failure: " + r.Status); }

// Reads exactly n decimal digits starting at position at. It checks the bounds itself and only
// ever clears *ok, so a caller can make several calls on text of unknown length and test the flag
// once at the end.
int digits(std::string_view s, size_t at, size_t n, bool* ok) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') {
      *ok = false;
      return 0;
    }
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

Environ ProcessEnviron() {
  return [](const std::string& name) {
    // Copied into a string at once, since a later change to the environment may invalidate the
    // pointer. An unset variable and an empty one look the same to callers.
    const char* v = std::getenv(name.c_str());
    return std::string(v ? v : "");
  };
}

// The session token is not checked, because long-term keys come without one.
base::Status verify(const Value& v) {
  if (v.AccessKeyID.empty() || v.SecretAccessKey.empty()) {
    return base::NewError("failed to retrieve ACCESS_KEY_ID and SECRET_ACCESS_KEY");
  }
  return nullptr;
}

// Works by fixed columns, then reads a fraction and a zone of varying length. For example,
// "2024-01-31T23:59:59.25+01:00" has a fraction of 250,000,000 ns and an offset of 3600 s, which
// gives 22:59:59.25 UTC.
std::optional<base::WallTime> ParseRFC3339(std::string_view s) {
  bool ok = true;
  std::tm tm{};
  tm.tm_year = digits(s, 0, 4, &ok) - 1900;
  tm.tm_mon = digits(s, 5, 2, &ok) - 1;
  tm.tm_mday = digits(s, 8, 2, &ok);
  tm.tm_hour = digits(s, 11, 2, &ok);
  tm.tm_min = digits(s, 14, 2, &ok);
  tm.tm_sec = digits(s, 17, 2, &ok);
  // The length test must come before the separator tests, which index up to s[16]. The shortest
  // form has 20 characters: 19 for date and time, and the Z. Second 60 is let through for leap
  // seconds.
  if (!ok || s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' ||
      s[16] != ':' || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60) {
    return std::nullopt;
  }
  size_t at = 19;
  std::chrono::nanoseconds frac{0};
  if (s[at] == '.') {
    // The first digit is worth 100,000,000 ns and each later one a tenth of the one before. After
    // the ninth digit the scale is 0, so further digits are read but add nothing.
    int64_t scale = 100000000;
    size_t start = ++at;
    for (; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at) {
      frac += std::chrono::nanoseconds((s[at] - '0') * scale);
      scale /= 10;
    }
    // Needs at least one digit after the point and a zone after the digits; the second test also
    // keeps s[at] below within the text.
    if (at == start || at >= s.size()) return std::nullopt;
  }
  int64_t offset = 0;
  if (s[at] == 'Z' || s[at] == 'z') {
    if (at + 1 != s.size()) return std::nullopt;
  } else if (s[at] == '+' || s[at] == '-') {
    const int hh = digits(s, at + 1, 2, &ok);
    const int mm = digits(s, at + 4, 2, &ok);
    // The exact length is tested before s[at + 3] is read, and it also refuses text after the
    // offset.
    if (!ok || at + 6 != s.size() || s[at + 3] != ':' || hh > 23 || mm > 59) return std::nullopt;
    // A zone ahead of UTC shows a later clock, so this is subtracted below: "+01:30" gives 5400
    // and "-01:30" gives -5400.
    offset = (s[at] == '+' ? 1 : -1) * (hh * 3600 + mm * 60);
  } else {
    return std::nullopt;
  }
  // timegm takes the fields as UTC whatever the process's time zone is; mktime would shift them by
  // the local one.
  const std::optional<base::WallTime> whole = base::WallTimeFromUnixSeconds(::timegm(&tm) - offset);
  if (!whole) return std::nullopt;
  return *whole + std::chrono::duration_cast<base::WallTime::duration>(frac);
}

base::Result<ParsedCredentials> ParseEndpointReply(const std::string& body) {
  KL_ASSIGN_OR_RETURN(json obj, parseObject(body));
  KL_ASSIGN_OR_RETURN(reply r, decodeReply(obj, "Token"));
  KL_ASSIGN_OR_RETURN(base::WallTime expires, rfc3339Expiration(r.expiration));
  return ParsedCredentials{{r.accessKeyID, r.secretAccessKey, r.token, ""}, expires};
}

base::Result<ParsedCredentials> ParseAssumeRoleReply(const std::string& body) {
  KL_ASSIGN_OR_RETURN(json top, parseObject(body));
  // Stays an empty object when a level of the nesting is absent or null. Decoding then gives empty
  // keys without an error, and the provider reports them as missing.
  json creds = json::object();
  const json* at = &top;
  for (const char* key : {"AssumeRoleWithWebIdentityResponse", "AssumeRoleWithWebIdentityResult", "Credentials"}) {
    auto it = at->find(key);
    if (it == at->end() || it->is_null()) {
      at = nullptr;
      break;
    }
    if (!it->is_object()) return base::NewError(fmt::format("invalid credentials reply: \"{}\" is not an object", key));
    at = &*it;
  }
  if (at != nullptr) creds = *at;
  KL_ASSIGN_OR_RETURN(reply r, decodeReply(creds, "SessionToken"));
  base::WallTime expires{};
  if (!r.expiration.is_null()) {
    if (!r.expiration.is_number()) return base::NewError("invalid credentials reply: \"Expiration\" is not a number");
    // Read as a double so that whole and fractional numbers are both accepted; the cast below
    // drops the fraction, so 1700000000.9 becomes 1700000000.
    const double seconds = r.expiration.get<double>();
    // Out of the clock's range: refused rather than wrapped around (the first test keeps the cast defined).
    std::optional<base::WallTime> t;
    if (seconds > -1e11 && seconds < 1e11) t = base::WallTimeFromUnixSeconds(static_cast<int64_t>(seconds));
    if (!t) return base::NewError("invalid credentials reply: \"Expiration\" out of range");
    expires = *t;
  }
  return ParsedCredentials{{r.accessKeyID, r.secretAccessKey, r.token, ""}, expires};
}

// The outcome of the check is kept in err_ and returned by each Retrieve. A ProviderName set by
// the caller is replaced.
StaticProvider::StaticProvider(Value v) : value_(std::move(v)) {
  base::Status st = verify(value_);
  err_ = st.error();
  value_.ProviderName = "StaticProvider";
}

base::Result<Value> StaticProvider::Retrieve() {
  if (err_) return err_;
  return value_;
}

base::Result<Value> EnvProvider::Retrieve() {
  // Cleared first, so that a failed attempt leaves the provider expired even after an earlier
  // success. Once set again, later changes to the environment go unnoticed until the next
  // Retrieve.
  retrieved_ = false;
  Value v{AwsAccessKeyIDEnv.Get(platform_.Env), AwsSecretAccessKeyEnv.Get(platform_.Env),
          AwsSessionTokenEnv.Get(platform_.Env), "EnvProvider"};
  KL_RETURN_IF_ERROR(verify(v));
  retrieved_ = true;
  return v;
}

base::Result<httputil::Response> httpProvider::send(const base::Context& ctx, const httputil::Request& req) const {
  base::CancelableContext limited = base::WithTimeout(ctx, kRequestLimit);
  base::Result<httputil::Response> r = httputil::Do(*httpClient_, limited.ctx, req);
  // Runs on success and failure alike, and only after Do has returned, so it cannot cut the
  // request short.
  limited.cancel();
  return r;
}

base::Result<Value> AssumeRoleProvider::RetrieveWithContext(const base::Context& ctx) {
  const std::string roleArn = AwsRoleArnEnv.Get(platform_.Env);
  const std::string tokenFile = AwsWebIdentityTokenFileEnv.Get(platform_.Env);
  // Neither variable set means this source is not configured; just one set is a configuration
  // mistake, and the texts below say which one is missing.
  if (roleArn.empty() && tokenFile.empty()) {
    return base::NewError("AWS_WEB_IDENTITY_TOKEN_FILE and AWS_ROLE_ARN are missing");
  }
  if (tokenFile.empty()) return base::NewError("AWS_ROLE_ARN is set, but AWS_WEB_IDENTITY_TOKEN_FILE is missing");
  if (roleArn.empty()) return base::NewError("AWS_WEB_IDENTITY_TOKEN_FILE is set, but AWS_ROLE_ARN is missing");

  std::ifstream in(tokenFile, std::ios::binary);
  if (!in) return base::NewError(fmt::format("open {}: {}", tokenFile, base::ErrnoText(errno)));
  // One byte more than the limit, so that an oversized file shows itself: 1,048,576 bytes pass,
  // while a longer file fills the buffer and is refused.
  std::string token(kMaxTokenFileBytes + 1, '\0');
  in.read(token.data(), static_cast<std::streamsize>(token.size()));
  // Reaching the end of the file early sets the fail bit but not the bad bit, and is the normal
  // case here; gcount then gives the true length.
  if (in.bad()) return base::NewError(fmt::format("read {}: {}", tokenFile, base::ErrnoText(errno)));
  token.resize(static_cast<size_t>(in.gcount()));
  if (token.size() > kMaxTokenFileBytes) {
    return base::NewError(fmt::format("read {}: larger than {} bytes", tokenFile, kMaxTokenFileBytes));
  }

  std::string sessionName = AwsRoleSessionNameEnv.Get(platform_.Env);
  // Without a configured name, each retrieval gets a fresh UUID as its session name.
  if (sessionName.empty()) {
    base::Result<uuid::UUID> id = uuid::New();
    if (!id.ok()) return id.error();
    sessionName = id->String();
  }

  httputil::Request req;
  req.Method = "POST";
  // The values are escaped because an ARN holds ":" and "/", and a raw "&" or "+" would change the
  // query. The token is thus part of the URL, which responseFailure leaves out of its text.
  req.URL = fmt::format(
      "{}/?Action=AssumeRoleWithWebIdentity&RoleSessionName={}&RoleArn={}&WebIdentityToken={}"
      "&Version=2011-06-15",
      httpClient_->STSEndpoint, base::QueryEscape(sessionName), base::QueryEscape(roleArn), base::QueryEscape(token));
  req.Header = {{"Accept", "application/json"}};
  KL_ASSIGN_OR_RETURN(httputil::Response resp, send(ctx, req));
  if (resp.StatusCode != 200) return responseFailure(resp);

  KL_ASSIGN_OR_RETURN(ParsedCredentials r, ParseAssumeRoleReply(resp.Body));
  if (!r.value.HasKeys()) return base::NewError("failed to retrieve web identity keys");
  // The window is taken off here: an expiry of 12:00 with a window of 5 minutes makes IsExpired
  // true just after 11:55.
  expireAt(r.expiration);
  r.value.ProviderName = "AssumeRoleProvider";
  return r.value;
}

base::Result<Value> ECSProvider::RetrieveWithContext(const base::Context& ctx) {
  const std::string relative = AwsContainerCredentialsRelativeURIEnv.Get(platform_.Env);
  if (relative.empty()) return base::NewError("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI is missing");
  httputil::Request req;
  req.Method = "GET";
  req.URL = httpClient_->ContainerCredentialsEndpoint + "/" + relative;
  req.Header = {{"Accept", "application/json"}};
  KL_ASSIGN_OR_RETURN(httputil::Response resp, send(ctx, req));
  if (resp.StatusCode != 200) return responseFailure(resp);
  KL_ASSIGN_OR_RETURN(ParsedCredentials r, ParseEndpointReply(resp.Body));
  // ParseEndpointReply lets absent keys through as empty strings, so they are caught here, before
  // the expiry is touched.
  if (!r.value.HasKeys()) return base::NewError("failed to retrieve ECS keys");
  expireAt(r.expiration);
  r.value.ProviderName = "ECSProvider";
  return r.value;
}

// Each of the three requests needs the result of the one before: a PUT yields the token, a GET
// with it yields the role name, and a second GET yields that role's keys. The token is asked to
// live 30 seconds, enough for two GETs of at most 10 seconds each, and is fetched anew every time.
base::Result<Value> EC2Provider::RetrieveWithContext(const base::Context& ctx) {
  const std::string base = httpClient_->EC2MetadataEndpoint;
  // The failure text can name the URL because the token travels in a header.
  auto get = [&](httputil::Request req) -> base::Result<std::string> {
    KL_ASSIGN_OR_RETURN(httputil::Response resp, send(ctx, req));
    if (resp.StatusCode != 200)
      return base::NewError(fmt::format("{} {} failed: {}", req.Method, req.URL, resp.Status));
    return std::move(resp.Body);
  };
  KL_ASSIGN_OR_RETURN(std::string token,
                      get({"PUT", base + "/latest/api/token", {{"X-aws-ec2-metadata-token-ttl-seconds", "30"}}, ""}));
  if (token.empty()) return base::NewError("unable to retrieve token from EC2 metadata");
  const std::string credsPath = base + "/latest/meta-data/iam/security-credentials/";
  KL_ASSIGN_OR_RETURN(std::string role, get({"GET", credsPath, {{"X-aws-ec2-metadata-token", token}}, ""}));
  if (role.empty()) return base::NewError("unable to retrieve role_name from EC2 metadata");
  // The name comes from the network: escaped as one path segment so that it cannot lead elsewhere.
  KL_ASSIGN_OR_RETURN(
      std::string body,
      get({"GET", credsPath + aws::signer::v4::EscapePath(role, true), {{"X-aws-ec2-metadata-token", token}}, ""}));
  KL_ASSIGN_OR_RETURN(ParsedCredentials r, ParseEndpointReply(body));
  if (!r.value.HasKeys()) return base::NewError("failed to retrieve EC2 keys");
  expireAt(r.expiration);
  r.value.ProviderName = "EC2Provider";
  return r.value;
}

}  // namespace quarn::internal::credproviders
