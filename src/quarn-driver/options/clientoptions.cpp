/*
 * Builds client options from a connection string, from setters and by merging, and checks that
 * they fit together. ApplyURI parses a URI and copies its settings; setters overwrite single
 * fields, so the later call wins where both write one. A failure is kept in err, which turns
 * further ApplyURI calls into no-ops and is what Validate returns. MergeClientOptions folds
 * several option sets into a new one and carries err and the parsed string along, so a bad URI
 * still surfaces after merging.
 */
#include "quarn-driver/options/clientoptions.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/format.h"
#include "quarn-driver/options/tls.h"
#include "quarn-driver/tag/tag.h"

namespace quarn::options {

namespace cs = driver::connstring;

namespace {

bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

base::Result<std::shared_ptr<const readpref::ReadPref>> readPrefFrom(const cs::ConnString& c) {
  std::vector<readpref::Option> opts;
  // The options are gathered first and handed to New together with the mode. No tag sets, or a
  // staleness of zero, adds no option.
  if (!c.ReadPreferenceTagSets.empty()) {
    opts.push_back(readpref::WithTagSets(tag::NewTagSetsFromMaps(c.ReadPreferenceTagSets)));
  }
  if (c.MaxStaleness != Duration(0)) opts.push_back(readpref::WithMaxStaleness(c.MaxStaleness));
  // A mode name that is not recognised returns its error from here, and ApplyURI stores it in err.
  KL_ASSIGN_OR_RETURN(readpref::Mode mode, readpref::ModeFromString(c.ReadPreference));
  return readpref::New(mode, opts);
}

std::shared_ptr<const writeconcern::WriteConcern> writeConcernFrom(const cs::ConnString& c) {
  auto wc = std::make_shared<writeconcern::WriteConcern>();
  // A textual w, such as "majority", wins over a number. The number has its own flag because 0
  // could not otherwise be told from no number.
  if (!c.WString.empty()) {
    wc->W = c.WString;
  } else if (c.WNumberSet) {
    wc->W = c.WNumber;
  }
  if (c.JSet && c.J) wc->Journal = true;
  if (c.WTimeoutSet) wc->WTimeout = c.WTimeout;
  return wc;
}

}  // namespace

base::Status ValidateServerAPIVersion(const ServerAPIVersion& version) {
  // The match is exact, and nullptr is the success value of a Status.
  if (version == ServerAPIVersion1) return nullptr;
  return base::NewError(fmt::format("api version {} not supported; this driver version only supports API version \"1\"",
                                    base::Quote(version)));
}

// The starting point for callers and for MergeClientOptions; the HTTP client is the one field
// filled in here.
std::shared_ptr<ClientOptions> Client() {
  auto opts = std::make_shared<ClientOptions>();
  opts->HTTPClient = internal::httputil::DefaultHTTPClient();
  return opts;
}

std::string extractX509UsernameFromSubject(std::string_view subject) {
  std::vector<std::string_view> pieces = base::SplitAny(subject, ",");
  std::string out;
  // Reverses the order of the parts: "C=US,O=Org,CN=app" becomes "CN=app,O=Org,C=US". The
  // decrement sits in the condition because an unsigned index cannot go below zero. No comma
  // follows the piece at index 0, which is written last.
  for (size_t i = pieces.size(); i-- > 0;) {
    out += pieces[i];
    if (i > 0) out.push_back(',');
  }
  return out;
}

ClientOptions& ClientOptions::ApplyURI(std::string_view uri) {
  // An earlier failure stays in place; applying another URI neither replaces nor clears it.
  if (err) return *this;
  auto parsed = cs::ParseAndValidate(uri);
  if (!parsed.ok()) {
    err = parsed.error();
    return *this;
  }
  auto c = std::make_shared<const cs::ConnString>(std::move(parsed).value());
  // The member hides the namespace alias of the same name, yet cs:: still finds the alias, because
  // lookup before :: ignores variables. It is stored before the fields are copied, so GetURI has
  // an answer even if a later step fails.
  this->cs = c;

  // Apart from Hosts, a field is touched only when the string has something for it, so values from
  // earlier setters survive. A failure part way leaves the fields copied so far in place.
  if (!c->AppName.empty()) AppName = c->AppName;
  if (c->HasAuthParameters()) {
    // A whole new Credential replaces any earlier Auth; the two are not combined.
    Credential cred;
    cred.AuthMechanism = c->AuthMechanism;
    cred.AuthMechanismProperties = c->AuthMechanismProperties;
    cred.AuthSource = c->AuthSource;
    cred.Username = c->Username;
    cred.Password = c->Password;
    cred.PasswordSet = c->PasswordSet;
    Auth = std::move(cred);
  }
  if (c->ConnectSet) Direct = c->Connect == cs::ConnectMode::SingleConnect;
  // Comes after the connect setting, so directConnection has the last word when both are present.
  if (c->DirectConnectionSet) Direct = c->DirectConnection;
  if (c->ConnectTimeoutSet) ConnectTimeout = c->ConnectTimeout;
  if (!c->Compressors.empty()) {
    Compressors = c->Compressors;
    // Level 6 is the starting value for a compressor that the string names. It must be set before
    // the explicit levels near the end: with zlib and an explicit level of 9, ZlibLevel becomes 6
    // and then 9.
    if (contains(c->Compressors, "zlib")) ZlibLevel = 6;
    if (contains(c->Compressors, "zstd")) ZstdLevel = 6;
  }
  if (c->HeartbeatIntervalSet) HeartbeatInterval = c->HeartbeatInterval;
  // Replaces the list unconditionally, so hosts from an earlier setter or URI are dropped.
  Hosts = c->Hosts;
  if (c->LoadBalancedSet) LoadBalanced = c->LoadBalanced;
  if (c->LocalThresholdSet) LocalThreshold = c->LocalThreshold;
  if (c->MaxConnIdleTimeSet) MaxConnIdleTime = c->MaxConnIdleTime;
  if (c->MaxPoolSizeSet) MaxPoolSize = c->MaxPoolSize;
  if (c->MinPoolSizeSet) MinPoolSize = c->MinPoolSize;
  if (c->MaxConnectingSet) MaxConnecting = c->MaxConnecting;
  if (!c->ReadConcernLevel.empty()) {
    ReadConcern = std::make_shared<const readconcern::ReadConcern>(readconcern::ReadConcern{c->ReadConcernLevel});
  }
  // One of the three settings is enough to replace the whole read preference.
  if (!c->ReadPreference.empty() || !c->ReadPreferenceTagSets.empty() || c->MaxStalenessSet) {
    auto rp = readPrefFrom(*c);
    if (!rp.ok()) {
      err = rp.error();
      return *this;
    }
    ReadPreference = std::move(rp).value();
  }
  if (c->RetryWritesSet) RetryWrites = c->RetryWrites;
  if (c->RetryReadsSet) RetryReads = c->RetryReads;
  if (!c->ReplicaSet.empty()) ReplicaSet = c->ReplicaSet;
  if (c->ServerSelectionTimeoutSet) ServerSelectionTimeout = c->ServerSelectionTimeout;
  if (c->SocketTimeoutSet) SocketTimeout = c->SocketTimeout;
  // Zero counts as not given and leaves an earlier value alone.
  if (c->SRVMaxHosts != 0) SRVMaxHosts = c->SRVMaxHosts;
  if (!c->SRVServiceName.empty()) SRVServiceName = c->SRVServiceName;

  if (c->SSL) {
    // Filled in as a local object and stored in TLSConfig only after the files have loaded, so a
    // failure leaves the previous configuration untouched.
    auto cfg = std::make_shared<base::TLSConfig>();
    if (c->SSLCaFileSet) {
      if (auto st = addCACertFromFile(*cfg, c->SSLCaFile); !st.ok()) {
        err = st.error();
        return *this;
      }
    }
    if (c->SSLInsecure) cfg->InsecureSkipVerify = true;
    std::string password;
    // The password comes from a callable, so both the flag and the callable itself are tested
    // before the call. Without one the certificate helpers get an empty string.
    if (c->SSLClientCertificateKeyPasswordSet && c->SSLClientCertificateKeyPassword) {
      password = c->SSLClientCertificateKeyPassword();
    }
    // Starts as a success with an empty subject, so a string without a client certificate passes
    // the check below.
    base::Result<std::string> subject = std::string();
    // A combined file takes precedence over separate key and certificate files.
    if (c->SSLClientCertificateKeyFileSet) {
      subject = addClientCertFromConcatenatedFile(*cfg, c->SSLClientCertificateKeyFile, password);
    } else if (c->SSLCertificateFileSet || c->SSLPrivateKeyFileSet) {
      subject = addClientCertFromSeparateFiles(*cfg, c->SSLPrivateKeyFile, c->SSLCertificateFile, password);
    }
    if (!subject.ok()) {
      err = subject.error();
      return *this;
    }
    // With X.509 the user name may be left out and is then derived from the certificate's subject;
    // a name given explicitly is kept. Auth may come from this string or from an earlier SetAuth.
    if (Auth && base::ToLowerASCII(Auth->AuthMechanism) == "quarndb-x509" && Auth->Username.empty()) {
      Auth->Username = extractX509UsernameFromSubject(*subject);
    }
    TLSConfig = std::move(cfg);
  }

  // The condition names the settings that writeConcernFrom reads. If one is present the write
  // concern is replaced as a whole, so parts of an earlier one do not carry over.
  if (c->JSet || !c->WString.empty() || c->WNumberSet || c->WTimeoutSet) WriteConcern = writeConcernFrom(*c);
  if (c->ZlibLevelSet) ZlibLevel = c->ZlibLevel;
  if (c->ZstdLevelSet) ZstdLevel = c->ZstdLevel;
  if (c->SSLDisableOCSPEndpointCheckSet) DisableOCSPEndpointCheck = c->SSLDisableOCSPEndpointCheck;
  if (c->TimeoutSet) Timeout = c->Timeout;
  return *this;
}

// This setter and those that follow only store their value and return the same object for
// chaining. They neither check it nor touch err; combinations are judged in Validate, once the
// fields are in place.
ClientOptions& ClientOptions::SetAppName(std::string v) {
  AppName = std::move(v);
  return *this;
}
ClientOptions& ClientOptions::SetAuth(const Credential& v) {
  Auth = v;
  return *this;
}
ClientOptions& ClientOptions::SetCompressors(std::vector<std::string> v) {
  Compressors = std::move(v);
  return *this;
}
ClientOptions& ClientOptions::SetConnectTimeout(Duration v) {
  ConnectTimeout = v;
  return *this;
}
ClientOptions& ClientOptions::SetDialer(std::shared_ptr<ContextDialer> v) {
  Dialer = std::move(v);
  return *this;
}
ClientOptions& ClientOptions::SetDirect(bool v) {
  Direct = v;
  return *this;
}
ClientOptions& ClientOptions::SetHeartbeatInterval(Duration v) {
  HeartbeatInterval = v;
  return *this;
}
// An empty list is stored as it is, but MergeClientOptions reads it as no hosts given.
ClientOptions& ClientOptions::SetHosts(std::vector<std::string> v) {
  Hosts = std::move(v);
  return *this;
}
ClientOptions& ClientOptions::SetLoadBalanced(bool v) {
  LoadBalanced = v;
  return *this;
}
ClientOptions& ClientOptions::SetLocalThreshold(Duration v) {
  LocalThreshold = v;
  return *this;
}
// The parameter type needs options:: because LoggerOptions alone names the member inside this
// class.
ClientOptions& ClientOptions::SetLoggerOptions(std::shared_ptr<const options::LoggerOptions> v) {
  LoggerOptions = std::move(v);
  return *this;
}
ClientOptions& ClientOptions::SetMaxConnIdleTime(Duration v) {
  MaxConnIdleTime = v;
  return *this;
}
ClientOptions& ClientOptions::SetMaxPoolSize(uint64_t v) {
  MaxPoolSize = v;
  return *this;
}
ClientOptions& ClientOptions::SetMinPoolSize(uint64_t v) {
  MinPoolSize = v;
  return *this;
}
ClientOptions& ClientOptions::SetMaxConnecting(uint64_t v) {
  MaxConnecting = v;
  return *this;
}
ClientOptions& ClientOptions::SetPoolMonitor(std::shared_ptr<const event::PoolMonitor> v) {
  PoolMonitor = std::move(v);
  return *this;
}
// Monitor takes the command monitor; pool and server monitors have fields of their own.
ClientOptions& ClientOptions::SetMonitor(std::shared_ptr<const event::CommandMonitor> v) {
  Monitor = std::move(v);
  return *this;
}
ClientOptions& ClientOptions::SetServerMonitor(std::shared_ptr<const event::ServerMonitor> v) {
  ServerMonitor = std::move(v);
  return *this;
}
ClientOptions& ClientOptions::SetReadConcern(std::shared_ptr<const readconcern::ReadConcern> v) {
  ReadConcern = std::move(v);
  return *this;
}
ClientOptions& ClientOptions::SetReadPreference(std::shared_ptr<const readpref::ReadPref> v) {
  ReadPreference = std::move(v);
  return *this;
}
ClientOptions& ClientOptions::SetBSONOptions(std::shared_ptr<const options::BSONOptions> v) {
  BSONOptions = std::move(v);
  return *this;
}
ClientOptions& ClientOptions::SetRegistry(std::shared_ptr<const bson::bsoncodec::Registry> v) {
  Registry = std::move(v);
  return *this;
}
ClientOptions& ClientOptions::SetReplicaSet(std::string v) {
  ReplicaSet = std::move(v);
  return *this;
}
ClientOptions& ClientOptions::SetRetryWrites(bool v) {
  RetryWrites = v;
  return *this;
}
ClientOptions& ClientOptions::SetRetryReads(bool v) {
  RetryReads = v;
  return *this;
}
ClientOptions& ClientOptions::SetServerSelectionTimeout(Duration v) {
  ServerSelectionTimeout = v;
  return *this;
}
ClientOptions& ClientOptions::SetSocketTimeout(Duration v) {
  SocketTimeout = v;
  return *this;
}
ClientOptions& ClientOptions::SetTimeout(Duration v) {
  Timeout = v;
  return *this;
}
// Replaces the configuration as a whole, including one that ApplyURI built from the string.
ClientOptions& ClientOptions::SetTLSConfig(std::shared_ptr<const base::TLSConfig> v) {
  TLSConfig = std::move(v);
  return *this;
}
ClientOptions& ClientOptions::SetHTTPClient(std::shared_ptr<const internal::httputil::HTTPClient> v) {
  HTTPClient = std::move(v);
  return *this;
}
ClientOptions& ClientOptions::SetWriteConcern(std::shared_ptr<const writeconcern::WriteConcern> v) {
  WriteConcern = std::move(v);
  return *this;
}
ClientOptions& ClientOptions::SetZlibLevel(int64_t v) {
  ZlibLevel = v;
  return *this;
}
ClientOptions& ClientOptions::SetZstdLevel(int64_t v) {
  ZstdLevel = v;
  return *this;
}
ClientOptions& ClientOptions::SetAutoEncryptionOptions(std::shared_ptr<const options::AutoEncryptionOptions> v) {
  AutoEncryptionOptions = std::move(v);
  return *this;
}
ClientOptions& ClientOptions::SetDisableOCSPEndpointCheck(bool v) {
  DisableOCSPEndpointCheck = v;
  return *this;
}
ClientOptions& ClientOptions::SetServerAPIOptions(std::shared_ptr<const options::ServerAPIOptions> v) {
  ServerAPIOptions = std::move(v);
  return *this;
}
// Accepts whatever text it is given; an unknown mode is reported by Validate.
ClientOptions& ClientOptions::SetServerMonitoringMode(std::string v) {
  ServerMonitoringMode = std::move(v);
  return *this;
}
ClientOptions& ClientOptions::SetSRVMaxHosts(int64_t v) {
  SRVMaxHosts = v;
  return *this;
}
ClientOptions& ClientOptions::SetSRVServiceName(std::string v) {
  SRVServiceName = std::move(v);
  return *this;
}

// A failure is remembered: later calls return the same error even if the fields have changed
// since. A success is not, so the checks run again next time.
base::Status ClientOptions::Validate() {
  if (err) return err;
  err = validate().error();
  return err;
}

// Stops at the first conflict, so the order of the checks decides which error is reported when
// there are several.
base::Status ClientOptions::validate() const {
  if (Direct.value_or(false)) {
    if (Hosts.size() > 1) return base::NewError("a direct connection cannot be made if multiple hosts are specified");
    // cs is null when the options came from setters alone, and the SRV check is then skipped.
    if (cs && cs->Scheme == cs::SchemeQuarnDBSRV) {
      return base::NewError("a direct connection cannot be made if an SRV URI is used");
    }
  }
  // A maximum of 0 is exempt from the comparison: minimum 10 with maximum 0 passes, minimum 10
  // with maximum 5 fails. With either one unset there is nothing to compare.
  if (MaxPoolSize && MinPoolSize && *MaxPoolSize != 0 && *MinPoolSize > *MaxPoolSize) {
    return base::NewError(
        fmt::format("minPoolSize must be less than or equal to maxPoolSize, got minPoolSize={} maxPoolSize={}",
                    *MinPoolSize, *MaxPoolSize));
  }
  if (ServerAPIOptions) KL_RETURN_IF_ERROR(ValidateServerAPIVersion(ServerAPIOptions->ServerAPIVersion));
  if (LoadBalanced.value_or(false)) {
    if (Hosts.size() > 1) return cs::ErrLoadBalancedWithMultipleHosts();
    if (ReplicaSet) return cs::ErrLoadBalancedWithReplicaSet();
    if (Direct.value_or(false)) return cs::ErrLoadBalancedWithDirectConnection();
  }
  // An unset limit, or one of 0 or less, conflicts with nothing.
  if (SRVMaxHosts && *SRVMaxHosts > 0) {
    if (ReplicaSet) return cs::ErrSRVMaxHostsWithReplicaSet();
    if (LoadBalanced.value_or(false)) return cs::ErrSRVMaxHostsWithLoadBalanced();
  }
  if (ServerMonitoringMode && !cs::IsValidServerMonitoringMode(*ServerMonitoringMode)) {
    return base::NewError(fmt::format("invalid server monitoring mode: {}", base::Quote(*ServerMonitoringMode)));
  }
  if (Auth && Auth->AuthMechanism == "QUARNDB-OIDC") {
    // Used when no properties were given, so the lookups below find nothing and need no separate
    // check.
    static const std::map<std::string, std::string> kNone;
    const auto& props = Auth->AuthMechanismProperties ? *Auth->AuthMechanismProperties : kNone;
    // Returns null for a missing key, which lets the checks tell an absent entry from an empty
    // one.
    auto prop = [&](const char* key) -> const std::string* {
      auto it = props.find(key);
      return it == props.end() ? nullptr : &it->second;
    };
    if (!Auth->Password.empty()) return base::NewError("password must not be set for the QUARNDB-OIDC auth mechanism");
    if (Auth->OIDCMachineCallback && Auth->OIDCHumanCallback) {
      return base::NewError("cannot set both OIDCMachineCallback and OIDCHumanCallback, only one may be specified");
    }
    if (!Auth->OIDCHumanCallback) {
      // An empty entry passes, just like a missing one.
      if (const std::string* hosts = prop("ALLOWED_HOSTS"); hosts && !hosts->empty()) {
        return base::NewError("Cannot specify ALLOWED_HOSTS without an OIDCHumanCallback");
      }
    }
    if (const std::string* env = prop("ENVIRONMENT")) {
      const std::string quotedEnv = base::Quote("ENVIRONMENT");
      const std::string quotedResource = base::Quote("TOKEN_RESOURCE");
      const std::string* resource = prop("TOKEN_RESOURCE");
      // These two environments need a TOKEN_RESOURCE and rule out both callbacks. For another
      // environment a non-empty TOKEN_RESOURCE is itself the error. Without ENVIRONMENT neither
      // rule applies.
      if (*env == "azure" || *env == "gcp") {
        if (Auth->OIDCMachineCallback) {
          return base::NewError(fmt::format("OIDCMachineCallback cannot be specified with the {} {}", *env, quotedEnv));
        }
        if (Auth->OIDCHumanCallback) {
          return base::NewError(fmt::format("OIDCHumanCallback cannot be specified with the {} {}", *env, quotedEnv));
        }
        if (resource == nullptr || resource->empty()) {
          return base::NewError(fmt::format("{} must be set for the {} {}", quotedResource, *env, quotedEnv));
        }
      } else if (resource != nullptr && !resource->empty()) {
        return base::NewError(fmt::format("{} must not be set for the {} {}", quotedResource, *env, quotedEnv));
      }
    }
  }
  return nullptr;
}

// Empty when no URI has been parsed successfully.
std::string ClientOptions::GetURI() const { return cs ? cs->Original : std::string(); }

// Later entries win field by field: an app name from the first and a timeout from the second both
// reach the result. Null entries are skipped, and the inputs are not modified.
std::shared_ptr<ClientOptions> MergeClientOptions(const std::vector<std::shared_ptr<const ClientOptions>>& opts) {
  auto c = Client();
  for (const auto& opt : opts) {
    if (!opt) continue;
    const ClientOptions& o = *opt;
    // Tests whether the source holds something, not what it holds: a later Direct of false does
    // replace an earlier true.
    auto take = [](auto& dst, const auto& src) {
      if (src) dst = src;
    };
    take(c->AppName, o.AppName);
    take(c->Auth, o.Auth);
    take(c->AutoEncryptionOptions, o.AutoEncryptionOptions);
    take(c->ConnectTimeout, o.ConnectTimeout);
    take(c->Compressors, o.Compressors);
    take(c->Dialer, o.Dialer);
    take(c->Direct, o.Direct);
    take(c->DisableOCSPEndpointCheck, o.DisableOCSPEndpointCheck);
    take(c->HeartbeatInterval, o.HeartbeatInterval);
    // Hosts is a plain list without an unset state, so emptiness has to stand for it.
    if (!o.Hosts.empty()) c->Hosts = o.Hosts;
    take(c->HTTPClient, o.HTTPClient);
    take(c->LoadBalanced, o.LoadBalanced);
    take(c->LocalThreshold, o.LocalThreshold);
    take(c->LoggerOptions, o.LoggerOptions);
    take(c->MaxConnIdleTime, o.MaxConnIdleTime);
    take(c->MaxPoolSize, o.MaxPoolSize);
    take(c->MinPoolSize, o.MinPoolSize);
    take(c->MaxConnecting, o.MaxConnecting);
    take(c->PoolMonitor, o.PoolMonitor);
    take(c->Monitor, o.Monitor);
    take(c->ServerMonitor, o.ServerMonitor);
    take(c->ReadConcern, o.ReadConcern);
    take(c->ReadPreference, o.ReadPreference);
    take(c->BSONOptions, o.BSONOptions);
    take(c->Registry, o.Registry);
    take(c->ReplicaSet, o.ReplicaSet);
    take(c->RetryReads, o.RetryReads);
    take(c->RetryWrites, o.RetryWrites);
    take(c->ServerAPIOptions, o.ServerAPIOptions);
    take(c->ServerMonitoringMode, o.ServerMonitoringMode);
    take(c->ServerSelectionTimeout, o.ServerSelectionTimeout);
    take(c->SRVMaxHosts, o.SRVMaxHosts);
    take(c->SRVServiceName, o.SRVServiceName);
    take(c->Timeout, o.Timeout);
    take(c->TLSConfig, o.TLSConfig);
    take(c->WriteConcern, o.WriteConcern);
    take(c->ZlibLevel, o.ZlibLevel);
    take(c->ZstdLevel, o.ZstdLevel);
    // An error survives later inputs that have none; if several inputs carry one, the last is
    // kept.
    take(c->err, o.err);
    // Follows the last input that has a parsed string, so GetURI reports that one even where
    // single fields came from other inputs.
    take(c->cs, o.cs);
    take(c->AuthenticateToAnything, o.AuthenticateToAnything);
    take(c->Crypt, o.Crypt);
    take(c->Deployment, o.Deployment);
    take(c->SocketTimeout, o.SocketTimeout);
  }
  return c;
}

}  // namespace quarn::options
