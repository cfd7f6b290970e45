#pragma once
// How a quarnsim server is set up at start. Plain value; not thread-safe to mutate while a server uses it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/net/tls/tls.h"

namespace quarnsim::server {

// The role the server plays in the deployment it pretends to be part of. Version 1 runs standalone servers
// and single-member replica sets; several members and routers reuse the same roles later.
enum class Mode {
  kStandalone,
  kReplicaSetPrimary,
  kReplicaSetSecondary,
  kRouter,
};

// A user that may authenticate. The password is kept only to derive the SCRAM keys at start; the server
// stores the derived keys, never the password.
struct UserOptions {
  std::string db = "admin";
  std::string name{};
  std::string password{};
  // Empty means both SCRAM-SHA-1 and SCRAM-SHA-256.
  std::vector<std::string> mechanisms{};
  // Built-in roles, "role" (on admin) or "role@db" (server/privileges.h); empty means root.
  std::vector<std::string> roles{};
};

// Workforce identities by token: "QUARNDB-OIDC" on $external accepts a JWT signed (RS256) with the key whose
// public half is given here, from this issuer, for this audience, not expired by the server's wall clock.
struct OIDCOptions {
  std::string issuer;
  std::string audience;
  std::string publicKeyPEM;
  // Sent to a client that asks which identity provider to use (the principal step).
  std::string clientId;
  std::vector<std::string> requestScopes;
  // The claim that names the user.
  std::string principalClaim = "sub";
  // Demands re-authentication (code 391) this many seconds after a token was accepted, even before it
  // expires; 0: only at the token's expiry.
  uint32_t reauthenticateAfterSeconds = 0;
};

// Cloud identities: "QUARNDB-AWS" on $external checks the signed identity request itself, as the token service
// would, against these keys.
struct AWSOptions {
  struct Key {
    std::string accessKeyId;
    std::string secretAccessKey;  // never logged or echoed
    std::string sessionToken;     // empty: the key needs none
    std::string user;             // the identity the key authenticates as
  };
  // The token service host the server names in its challenge; its second label is the signing region.
  std::string stsHost;
  std::vector<Key> keys;
  // How far the request's date may be from the server's wall clock.
  uint32_t maxClockSkewSeconds = 900;
};

// Kerberos: "GSSAPI" on $external accepts tickets for any service principal whose keys the keytab holds.
struct GSSAPIOptions {
  // Empty: the process's default keytab (KRB5_KTNAME).
  std::string keytab;
};

struct ServerOptions {
  // Loopback address to bind; port 0 picks a free port.
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  // The server version reported by buildInfo; the wire-version range follows from it. The default is one the
  // sync accepts on both sides (its minimum patch release for 7.0), so that two servers started with their
  // defaults can be migrated between by hand.
  std::string version = "7.0.13";
  Mode mode = Mode::kStandalone;
  std::string setName = "rs0";
  // Members reported in "hosts"; empty means this server alone ("host:port").
  std::vector<std::string> hosts;
  // When true every command except the handshake and authentication ones needs an authenticated
  // connection.
  bool authEnabled = false;
  std::vector<UserOptions> users;
  // Compressors the server accepts, in its preference order ("snappy", "zlib", "zstd").
  std::vector<std::string> compressors = {"snappy", "zlib", "zstd"};
  int32_t maxBsonObjectSize = 16 * 1024 * 1024;
  // The largest change event a stream returns (larger ones fail, or are split where the stream asks for
  // it); 0: maxBsonObjectSize.
  int32_t maxChangeEventBytes = 0;
  int32_t maxMessageSizeBytes = 48000000;
  int32_t maxWriteBatchSize = 100000;
  int32_t logicalSessionTimeoutMinutes = 30;
  // A transaction still open this long after it started is aborted (and lets go of its snapshot and of the
  // documents it wrote).
  int32_t transactionLifetimeLimitSeconds = 60;
  // The most logical sessions kept at once; a command that would start one more fails with
  // TooManyLogicalSessions (261) until idle ones time out.
  size_t maxSessions = 100000;
  // A cursor left idle this long is dropped.
  std::chrono::milliseconds cursorTimeout = std::chrono::minutes(10);
  // Steady time for time-outs (must outlive the server); nullptr is the system clock.
  base::Clock* clock = nullptr;
  // Connections beyond this many open at once are closed as soon as they are accepted: each open connection
  // holds a thread.
  int64_t maxIncomingConnections = 1000;
  // A connection that sends no whole message for this long is closed; zero keeps idle connections open.
  std::chrono::milliseconds connectionIdleTimeout{0};
  // How many changes the replicated log keeps for change streams (oldest dropped first).
  size_t logCapacity = size_t{1} << 20;
  // How many received commands the record keeps (oldest dropped first); 0 records nothing.
  size_t recordCapacity = 10000;
  // The most bytes (bodies and sequences) those commands may hold between them.
  size_t recordMaxBytes = size_t{64} << 20;
  // SCRAM iteration counts used when deriving user keys.
  int scramSha1Iterations = 10000;
  int scramSha256Iterations = 15000;
  // When set, every connection speaks TLS with this certificate, client-certificate mode and stapled
  // response; a client that fails the handshake is closed and counted as rejected.
  std::optional<base::net::TLSServerConfig> tls;
  // When set, the server accepts "QUARNDB-OIDC".
  std::optional<OIDCOptions> oidc;
  // When set, the server accepts "QUARNDB-AWS".
  std::optional<AWSOptions> aws;
  // When set, the server accepts "GSSAPI".
  std::optional<GSSAPIOptions> gssapi;
};

}  // namespace quarnsim::server
