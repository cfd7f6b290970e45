/*
 * Turns command-line flags for token and key-based login into server options. Register binds the
 * flags to members, the parser fills those in, and Apply then checks their combinations, reads the
 * named files and sets the matching option group. A group whose file flag is absent stays unset.
 * ParseAWSKeys does the line-by-line reading of the keys file for Apply.
 */
#include "testing/quarnsim/main/cloud_flags.h"

#include <fstream>
#include <iterator>

#include "base/format.h"

namespace quarnsim::flags {

namespace {

// Files given to a test server are small; a larger one is refused rather than held.
constexpr size_t kMaxFileBytes = size_t{1} << 20;

// Asks for one byte more than the limit, which tells a full file from an oversized one without
// reading the rest: 1048576 bytes pass, a count of 1048577 means too large.
base::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::NewError("cannot read " + path);
  std::string data(kMaxFileBytes + 1, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<size_t>(in.gcount()));
  if (data.size() > kMaxFileBytes) return base::NewError(path + " is larger than 1 MiB");
  return data;
}

}  // namespace

// The parser writes into this object's members, so it has to outlive the parse, and Apply is
// useful only afterwards.
void CloudAuthFlags::Register(CLI::App& app) {
  app.add_option("--oidc-public-key-file", oidcPublicKeyFile_,
                 "accept QUARNDB-OIDC tokens signed (RS256) by the key whose public half this PEM file holds");
  app.add_option("--oidc-issuer", oidcIssuer_, "the tokens' required issuer");
  app.add_option("--oidc-audience", oidcAudience_, "the tokens' required audience");
  app.add_option("--oidc-client-id", oidcClientId_, "client id told to clients that ask for the identity provider");
  app.add_option("--oidc-request-scopes", oidcRequestScopes_, "scopes told to those clients")->delimiter(',');
  app.add_option("--oidc-principal-claim", oidcPrincipalClaim_, "the claim naming the user")->capture_default_str();
  app.add_option("--oidc-reauthenticate-after-seconds", oidcReauthenticateAfterSeconds_,
                 "demand re-authentication (391) this long after a token was accepted; 0: at its expiry")
      ->capture_default_str();
  app.add_option("--aws-keys-file", awsKeysFile_,
                 "accept QUARNDB-AWS with these keys, one \"<key id> <secret> <user> [<session token>]\" a line");
  app.add_option("--aws-sts-host", awsSTSHost_, "the token service host named to clients")->capture_default_str();
  app.add_option("--aws-max-clock-skew-seconds", awsMaxClockSkewSeconds_, "how far a request's date may be off")
      ->capture_default_str();
}

base::Status CloudAuthFlags::Apply(server::ServerOptions& options) const {
  if (!oidcPublicKeyFile_.empty()) {
    if (oidcIssuer_.empty() || oidcAudience_.empty()) {
      return base::NewError("--oidc-public-key-file needs --oidc-issuer and --oidc-audience");
    }
    server::OIDCOptions o;
    KL_ASSIGN_OR_RETURN(o.publicKeyPEM, readFile(oidcPublicKeyFile_));
    o.issuer = oidcIssuer_;
    o.audience = oidcAudience_;
    o.clientId = oidcClientId_;
    o.requestScopes = oidcRequestScopes_;
    o.principalClaim = oidcPrincipalClaim_;
    o.reauthenticateAfterSeconds = oidcReauthenticateAfterSeconds_;
    // Flags that mean nothing without the key file are reported, so a forgotten file does not
    // silently leave the login method off.
    options.oidc = std::move(o);
  } else if (!oidcIssuer_.empty() || !oidcAudience_.empty() || oidcReauthenticateAfterSeconds_ != 0) {
    return base::NewError("the --oidc-* flags need --oidc-public-key-file");
  }
  if (!awsKeysFile_.empty()) {
    if (awsSTSHost_.empty()) return base::NewError("--aws-sts-host must not be empty");
    server::AWSOptions a;
    a.stsHost = awsSTSHost_;
    a.maxClockSkewSeconds = awsMaxClockSkewSeconds_;
    KL_ASSIGN_OR_RETURN(std::string text, readFile(awsKeysFile_));
    base::Result<std::vector<server::AWSOptions::Key>> keys = ParseAWSKeys(text);
    // The parser's message begins with the line number, so a bad third line reads "<path>:3:
    // expected ...".
    if (!keys.ok()) return base::NewError(awsKeysFile_ + ":" + keys.error().Message());
    a.keys = std::move(*keys);
    options.aws = std::move(a);
  }
  return nullptr;
}

base::Result<std::vector<server::AWSOptions::Key>> ParseAWSKeys(std::string_view text) {
  std::vector<server::AWSOptions::Key> keys;
  int n = 0;
  for (std::string_view line : base::Split(text, '\n')) {
    // Counted before blank and comment lines are skipped, so the number matches what an editor
    // shows.
    ++n;
    // Accepts files with CRLF line ends; otherwise the carriage return would stick to the last
    // field.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> fields;
    for (std::string_view f : base::SplitAny(line, " \t")) {
      // Runs of spaces or tabs produce empty pieces, which are dropped. The fields kept are
      // therefore non-empty, and front() below is valid once the list is known not to be empty.
      if (!f.empty()) fields.push_back(f);
    }
    if (fields.empty() || fields[0].front() == '#') continue;
    if (fields.size() < 3 || fields.size() > 4) {
      return base::NewError(std::to_string(n) +
                            ": expected <access key id> <secret access key> <user> [<session token>]");
    }
    // The order changes here: the file has the user third and the optional token fourth, while the
    // struct takes the token before the user. "k s u t" becomes {k, s, t, u}, and "k s u" gets an
    // empty token.
    keys.push_back({std::string(fields[0]), std::string(fields[1]), fields.size() == 4 ? std::string(fields[3]) : "",
                    std::string(fields[2])});
  }
  // A file of blanks and comments alone is an error, not an empty key list.
  if (keys.empty()) return base::NewError("no keys");
  return keys;
}

}  // namespace quarnsim::flags
