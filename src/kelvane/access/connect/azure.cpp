/*
 * Exchanges a federated token for an access token at an OAuth 2.0 token endpoint and offers the
 * exchange to the driver as an OIDC callback. DefaultAzureCredential::New resolves settings and
 * environment and checks them; GetToken then reads the token file, posts the form and validates
 * the reply. The callback goes through both on every call, so it works with the environment and
 * the file as they are at that moment and keeps no token between calls. Failures come back as
 * error results, each step ending the exchange at once.
 */
#include "kelvane/access/connect/azure.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "base/format.h"
#include "base/urlescape.h"

namespace kelvane::access::connect {

namespace httputil = quarn::internal::httputil;

std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());  // NOLINT(concurrency-mt-unsafe): nothing in the process sets variables
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

namespace {

// Tells the endpoint that client_assertion is a JWT, which stands in the request where a client
// secret would otherwise be.
constexpr std::string_view kJWTBearer = "urn:ietf:params:oauth:client-assertion-type:jwt-bearer";
// Tokens live for hours; a reply that claims more than this is not believed.
constexpr int64_t kMaxExpiresInSeconds = int64_t{10} * 365 * 24 * 3600;

base::Error credentialError(std::string message) { return base::NewError("WorkloadIdentityCredential: " + message); }

// A tenant goes into the token endpoint's path, so it may only be a name or an id, never a path of its own.
bool validTenant(std::string_view tenant) {
  if (tenant.empty()) return false;
  for (char c : tenant) {
    // The cast is needed because isalnum is undefined for negative values, which a plain char
    // above 127 can have. A tenant such as "a/b" or "a?b" is refused here.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) return false;
  }
  return true;
}

base::Result<std::string> readTokenFile(const std::string& path, size_t maxBytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return credentialError(fmt::format("cannot read the federated token file {}", base::Quote(path)));
  std::string text;
  // Asks for one byte more than allowed, so that a file over the limit differs from one exactly at
  // it: with a limit of 65536, reading 65537 bytes means too large. However big the file is, no
  // more than that is held in memory.
  text.resize(maxBytes + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets the stream's fail state, which is the normal case here, so
  // the length is taken from gcount and the state is not tested.
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > maxBytes) {
    return credentialError(
        fmt::format("the federated token file {} is larger than {} bytes", base::Quote(path), maxBytes));
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  // Tested after the trimming, so a file that holds only spaces and line ends counts as empty too.
  if (text.empty()) return credentialError(fmt::format("the federated token file {} is empty", base::Quote(path)));
  return text;
}

std::string formBody(const std::vector<std::pair<std::string_view, std::string_view>>& fields) {
  std::string out;
  // Names and values are both escaped, so an '&' or '=' inside a value cannot start a new field.
  // The fields keep the order in which they were given.
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += base::QueryEscape(k);
    out += '=';
    out += base::QueryEscape(v);
  }
  return out;
}

// The seconds of "expires_in", sent as a number or as its decimal text.
std::optional<int64_t> expiresIn(const nlohmann::json& j) {
  auto it = j.find("expires_in");
  if (it == j.end()) return std::nullopt;
  // A JSON number with a fraction or an exponent is not an integer and ends as nullopt, which
  // GetToken refuses.
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    // Eighteen digits stay below 10^18, and an int64_t holds more than 9 * 10^18, so the loop
    // below cannot overflow.
    if (s.empty() || s.size() > 18) return std::nullopt;
    int64_t v = 0;
    for (char c : s) {
      // Signs, spaces and decimal points are refused as well. "3599" builds up as 3, 35, 359,
      // 3599.
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    return v;
  }
  return std::nullopt;
}

}  // namespace

base::Result<DefaultAzureCredential> DefaultAzureCredential::New(const AzureSettings& settings) {
  EnvLookup env = settings.lookupEnv ? settings.lookupEnv : EnvLookup(ProcessEnv);
  DefaultAzureCredential c;
  c.settings_ = settings;
  if (!c.settings_.httpClient) c.settings_.httpClient = httputil::DefaultHTTPClient();
  // The environment overrides the host from the settings; a variable that is set but empty does
  // not.
  if (auto host = env("AZURE_AUTHORITY_HOST"); host && !host->empty()) c.settings_.authorityHost = *host;
  while (!c.settings_.authorityHost.empty() && c.settings_.authorityHost.back() == '/') {
    c.settings_.authorityHost.pop_back();
  }
  c.tenantID_ = env("AZURE_TENANT_ID").value_or("");
  c.clientID_ = env("AZURE_CLIENT_ID").value_or("");
  // The second variable is a fallback, read only when AZURE_CLIENT_ID is unset or empty.
  if (c.clientID_.empty()) c.clientID_ = env("AZURE_IDENTITY_CLIENT_ID").value_or("");
  c.tokenFile_ = env("AZURE_FEDERATED_TOKEN_FILE").value_or("");
  // value_or above maps an unset variable to an empty string, so this one test covers both unset
  // and empty.
  if (c.tenantID_.empty() || c.clientID_.empty() || c.tokenFile_.empty()) {
    return base::NewError(
        "DefaultAzureCredential: no credential in the chain is configured; the workload identity needs "
        "AZURE_TENANT_ID, a client id (AZURE_CLIENT_ID or AZURE_IDENTITY_CLIENT_ID) and AZURE_FEDERATED_TOKEN_FILE");
  }
  // The constructor is private and New is the way to a configured credential, so GetToken can put
  // the tenant into the URL without testing it again.
  if (!validTenant(c.tenantID_)) {
    return credentialError(
        fmt::format("invalid tenant {}: only letters, digits, '-' and '.' are allowed", base::Quote(c.tenantID_)));
  }
  return c;
}

