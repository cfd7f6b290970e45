#pragma once
// quarnsim's program flags for the cloud mechanisms: OIDC (the token issuer's public key, issuer, audience,
// what the server tells a client about its identity provider, the re-authentication knob) and AWS (the token
// service host the server names, the keys it checks signed requests against). Keys and secrets come from
// files, never from the command line, where any process list would show them. Not thread-safe (a program's
// start-up).
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/result.h"
#include "testing/quarnsim/server/server_options.h"

namespace quarnsim::flags {

class CloudAuthFlags {
 public:
  void Register(CLI::App& app);
  // Fills options.oidc and options.aws from what was given; files are read here.
  base::Status Apply(server::ServerOptions& options) const;

 private:
  std::string oidcPublicKeyFile_, oidcIssuer_, oidcAudience_, oidcClientId_, oidcPrincipalClaim_ = "sub";
  std::vector<std::string> oidcRequestScopes_;
  uint32_t oidcReauthenticateAfterSeconds_ = 0;
  std::string awsSTSHost_ = "sts.amazonaws.com", awsKeysFile_;
  uint32_t awsMaxClockSkewSeconds_ = 900;
};

// One key a line: "<access key id> <secret access key> <user> [<session token>]", separated by blanks or tabs;
// blank lines and lines starting with '#' are skipped. Errors name the line, never its content.
base::Result<std::vector<server::AWSOptions::Key>> ParseAWSKeys(std::string_view text);

}  // namespace quarnsim::flags
