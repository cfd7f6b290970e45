/*
 * Completes and checks the authentication and option fields of a ConnString. setDefaultAuthParams
 * is the one step that writes: it fills in the auth source, and for GSSAPI the service name,
 * according to the mechanism. Validate only reads; it runs the authentication rules, then the TLS
 * rules when SSL is on, then the rules between topology options, and stops at the first failure.
 * The defaults have to be filled in on the record before Validate sees it, since the two steps
 * share nothing but its fields.
 */
#include <fmt/format.h>

#include "base/format.h"
#include "quarn-driver/driver/connstring/connstring.h"
#include "quarn-driver/writeconcern/writeconcern.h"

namespace quarn::driver::connstring {

namespace {

// The external-source rule of the mechanisms whose users live outside the server's databases.
base::Status externalSource(std::string& authSource) {
  // An empty source and "admin" both become "$external"; a source such as "test" is refused. The
  // database name plays no part here, unlike for the password mechanisms.
  if (authSource == "admin" || authSource.empty()) {
    authSource = "$external";
    return nullptr;
  }
  if (authSource != "$external") return base::NewError("auth source must be $external");
  return nullptr;
}

}  // namespace

// This and the four functions below each build their error once, on first call, and hand out the
// same object afterwards. Callers compare by identity, so returning a fresh error each time would
// break the match.
const base::Error& ErrLoadBalancedWithMultipleHosts() {
  static const base::Error e = base::NewError("loadBalanced cannot be set to true if multiple hosts are specified");
  return e;
}
const base::Error& ErrLoadBalancedWithReplicaSet() {
  static const base::Error e = base::NewError("loadBalanced cannot be set to true if a replica set name is specified");
  return e;
}
const base::Error& ErrLoadBalancedWithDirectConnection() {
  static const base::Error e =
      base::NewError("loadBalanced cannot be set to true if the direct connection option is specified");
  return e;
}
const base::Error& ErrSRVMaxHostsWithReplicaSet() {
  static const base::Error e =
      base::NewError("srvMaxHosts cannot be a positive value if a replica set name is specified");
  return e;
}
const base::Error& ErrSRVMaxHostsWithLoadBalanced() {
  static const base::Error e = base::NewError("srvMaxHosts cannot be a positive value if loadBalanced is set to true");
  return e;
}

// Picks the auth source in the order given value, database name, fixed fallback. AuthSourceSet is
// left alone, so it still tells whether the URI supplied the source.
base::Status ConnString::setDefaultAuthParams(std::string_view dbName) {
  // Must come first: below this line an empty AuthSource is taken to mean that none was given.
  if (AuthSourceSet && AuthSource.empty()) return base::NewError("authSource must be non-empty when supplied in a URI");
  std::string mech = base::ToLowerASCII(AuthMechanism);
  // With dbName "app" the result is "app"; with an empty dbName it is the fallback.
  auto dbOr = [&](std::string_view fallback) { return dbName.empty() ? std::string(fallback) : std::string(dbName); };
  if (mech.empty()) {
    // Without a mechanism, a source is chosen only if some credential or property was given;
    // otherwise AuthSource stays empty.
    if (AuthSource.empty() && (AuthMechanismProperties || !Username.empty() || PasswordSet)) AuthSource = dbOr("admin");
    return nullptr;
  }
  if (mech == "plain") {
    // Unlike externalSource, this keeps whatever source was given, "admin" included.
    if (AuthSource.empty()) AuthSource = dbOr("$external");
    return nullptr;
  }
  if (mech == "scram-sha-1" || mech == "scram-sha-256" || mech == "quarndb-cr") {
    if (AuthSource.empty()) AuthSource = dbOr("admin");
    return nullptr;
  }
  if (mech == "gssapi") {
    // The map is optional and may be absent, so it has to exist before the service name can be
    // stored in it.
    if (!AuthMechanismProperties) AuthMechanismProperties.emplace();
    auto& name = (*AuthMechanismProperties)["SERVICE_NAME"];
    // name refers to the entry inside the map, so the assignment stores the default there. A
    // SERVICE_NAME given as empty text is replaced too.
    if (name.empty()) name = "quarndb";
    return externalSource(AuthSource);
  }
  if (mech == "quarndb-aws" || mech == "quarndb-oidc" || mech == "quarndb-x509") return externalSource(AuthSource);
  return base::NewError("invalid auth mechanism");
}

// The order of the checks decides which error a string with several conflicts gets: a direct,
// load-balanced string with two hosts reports the direct connection's host error.
base::Status ConnString::Validate() const {
  KL_RETURN_IF_ERROR(validateAuth());
  if (SSL) KL_RETURN_IF_ERROR(validateSSL());
  // A write that asks for no acknowledgement cannot also wait for the journal. WNumber is 0 by
  // default, so WNumberSet is needed to tell an explicit 0 from no value.
  if (WNumberSet && WNumber == 0 && JSet && J) return writeconcern::ErrInconsistent();

  // Either option can ask for a direct connection; one that is given but false or automatic does
  // not count.
  bool direct = (ConnectSet && Connect == ConnectMode::SingleConnect) || (DirectConnectionSet && DirectConnection);
  if (direct) {
    if (Hosts.size() > 1) return base::NewError("a direct connection cannot be made if multiple hosts are specified");
    if (Scheme == SchemeQuarnDBSRV) return base::NewError("a direct connection cannot be made if an SRV URI is used");
    if (LoadBalancedSet && LoadBalanced) return ErrLoadBalancedWithDirectConnection();
  }
  if (LoadBalancedSet && LoadBalanced) {
    if (Hosts.size() > 1) return ErrLoadBalancedWithMultipleHosts();
    if (!ReplicaSet.empty()) return ErrLoadBalancedWithReplicaSet();
  }
  // Zero, the default, and negative values skip these rules.
  if (SRVMaxHosts > 0) {
    if (!ReplicaSet.empty()) return ErrSRVMaxHostsWithReplicaSet();
    if (LoadBalanced) return ErrSRVMaxHostsWithLoadBalanced();
  }
  if (AuthMechanism == "QUARNDB-OIDC" && AuthMechanismProperties &&
      AuthMechanismProperties->contains("ALLOWED_HOSTS")) {
    return base::NewError(fmt::format(
        "ALLOWED_HOSTS cannot be specified in the URI connection string for the {} auth mechanism, it must be "
        "specified through the ClientOptions directly",
        base::Quote("QUARNDB-OIDC")));
  }
  return nullptr;
}

// Presence of user and password is judged by content, not by the Set flags, so an empty password
// counts as missing. Properties count as present even when the map is empty.
base::Status ConnString::validateAuth() const {
  std::string mech = base::ToLowerASCII(AuthMechanism);
  const bool user = !Username.empty();
  const bool pass = !Password.empty();
  const bool props = AuthMechanismProperties.has_value();
  // Username and password both required, no properties.
  auto userPassNoProps = [&](std::string_view name) -> base::Status {
    if (!user) return base::NewError(fmt::format("username required for {}", name));
    if (!pass) return base::NewError(fmt::format("password required for {}", name));
    if (props) return base::NewError(fmt::format("{} cannot have mechanism properties", name));
    return nullptr;
  };
  if (mech.empty()) {
    // Catches user info with an empty name; a string without any user info passes.
    if (UsernameSet && !user) return base::NewError("username required if URI contains user info");
    return nullptr;
  }
  if (mech == "plain") return userPassNoProps("PLAIN");
  if (mech == "scram-sha-1") return userPassNoProps("SCRAM-SHA-1");
  if (mech == "scram-sha-256") return userPassNoProps("SCRAM-SHA-256");
  if (mech == "quarndb-cr") return userPassNoProps("QUARN-CR");
  // A password is optional here. SERVICE_NAME has to stay among the accepted keys because
  // setDefaultAuthParams adds it itself.
  if (mech == "gssapi") {
    if (!user) return base::NewError("username required for GSSAPI");
    if (props) {
      for (const auto& prop : *AuthMechanismProperties) {
        const std::string& k = prop.first;
        if (k != "SERVICE_NAME" && k != "CANONICALIZE_HOST_NAME" && k != "SERVICE_REALM" && k != "SERVICE_HOST") {
          return base::NewError("invalid auth property for GSSAPI");
        }
      }
    }
    return nullptr;
  }
  if (mech == "quarndb-aws") {
    // Both or neither may be given; with neither, the credentials are not expected from the URI.
    if (user && !pass) return base::NewError("username without password is invalid for QUARNDB-AWS");
    if (pass && !user) return base::NewError("password without username is invalid for QUARNDB-AWS");
    if (props) {
      for (const auto& prop : *AuthMechanismProperties) {
        if (prop.first != "AWS_SESSION_TOKEN") return base::NewError("invalid auth property for QUARNDB-AWS");
      }
      // The two checks above leave user and pass equal, so this refuses a session token that comes
      // without the pair.
      if (AuthMechanismProperties->contains("AWS_SESSION_TOKEN") && !user && !pass) {
        return base::NewError("token without username and password is invalid for QUARNDB-AWS");
      }
    }
    return nullptr;
  }
  // The username is optional for this mechanism and for the OIDC one below.
  if (mech == "quarndb-x509") {
    if (pass) return base::NewError("password cannot be specified for QUARN-X509");
    if (props) return base::NewError("QUARN-X509 cannot have mechanism properties");
    return nullptr;
  }
  if (mech == "quarndb-oidc") {
    if (pass) return base::NewError("password cannot be specified for QUARNDB-OIDC");
    return nullptr;
  }
  return base::NewError("invalid auth mechanism");
}

// The client certificate comes either as one combined file or as a certificate file and a key file
// together. Validate calls this only when SSL is true.
base::Status ConnString::validateSSL() const {
  if (SSLClientCertificateKeyFileSet) {
    if (SSLCertificateFileSet || SSLPrivateKeyFileSet) {
      return base::NewError(
          "the sslClientCertificateKeyFile/tlsCertificateKeyFile URI option cannot be provided along with "
          "tlsCertificateFile or tlsPrivateKeyFile");
    }
    return nullptr;
  }
  // Half a pair is refused, and each direction has its own message naming the missing option.
  if (SSLCertificateFileSet && !SSLPrivateKeyFileSet) {
    return base::NewError(
        "the tlsPrivateKeyFile URI option must be provided if the tlsCertificateFile option is specified");
  }
  if (SSLPrivateKeyFileSet && !SSLCertificateFileSet) {
    return base::NewError(
        "the tlsCertificateFile URI option must be provided if the tlsPrivateKeyFile option is specified");
  }
  // The Set flags are tested, not the values, so giving both options conflicts even when one of
  // them is false.
  if (SSLInsecureSet && SSLDisableOCSPEndpointCheckSet) {
    return base::NewError(
        "the sslInsecure/tlsInsecure URI option cannot be provided along with tlsDisableOCSPEndpointCheck ");
  }
  return nullptr;
}

}  // namespace quarn::driver::connstring
