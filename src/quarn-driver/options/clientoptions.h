#pragma once
// ClientOptions: every setting of a driver client as an optional field, filled from a connection string by
// ApplyURI and field by field by the setters, merged (last one wins) and validated. Also the credential and
// OIDC callback records, the BSON options, and the TLS configuration a connection string asks for. A record
// is filled by one thread and then read; nothing here takes a lock.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net/net.h"
#include "base/result.h"
#include "base/tls_config.h"
#include "quarn-driver/driver/connstring/connstring.h"
#include "quarn-driver/internal/httputil/httputil.h"
#include "quarn-driver/options/loggeroptions.h"
#include "quarn-driver/options/serverapioptions.h"
#include "quarn-driver/readconcern/readconcern.h"
#include "quarn-driver/readpref/readpref.h"
#include "quarn-driver/writeconcern/writeconcern.h"

// Records of other layers that the options only hold and hand on.
namespace quarn::event {
struct CommandMonitor;
struct PoolMonitor;
struct ServerMonitor;
}  // namespace quarn::event
namespace quarn::bson::bsoncodec {
class Registry;
}

namespace quarn::options {

using Duration = std::chrono::nanoseconds;

struct AutoEncryptionOptions;

// Opens network connections in place of the platform's dialer.
using ContextDialer = base::net::Dialer;

struct IDPInfo {
  std::string Issuer;
  std::string ClientID;
  std::vector<std::string> RequestScopes;
};

struct OIDCArgs {
  int Version = 0;
  std::optional<options::IDPInfo> IDPInfo;
  std::optional<std::string> RefreshToken;
};

struct OIDCCredential {
  std::string AccessToken;
  std::optional<std::chrono::system_clock::time_point> ExpiresAt;
  std::optional<std::string> RefreshToken;
};

using OIDCCallback = std::function<base::Result<OIDCCredential>(const base::Context&, const OIDCArgs&)>;

struct Credential {
  std::string AuthMechanism;  // as written; empty means negotiated
  std::optional<std::map<std::string, std::string>> AuthMechanismProperties;
  std::string AuthSource;
  std::string Username;
  std::string Password;  // never logged or shown
  bool PasswordSet = false;
  OIDCCallback OIDCMachineCallback;  // empty when absent
  OIDCCallback OIDCHumanCallback;
};

// Object-mapping switches for everything the client encodes or decodes.
struct BSONOptions {
  bool UseJSONStructTags = false;
  bool ErrorOnInlineDuplicates = false;
  bool IntMinSize = false;
  bool NilMapAsEmpty = false;
  bool NilSliceAsEmpty = false;
  bool NilByteSliceAsEmpty = false;
  bool OmitZeroStruct = false;
  bool StringifyMapKeysWithFmt = false;
  bool AllowTruncatingDoubles = false;
  bool BinaryAsSlice = false;
  bool DefaultDocumentD = false;
  bool DefaultDocumentM = false;
  bool UseLocalTimeZone = false;
  bool ZeroMaps = false;
  bool ZeroStructs = false;
};

class ClientOptions {
 public:
  std::optional<std::string> AppName;
  std::optional<Credential> Auth;
  std::shared_ptr<const options::AutoEncryptionOptions> AutoEncryptionOptions;
  std::optional<Duration> ConnectTimeout;
  std::optional<std::vector<std::string>> Compressors;  // present even when empty
  std::shared_ptr<ContextDialer> Dialer;
  std::optional<bool> Direct;
  std::optional<bool> DisableOCSPEndpointCheck;
  std::optional<Duration> HeartbeatInterval;
  std::vector<std::string> Hosts;
  std::shared_ptr<const internal::httputil::HTTPClient> HTTPClient;
  std::optional<bool> LoadBalanced;
  std::optional<Duration> LocalThreshold;
  std::shared_ptr<const options::LoggerOptions> LoggerOptions;
  std::optional<Duration> MaxConnIdleTime;
  std::optional<uint64_t> MaxPoolSize;
  std::optional<uint64_t> MinPoolSize;
  std::optional<uint64_t> MaxConnecting;
  std::shared_ptr<const event::PoolMonitor> PoolMonitor;
  std::shared_ptr<const event::CommandMonitor> Monitor;
  std::shared_ptr<const event::ServerMonitor> ServerMonitor;
  std::shared_ptr<const readconcern::ReadConcern> ReadConcern;
  std::shared_ptr<const readpref::ReadPref> ReadPreference;
  std::shared_ptr<const options::BSONOptions> BSONOptions;
  std::shared_ptr<const bson::bsoncodec::Registry> Registry;
  std::optional<std::string> ReplicaSet;
  std::optional<bool> RetryReads;
  std::optional<bool> RetryWrites;
  std::shared_ptr<const options::ServerAPIOptions> ServerAPIOptions;
  std::optional<std::string> ServerMonitoringMode;
  std::optional<Duration> ServerSelectionTimeout;
  std::optional<int64_t> SRVMaxHosts;
  std::optional<std::string> SRVServiceName;
  std::optional<Duration> Timeout;
  std::shared_ptr<const base::TLSConfig> TLSConfig;  // none: plain TCP
  std::shared_ptr<const writeconcern::WriteConcern> WriteConcern;
  std::optional<int64_t> ZlibLevel;
  std::optional<int64_t> ZstdLevel;
  // The first failure met while applying a connection string; Validate reports it first.
  base::Error err;
  // The connection string ApplyURI parsed.
  std::shared_ptr<const driver::connstring::ConnString> cs;
  std::optional<bool> AuthenticateToAnything;
  std::shared_ptr<driver::Crypt> Crypt;
  std::shared_ptr<driver::Deployment> Deployment;
  std::optional<Duration> SocketTimeout;