base::Result<AccessToken> DefaultAzureCredential::GetToken(const base::Context& ctx,
                                                           const std::vector<std::string>& scopes) const {
  if (scopes.empty()) return credentialError("at least one scope is needed");
  // Read on every call, so a token file that was replaced in the meantime is picked up without a
  // new credential.
  KL_ASSIGN_OR_RETURN(std::string assertion, readTokenFile(tokenFile_, settings_.maxTokenFileBytes));
  std::string scope;
  // OAuth expects one space-separated list: {"a", "b"} becomes "a b", with no leading space.
  for (const std::string& s : scopes) scope += (scope.empty() ? "" : " ") + s;

  httputil::Request req;
  req.Method = "POST";
  req.URL = settings_.authorityHost + "/" + tenantID_ + "/oauth2/v2.0/token";
  req.Header = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  req.Body = formBody({{"client_assertion", assertion},
                       {"client_assertion_type", kJWTBearer},
                       {"client_id", clientID_},
                       {"grant_type", "client_credentials"},
                       {"scope", scope}});
  // Taken before the request, so the time the exchange takes counts against the token's life. Sent
  // at 12:00:00 and answered 3 seconds later with expires_in 3600, the token expires at 13:00:00,
  // not 13:00:03.
  const base::WallTime sent = ctx.GetClock().WallNow();
  KL_ASSIGN_OR_RETURN(httputil::Response resp, httputil::Do(*settings_.httpClient, ctx, req));

  // With exceptions off, malformed JSON yields a discarded value that is not an object, so both
  // the refusal branch and the success branch below can handle it.
  nlohmann::json body = nlohmann::json::parse(resp.Body, nullptr, /*allow_exceptions=*/false);
  if (resp.StatusCode != 200) {
    // The identity platform explains a refusal in "error" and "error_description"; neither holds a secret.
    std::string why;
    if (body.is_object()) {
      if (auto e = body.find("error"); e != body.end() && e->is_string()) why = e->get<std::string>();
      if (auto d = body.find("error_description"); d != body.end() && d->is_string()) {
        why += (why.empty() ? "" : ": ") + d->get<std::string>();
      }
    }
    return credentialError(fmt::format("authentication failed with {}{}", resp.Status, why.empty() ? "" : ": " + why));
  }
  if (!body.is_object()) return credentialError("the token endpoint's reply is not a JSON object");
  auto tok = body.find("access_token");
  if (tok == body.end() || !tok->is_string() || tok->get_ref<const std::string&>().empty()) {
    return credentialError("the token endpoint's reply has no access token");
  }
  std::optional<int64_t> secs = expiresIn(body);
  // The bounds also keep the addition to the send time below well inside the clock's range. Zero
  // is accepted and gives a token that expires when it was requested.
  if (!secs || *secs < 0 || *secs > kMaxExpiresInSeconds) {
    return credentialError("the token endpoint's reply has no usable expires_in");
  }
  return AccessToken{tok->get<std::string>(), sent + std::chrono::seconds(*secs)};
}

quarn::options::OIDCCallback NewAzureManagedIdentityCallback(AzureSettings settings) {
  // The closure owns the settings, so the callback can be stored and called long after this
  // function returns.
  return
      [settings = std::move(settings)](
          const base::Context& ctx, const quarn::options::OIDCArgs&) -> base::Result<quarn::options::OIDCCredential> {
        // The same fallback as in New, so an injected lookup serves the app id and the credential
        // alike.
        EnvLookup env = settings.lookupEnv ? settings.lookupEnv : EnvLookup(ProcessEnv);
        std::string appClientID = env("AZURE_APP_CLIENT_ID").value_or("");
        KL_ASSIGN_OR_RETURN(DefaultAzureCredential cred, DefaultAzureCredential::New(settings));
        KL_ASSIGN_OR_RETURN(AccessToken token, cred.GetToken(ctx, {fmt::format("api://{}/.default", appClientID)}));
        quarn::options::OIDCCredential out;
        out.AccessToken = std::move(token.Token);
        out.ExpiresAt = token.ExpiresOn;
        return out;
      };
}

base::Result<quarn::options::OIDCCredential> AzureManagedIdentityCallback(const base::Context& ctx,
                                                                          const quarn::options::OIDCArgs& args) {
  // Default settings mean the process environment and the driver's shared HTTP client; the
  // callback is built for this one call.
  return NewAzureManagedIdentityCallback(AzureSettings())(ctx, args);
}

}  // namespace kelvane::access::connect
