#pragma once
// Connection strings: "quarndb://" and "quarndb+srv://" texts parsed into a ConnString with a given-flag for
// every option, the authentication defaults each mechanism needs, and the checks of options that cannot
// work together. A ConnString is a plain value, never changed after parsing; parsing may run on any number
// of threads at once (the SRV scheme's DNS lookups block the calling thread).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "quarn-driver/driver/dns/dns.h"

namespace quarn::driver::connstring {

using Duration = std::chrono::nanoseconds;

enum class ConnectMode : uint8_t {
  AutoConnect = 0,
  SingleConnect = 1,
};
// "automatic", "direct", or "unknown".
std::string String(ConnectMode m);

inline constexpr std::string_view SchemeQuarnDB = "quarndb";
inline constexpr std::string_view SchemeQuarnDBSRV = "quarndb+srv";

struct ConnString {
  std::string Original;
  std::string AppName;
  std::string AuthMechanism;
  std::optional<std::map<std::string, std::string>> AuthMechanismProperties;  // absent differs from empty
  bool AuthMechanismPropertiesSet = false;
  std::string AuthSource;
  bool AuthSourceSet = false;
  std::vector<std::string> Compressors;
  ConnectMode Connect = ConnectMode::AutoConnect;
  bool ConnectSet = false;
  bool DirectConnection = false;
  bool DirectConnectionSet = false;
  Duration ConnectTimeout{0};
  bool ConnectTimeoutSet = false;
  std::string Database;
  Duration HeartbeatInterval{0};
  bool HeartbeatIntervalSet = false;
  std::vector<std::string> Hosts;
  bool J = false;
  bool JSet = false;
  bool LoadBalanced = false;
  bool LoadBalancedSet = false;
  Duration LocalThreshold{0};
  bool LocalThresholdSet = false;
  Duration MaxConnIdleTime{0};
  bool MaxConnIdleTimeSet = false;
  uint64_t MaxPoolSize = 0;
  bool MaxPoolSizeSet = false;
  uint64_t MinPoolSize = 0;
  bool MinPoolSizeSet = false;
  uint64_t MaxConnecting = 0;
  bool MaxConnectingSet = false;
  std::string Password;
  bool PasswordSet = false;
  std::vector<std::string> RawHosts;
  std::string ReadConcernLevel;
  std::string ReadPreference;
  std::vector<std::map<std::string, std::string>> ReadPreferenceTagSets;
  bool RetryWrites = false;
  bool RetryWritesSet = false;
  bool RetryReads = false;
  bool RetryReadsSet = false;
  Duration MaxStaleness{0};
  bool MaxStalenessSet = false;
  std::string ReplicaSet;
  std::string Scheme;
  std::string ServerMonitoringMode;
  Duration ServerSelectionTimeout{0};
  bool ServerSelectionTimeoutSet = false;
  Duration SocketTimeout{0};
  bool SocketTimeoutSet = false;
  int64_t SRVMaxHosts = 0;
  std::string SRVServiceName;
  bool SSL = false;
  bool SSLSet = false;
  std::string SSLClientCertificateKeyFile;
  bool SSLClientCertificateKeyFileSet = false;
  std::function<std::string()> SSLClientCertificateKeyPassword;  // may be empty
  bool SSLClientCertificateKeyPasswordSet = false;
  std::string SSLCertificateFile;
  bool SSLCertificateFileSet = false;
  std::string SSLPrivateKeyFile;
  bool SSLPrivateKeyFileSet = false;
  bool SSLInsecure = false;
  bool SSLInsecureSet = false;
  std::string SSLCaFile;
  bool SSLCaFileSet = false;
  bool SSLDisableOCSPEndpointCheck = false;
  bool SSLDisableOCSPEndpointCheckSet = false;
  Duration Timeout{0};
  bool TimeoutSet = false;
  std::string WString;
  int64_t WNumber = 0;
  bool WNumberSet = false;
  std::string Username;
  bool UsernameSet = false;
  int64_t ZlibLevel = 0;
  bool ZlibLevelSet = false;
  int64_t ZstdLevel = 0;
  bool ZstdLevelSet = false;
  Duration WTimeout{0};
  bool WTimeoutSet = false;
  bool WTimeoutSetFromOption = false;
  // Every option pair, recognised or not, under its lower-cased key; absent until the first option.
  std::optional<std::map<std::string, std::vector<std::string>>> Options;
  // The pairs whose key is not an option; absent until the first such key.
  std::optional<std::map<std::string, std::vector<std::string>>> UnknownOptions;

  // The connection string as given. It may hold a password: never put it in an error or a log line.
  const std::string& String() const { return Original; }
  bool HasAuthParameters() const;
  // The option checks that look at several fields; the first failing rule's error.
  base::Status Validate() const;

 private:
  friend class parser;
  base::Status setDefaultAuthParams(std::string_view dbName);
  base::Status validateAuth() const;
  base::Status validateSSL() const;
};

// "error parsing uri: <why>"; no record on failure.
base::Result<ConnString> Parse(std::string_view s);
// Parse, then Validate ("error validating uri: <why>").
base::Result<ConnString> ParseAndValidate(std::string_view s);

// Parses with a resolver of the caller's choosing; the errors are not wrapped.
class parser {
 public:
  explicit parser(dns::Resolver resolver) : dnsResolver(std::move(resolver)) {}
  base::Result<ConnString> parse(std::string_view original) const;

  dns::Resolver dnsResolver;
  // Draws a number in [0, n) for the srvMaxHosts shuffle; empty for the shared random source.
  std::function<uint64_t(uint64_t n)> randIntn;

 private:
  base::Status addOptions(ConnString& cs, const std::vector<std::string>& pairs) const;
};

// Shared error values, recognised by identity under any wrapping.
const base::Error& ErrLoadBalancedWithMultipleHosts();
const base::Error& ErrLoadBalancedWithReplicaSet();
const base::Error& ErrLoadBalancedWithDirectConnection();
const base::Error& ErrSRVMaxHostsWithReplicaSet();
const base::Error& ErrSRVMaxHostsWithLoadBalanced();

// "auto", "stream" or "poll", exactly.
bool IsValidServerMonitoringMode(std::string_view mode);

}  // namespace quarn::driver::connstring