  // Fills the record from a connection string. Never fails: a failure is kept in err (and later calls do
  // nothing) for Validate to report.
  ClientOptions& ApplyURI(std::string_view uri);

  ClientOptions& SetAppName(std::string v);
  ClientOptions& SetAuth(const Credential& v);
  ClientOptions& SetCompressors(std::vector<std::string> v);
  ClientOptions& SetConnectTimeout(Duration v);
  ClientOptions& SetDialer(std::shared_ptr<ContextDialer> v);
  ClientOptions& SetDirect(bool v);
  ClientOptions& SetHeartbeatInterval(Duration v);
  ClientOptions& SetHosts(std::vector<std::string> v);
  ClientOptions& SetLoadBalanced(bool v);
  ClientOptions& SetLocalThreshold(Duration v);
  ClientOptions& SetLoggerOptions(std::shared_ptr<const options::LoggerOptions> v);
  ClientOptions& SetMaxConnIdleTime(Duration v);
  ClientOptions& SetMaxPoolSize(uint64_t v);
  ClientOptions& SetMinPoolSize(uint64_t v);
  ClientOptions& SetMaxConnecting(uint64_t v);
  ClientOptions& SetPoolMonitor(std::shared_ptr<const event::PoolMonitor> v);
  ClientOptions& SetMonitor(std::shared_ptr<const event::CommandMonitor> v);
  ClientOptions& SetServerMonitor(std::shared_ptr<const event::ServerMonitor> v);
  ClientOptions& SetReadConcern(std::shared_ptr<const readconcern::ReadConcern> v);
  ClientOptions& SetReadPreference(std::shared_ptr<const readpref::ReadPref> v);
  ClientOptions& SetBSONOptions(std::shared_ptr<const options::BSONOptions> v);
  ClientOptions& SetRegistry(std::shared_ptr<const bson::bsoncodec::Registry> v);
  ClientOptions& SetReplicaSet(std::string v);
  ClientOptions& SetRetryWrites(bool v);
  ClientOptions& SetRetryReads(bool v);
  ClientOptions& SetServerSelectionTimeout(Duration v);
  ClientOptions& SetSocketTimeout(Duration v);
  ClientOptions& SetTimeout(Duration v);
  ClientOptions& SetTLSConfig(std::shared_ptr<const base::TLSConfig> v);
  ClientOptions& SetHTTPClient(std::shared_ptr<const internal::httputil::HTTPClient> v);
  ClientOptions& SetWriteConcern(std::shared_ptr<const writeconcern::WriteConcern> v);
  ClientOptions& SetZlibLevel(int64_t v);
  ClientOptions& SetZstdLevel(int64_t v);
  ClientOptions& SetAutoEncryptionOptions(std::shared_ptr<const options::AutoEncryptionOptions> v);
  ClientOptions& SetDisableOCSPEndpointCheck(bool v);
  ClientOptions& SetServerAPIOptions(std::shared_ptr<const options::ServerAPIOptions> v);
  ClientOptions& SetServerMonitoringMode(std::string v);
  ClientOptions& SetSRVMaxHosts(int64_t v);
  ClientOptions& SetSRVServiceName(std::string v);

  // The stored failure if there is one; otherwise the rules, whose result is stored.
  base::Status Validate();
  // The rules alone; stores nothing.
  base::Status validate() const;
  // The connection string that was applied; empty when none was.
  std::string GetURI() const;
};

// A new record whose HTTP client is the shared one and whose other fields are absent.
std::shared_ptr<ClientOptions> Client();

// The later record wins field by field; absent entries are skipped.
std::shared_ptr<ClientOptions> MergeClientOptions(const std::vector<std::shared_ptr<const ClientOptions>>& opts);

// "O=Corp,OU=eng,CN=client" from "CN=client,OU=eng,O=Corp".
std::string extractX509UsernameFromSubject(std::string_view subject);

}  // namespace quarn::options
