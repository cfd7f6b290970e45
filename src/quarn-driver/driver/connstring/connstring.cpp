/*
 * Turns a connection string into a ConnString. Parse and ParseAndValidate build a parser on the
 * default DNS resolver, and parser::parse consumes the text from left to right through one
 * shrinking view: scheme, user info, hosts, database, query. The option pairs then go through
 * addOptions, which fills the fields in order of appearance, so a later value replaces an earlier
 * one for most options. For the SRV scheme a TXT lookup must come before addOptions and the host
 * lookup after it, because options from the record are merged in and the host lookup depends on
 * option values. The first failure ends the parse and drops the partly filled result.
 */
#include "quarn-driver/driver/connstring/connstring.h"

#include <fmt/format.h>

#include <limits>

#include "base/format.h"
#include "base/hostport.h"
#include "base/parse_number.h"
#include "base/urlescape.h"
#include "quarn-driver/internal/randutil/randutil.h"

namespace quarn::driver::connstring {

namespace {

// "<text>: <cause>", unwrapping to the cause.
base::Error wrapf(std::string text, const base::Error& cause) {
  return base::WrapWithText(text + ": " + cause.Message(), {cause});
}

// Draws for the srvMaxHosts shuffle: one generator for the process; it takes its own lock per draw.
uint64_t sharedRandIntn(uint64_t n) {
  // The static is built on the first draw, and the language makes that initialization happen once
  // even when several threads parse together.
  static const std::unique_ptr<internal::randutil::LockedRand> random = internal::randutil::NewLockedRand();
  return random->Uint64n(n);
}

// One host entry: decoded, split into host and port (a missing port is fine: a bare name, a bracketed IPv6
// literal or a socket path), the port checked. The entry is returned decoded but otherwise as written.
base::Result<std::string> sanitizeHost(std::string_view host) {
  // An empty entry comes back as an empty string, not an error, and both callers skip it, so
  // "a,,b" gives the two hosts a and b.
  if (host.empty()) return std::string();
  // Decoding comes before the split because a socket path has to be written escaped: a raw slash
  // would already have ended the host list in parse. "%2Ftmp%2Fq.sock" becomes "/tmp/q.sock" here.
  auto decoded = base::QueryUnescape(host);
  if (!decoded.ok()) return wrapf(fmt::format("invalid host {}", base::Quote(host)), decoded.error());
  auto split = base::SplitHostPort(*decoded);
  if (!split.ok()) {
    if (base::IsMissingPort(split.error())) return decoded;
    return split.error();
  }
  const std::string& port = split->second;
  // An empty port skips the check. Otherwise 1 and 65535 are the outermost values accepted, so
  // "h:0" and "h:65536" both fail.
  if (!port.empty()) {
    auto n = base::ParseInt64(port);
    if (!n.ok()) return wrapf("port must be an integer", n.error());
    if (*n < 1 || *n > 65535) return base::NewError("port must be in the range [1, 65535]");
  }
  return decoded;
}

// Prints the value as well as the key, so it must not be used for a key that isSecretKey accepts.
base::Error invalidValue(std::string_view key, std::string_view value) {
  return base::NewError(fmt::format("invalid value for {}: {}", base::Quote(key), base::Quote(value)));
}

// A non-negative decimal integer of signed 64 bits.
std::optional<int64_t> parseCount(std::string_view value) {
  // Gives nullopt instead of an error because the caller is the one that knows the key to name in
  // the message.
  auto n = base::ParseInt64(value);
  if (!n.ok() || *n < 0) return std::nullopt;
  return *n;
}

// A count of units as a duration; a count too large for a duration is refused like any bad value.
std::optional<Duration> parseDuration(std::string_view value, int64_t nanosPerUnit) {
  auto n = parseCount(value);
  // The limit is tested by division before multiplying, since signed overflow would be undefined.
  // With 1,000,000 ns per unit the largest count accepted is 9223372036854; 9223372036855 is
  // refused.
  if (!n || *n > std::numeric_limits<int64_t>::max() / nanosPerUnit) return std::nullopt;
  return Duration(*n * nanosPerUnit);
}

// Case matters: "True" is refused. The connect and directConnection options lower-case their value
// themselves and do not come through here.
std::optional<bool> parseBool(std::string_view value) {
  if (value == "true") return true;
  if (value == "false") return false;
  return std::nullopt;
}

// Keys whose value is a secret: a failure never shows their value.
bool isSecretKey(std::string_view lowerKey) {
  // Expects a key that is already lower-cased. addOptions uses this both to choose the error text
  // and to pick the branch that stores the password, so another spelling added here gets both.
  return lowerKey == "tlscertificatekeyfilepassword" || lowerKey == "sslclientcertificatekeypassword";
}

}  // namespace

// The two names are the spellings the connect option accepts, so a conflict message shows the mode
// as a user would write it.
std::string String(ConnectMode m) {
  switch (m) {
    case ConnectMode::AutoConnect:
      return "automatic";
    case ConnectMode::SingleConnect:
      return "direct";
  }
  return "unknown";
}

// The comparison is case-sensitive, so "Auto" is not valid.
bool IsValidServerMonitoringMode(std::string_view mode) { return mode == "auto" || mode == "stream" || mode == "poll"; }

bool ConnString::HasAuthParameters() const {
  return !AuthMechanism.empty() || AuthMechanismProperties.has_value() || UsernameSet || PasswordSet;
}

// Validate is not called here; a caller that wants it as well uses ParseAndValidate. With the SRV
// scheme this call makes DNS lookups and fails when they fail.
base::Result<ConnString> Parse(std::string_view s) {
  parser p(dns::DefaultResolver());
  auto cs = p.parse(s);
  if (!cs.ok()) return base::Wrap(cs.error(), "error parsing uri");
  return cs;
}

base::Result<ConnString> ParseAndValidate(std::string_view s) {
  auto cs = Parse(s);
  // A parse error already carries its own context and is passed on as it is, so the message tells
  // which of the two stages failed.
  if (!cs.ok()) return cs;
  if (auto st = cs->Validate(); !st.ok()) return base::Wrap(st.error(), "error validating uri");
  return cs;
}

base::Result<ConnString> parser::parse(std::string_view original) const {
  ConnString cs;
  cs.Original = std::string(original);
  // This view and those cut from it (hosts, query) point into the caller's string, which must
  // outlive the call. What the result keeps is copied into cs.
  std::string_view uri = original;

  constexpr std::string_view kSRVPrefix = "quarndb+srv://";
  constexpr std::string_view kPrefix = "quarndb://";
  if (uri.starts_with(kSRVPrefix)) {
    cs.Scheme = std::string(SchemeQuarnDBSRV);
    uri.remove_prefix(kSRVPrefix.size());
  } else if (uri.starts_with(kPrefix)) {
    cs.Scheme = std::string(SchemeQuarnDB);
    uri.remove_prefix(kPrefix.size());
  } else {
    return base::NewError("scheme must be \"quarndb\" or \"quarndb+srv\"");
  }
  const bool srv = cs.Scheme == SchemeQuarnDBSRV;

  // The first @ in the rest of the string ends the user info, so an @ that belongs to a name,
  // password or option has to be written %40. "user:p%40ss@h1/db" gives the user "user" and the
  // password "p@ss".
  if (size_t at = uri.find('@'); at != std::string_view::npos) {
    std::string_view userInfo = uri.substr(0, at);
    uri.remove_prefix(at + 1);
    std::string_view username = userInfo;
    if (size_t colon = userInfo.find(':'); colon != std::string_view::npos) {
      username = userInfo.substr(0, colon);
      std::string_view password = userInfo.substr(colon + 1);
      // The delimiters are looked for before decoding. Afterwards a properly escaped %3A or %2F
      // could not be told from a raw colon or slash.
      if (password.find(':') != std::string_view::npos) return base::NewError("unescaped colon in password");
      if (password.find('/') != std::string_view::npos) return base::NewError("unescaped slash in password");
      auto decoded = base::PathUnescape(password);
      // The decoder's text would quote part of the password; the error says only what went wrong.
      if (!decoded.ok()) return base::NewError("invalid password: invalid URL escape");
      cs.Password = std::move(decoded).value();
      cs.PasswordSet = true;
    }
    if (username.find('/') != std::string_view::npos) return base::NewError("unescaped slash in username");
    auto decoded = base::PathUnescape(username);
    if (!decoded.ok()) return wrapf("invalid username", decoded.error());
    cs.Username = std::move(decoded).value();
    cs.UsernameSet = true;
  }

  // The first @ is already consumed, so one found here is a second one. "user:p@ss@h1" leaves
  // "ss@h1" and is refused instead of taking "ss" as part of a host.
  size_t hostEnd = uri.find_first_of("/?@");
  std::string_view hosts = uri.substr(0, hostEnd);
  if (hostEnd != std::string_view::npos) {
    if (uri[hostEnd] == '@') return base::NewError("unescaped @ sign in user info");
    if (uri[hostEnd] == '?') return base::NewError("must have a / before the query ?");
  }
  for (std::string_view entry : base::SplitAny(hosts, ",")) {
    auto host = sanitizeHost(entry);
    if (!host.ok()) return wrapf(fmt::format("invalid host {}", base::Quote(entry)), host.error());
    if (!host->empty()) cs.RawHosts.push_back(std::move(host).value());
  }
  // For the plain scheme these are the final hosts. For SRV they are replaced below by the
  // looked-up ones, while RawHosts keeps what the string named.
  cs.Hosts = cs.RawHosts;
  uri.remove_prefix(hosts.size());

  // Database and query.
  std::string_view query;
  if (!uri.empty()) {
    if (uri[0] != '/') return base::NewError("must have a / separator between hosts and path");
    uri.remove_prefix(1);
    size_t q = uri.find('?');
    std::string_view db = uri.substr(0, q);
    auto decoded = base::QueryUnescape(db);
    if (!decoded.ok()) return wrapf(fmt::format("invalid database {}", base::Quote(db)), decoded.error());
    cs.Database = std::move(decoded).value();
    if (q != std::string_view::npos) query = uri.substr(q);
  }
  std::vector<std::string> pairs;
  if (!query.empty()) {
    if (query[0] != '?') return base::NewError("must have a ? separator between path and query");
    // Pairs are split while still escaped, so a %26 or %3B inside a value does not end it. Empty
    // pieces are skipped, which allows "a=1&&b=2" and a trailing separator.
    for (std::string_view piece : base::SplitAny(query.substr(1), ";&")) {
      if (!piece.empty()) pairs.emplace_back(piece);
    }
  }

  if (srv) {
    auto txt = dnsResolver.GetConnectionArgsFromTXT(hosts);
    if (!txt.ok()) return txt.error();
    // The record's options come first, so the connection string's own override them.
    pairs.insert(pairs.begin(), txt->begin(), txt->end());
    // SRV turns TLS on by default. It has to be set before addOptions runs, so that an explicit
    // tls=false can still override it.
    cs.SSL = true;
    cs.SSLSet = true;
  }
  KL_RETURN_IF_ERROR(addOptions(cs, pairs));

  if (srv) {
    // Must follow addOptions, which sets SRVServiceName and SRVMaxHosts.
    auto found = dnsResolver.ParseHosts(hosts, cs.SRVServiceName, true);
    if (!found.ok()) return found.error();
    std::vector<std::string> list = std::move(found).value();
    // Zero means no limit. A limit that is not below the number of hosts found leaves the list in
    // the resolver's order.
    if (cs.SRVMaxHosts > 0 && static_cast<uint64_t>(cs.SRVMaxHosts) < list.size()) {
      // A Fisher-Yates shuffle, then a cut. With 5 hosts and a limit of 2, i runs from 4 down to 1
      // and j is drawn from 0 to i, after which the first two are kept. The condition above
      // ensures at least two hosts, so size() - 1 cannot wrap. A randIntn supplied to the parser
      // replaces the shared generator and must likewise return a number below its argument.
      for (size_t i = list.size() - 1; i > 0; --i) {
        size_t j = static_cast<size_t>(randIntn ? randIntn(i + 1) : sharedRandIntn(i + 1));
        std::swap(list[i], list[j]);
      }
      list.resize(static_cast<size_t>(cs.SRVMaxHosts));
    }
    cs.Hosts.clear();
    for (const std::string& entry : list) {
      auto host = sanitizeHost(entry);
      if (!host.ok()) return wrapf(fmt::format("invalid host {}", base::Quote(entry)), host.error());
      if (!host->empty()) cs.Hosts.push_back(std::move(host).value());
    }
  }

  // Checked after the SRV lookup so that one test covers both schemes, including a lookup whose
  // entries were all empty.
  if (cs.Hosts.empty()) return base::NewError("must have at least 1 host");
  // Runs last because it needs the database name and the authentication options already in place.
  KL_RETURN_IF_ERROR(cs.setDefaultAuthParams(cs.Database));
  return cs;
}

// Relies on cs.Scheme being set, as the srv options check it. On an error the options before the
// bad one have already been written to cs, so the caller must discard it.
base::Status parser::addOptions(ConnString& cs, const std::vector<std::string>& pairs) const {
  std::optional<bool> tlsValue;  // the first "ssl" or "tls" value of this call
  for (const std::string& pair : pairs) {
    // The split is at the first equals sign, so "a=b=c" has the value "b=c". "a=" is allowed and
    // gives an empty value, while "a" and "=b" are errors.
    size_t eq = pair.find('=');
    if (eq == std::string::npos || eq == 0) return base::NewError("invalid option");
    std::string_view rawKey = std::string_view(pair).substr(0, eq);
    std::string_view rawValue = std::string_view(pair).substr(eq + 1);
    auto keyDecoded = base::QueryUnescape(rawKey);
    if (!keyDecoded.ok()) return wrapf(fmt::format("invalid option key {}", base::Quote(rawKey)), keyDecoded.error());
    const std::string& key = *keyDecoded;
    std::string lower = base::ToLowerASCII(key);
    auto valueDecoded = base::QueryUnescape(rawValue);
    if (!valueDecoded.ok()) {
      if (isSecretKey(lower))
        return base::NewError(fmt::format("invalid option value for {}: invalid URL escape", base::Quote(key)));
      return wrapf(fmt::format("invalid option value {}", base::Quote(rawValue)), valueDecoded.error());
    }
    const std::string& value = *valueDecoded;
    bool known = true;

    // These helpers capture key and value by reference, and both belong to the current pair, so
    // the helpers must not outlive the iteration. On a bad value the field and its flag stay
    // untouched.
    auto setMillis = [&](Duration& field, bool* flag) -> base::Status {
      auto d = parseDuration(value, 1'000'000);
      if (!d) return invalidValue(key, value);
      field = *d;
      if (flag) *flag = true;
      return nullptr;
    };
    auto setBool = [&](bool& field, bool& flag) -> base::Status {
      auto b = parseBool(value);
      if (!b) return invalidValue(key, value);
      field = *b;
      flag = true;
      return nullptr;
    };
    auto setCount = [&](uint64_t& field, bool& flag) -> base::Status {
      auto n = parseCount(value);
      if (!n) return invalidValue(key, value);
      // parseCount yields 0 up to the signed 64-bit maximum, so the cast keeps the value; larger
      // unsigned numbers are refused.
      field = static_cast<uint64_t>(*n);
      flag = true;
      return nullptr;
    };
    auto setLevel = [&](int64_t& field, bool& flag, int64_t max) -> base::Status {
      auto n = base::ParseInt64(value);
      if (!n.ok() || *n < -1 || *n > max) return invalidValue(key, value);
      // -1 asks for the default level and is stored as 6, so a stored level lies between 0 and
      // max.
      field = *n == -1 ? 6 : *n;
      flag = true;
      return nullptr;
    };
    // Leaves tlsValue alone, so an option that implies TLS does not take part in the check that
    // tls and ssl agree.
    auto switchTLSOn = [&] {
      cs.SSL = true;
      cs.SSLSet = true;
    };

    base::Status st;
    if (lower == "appname") {
      cs.AppName = value;
    } else if (lower == "authmechanism") {
      cs.AuthMechanism = value;
    } else if (lower == "authmechanismproperties") {
      std::map<std::string, std::string> props;
      for (std::string_view piece : base::SplitAny(value, ",")) {
        // The split is at the first colon, so a property value may itself contain colons: "A:b:c"
        // gives A the value "b:c".
        size_t colon = piece.find(':');
        if (colon == std::string_view::npos || colon == 0) return base::NewError("invalid authMechanism property");
        props[std::string(piece.substr(0, colon))] = std::string(piece.substr(colon + 1));
      }
      cs.AuthMechanismProperties = std::move(props);
      cs.AuthMechanismPropertiesSet = true;
    } else if (lower == "authsource") {
      cs.AuthSource = value;
      cs.AuthSourceSet = true;
    } else if (lower == "compressors") {
      cs.Compressors.clear();
      for (std::string_view c : base::SplitAny(value, ",")) cs.Compressors.emplace_back(c);
    } else if (lower == "connect") {
      std::string v = base::ToLowerASCII(value);
      if (v == "direct") {
        cs.Connect = ConnectMode::SingleConnect;
      } else if (v != "automatic") {
        return base::NewError(fmt::format("invalid 'connect' value: {}", base::Quote(value)));
      }
      // The same conflict is tested in the directConnection branch, so it is found whichever
      // option comes second. For "connect=direct&directConnection=false" the test there fires:
      // false implies AutoConnect, but Connect is SingleConnect.
      if (cs.DirectConnectionSet && (cs.Connect == ConnectMode::SingleConnect) != cs.DirectConnection) {
        return base::NewError(fmt::format("options connect={} and directConnection={} conflict", base::Quote(value),
                                          cs.DirectConnection ? "true" : "false"));
      }
      cs.ConnectSet = true;
    } else if (lower == "directconnection") {
      std::string v = base::ToLowerASCII(value);
      if (v == "true") {
        cs.DirectConnection = true;
      } else if (v != "false") {
        return base::NewError(fmt::format("invalid 'directConnection' value: {}", base::Quote(value)));
      }
      ConnectMode implied = cs.DirectConnection ? ConnectMode::SingleConnect : ConnectMode::AutoConnect;
      if (cs.ConnectSet && cs.Connect != implied) {
        return base::NewError(fmt::format("options connect={} and directConnection={} conflict",
                                          base::Quote(String(cs.Connect)), base::Quote(value)));
      }
      cs.DirectConnectionSet = true;
    } else if (lower == "connecttimeoutms") {
      st = setMillis(cs.ConnectTimeout, &cs.ConnectTimeoutSet);
    } else if (lower == "heartbeatintervalms" || lower == "heartbeatfrequencyms") {
      st = setMillis(cs.HeartbeatInterval, &cs.HeartbeatIntervalSet);
    } else if (lower == "journal") {
      st = setBool(cs.J, cs.JSet);
    } else if (lower == "loadbalanced") {
      st = setBool(cs.LoadBalanced, cs.LoadBalancedSet);
    } else if (lower == "localthresholdms") {
      st = setMillis(cs.LocalThreshold, &cs.LocalThresholdSet);
    } else if (lower == "maxconnecting") {
      st = setCount(cs.MaxConnecting, cs.MaxConnectingSet);
    } else if (lower == "maxidletimems") {
      st = setMillis(cs.MaxConnIdleTime, &cs.MaxConnIdleTimeSet);
    } else if (lower == "maxpoolsize") {
      st = setCount(cs.MaxPoolSize, cs.MaxPoolSizeSet);
    } else if (lower == "maxstalenessseconds" || lower == "maxstaleness") {
      // The unit is seconds under both spellings, unlike the millisecond options: 90 becomes
      // 90,000,000,000 ns.
      auto d = parseDuration(value, 1'000'000'000);
      if (!d) return invalidValue(key, value);
      cs.MaxStaleness = *d;
      cs.MaxStalenessSet = true;
    } else if (lower == "minpoolsize") {
      st = setCount(cs.MinPoolSize, cs.MinPoolSizeSet);
    } else if (lower == "readconcernlevel") {
      cs.ReadConcernLevel = value;
    } else if (lower == "readpreference") {
      cs.ReadPreference = value;
    } else if (lower == "readpreferencetags") {
      std::map<std::string, std::string> tags;
      if (!value.empty()) {
        for (std::string_view piece : base::SplitAny(value, ",")) {
          auto kv = base::SplitAny(piece, ":");
          if (kv.size() != 2) return invalidValue(key, value);
          tags[std::string(kv[0])] = std::string(kv[1]);
        }
      }
      // Each occurrence appends one tag set and the order is kept, so repeating the option adds to
      // the list instead of replacing it. An empty value appends an empty set.
      cs.ReadPreferenceTagSets.push_back(std::move(tags));
    } else if (lower == "replicaset") {
      cs.ReplicaSet = value;
    } else if (lower == "retryreads") {
      st = setBool(cs.RetryReads, cs.RetryReadsSet);
    } else if (lower == "retrywrites") {
      st = setBool(cs.RetryWrites, cs.RetryWritesSet);
    } else if (lower == "servermonitoringmode") {
      if (!IsValidServerMonitoringMode(value)) return invalidValue(key, value);
      cs.ServerMonitoringMode = value;
    } else if (lower == "serverselectiontimeoutms") {
      st = setMillis(cs.ServerSelectionTimeout, &cs.ServerSelectionTimeoutSet);
    } else if (lower == "sockettimeoutms") {
      st = setMillis(cs.SocketTimeout, &cs.SocketTimeoutSet);
    } else if (lower == "srvmaxhosts") {
      if (cs.Scheme != SchemeQuarnDBSRV) return base::NewError("cannot specify srvMaxHosts on non-SRV URI");
      auto n = parseCount(value);
      if (!n) return invalidValue(key, value);
      cs.SRVMaxHosts = *n;
    } else if (lower == "srvservicename") {
      if (cs.Scheme != SchemeQuarnDBSRV) return base::NewError("cannot specify srvServiceName on non-SRV URI");
      // A DNS label holds at most 63 characters, and SRV names put an underscore before the
      // service name, which leaves 62.
      if (value.empty() || value.size() > 62) {
        return base::NewError("srvServiceName value must be between 1 and 62 characters");
      }
      cs.SRVServiceName = value;
    } else if (lower == "ssl" || lower == "tls") {
      auto b = parseBool(value);
      if (!b) return invalidValue(key, value);
      // Options from a TXT record arrive in the same call, so a record and a connection string
      // that disagree fail here too. The TLS default of the SRV scheme is not in tlsValue and
      // causes no conflict.
      if (tlsValue && *tlsValue != *b)
        return base::NewError("tls and ssl options, when both specified, must be equivalent");
      if (!tlsValue) tlsValue = *b;
      cs.SSL = *b;
      cs.SSLSet = true;
    } else if (lower == "sslinsecure" || lower == "tlsinsecure") {
      st = setBool(cs.SSLInsecure, cs.SSLInsecureSet);
    } else if (lower == "tlscafile" || lower == "sslcertificateauthorityfile") {
      cs.SSLCaFile = value;
      cs.SSLCaFileSet = true;
      switchTLSOn();
    } else if (lower == "tlscertificatekeyfile" || lower == "sslclientcertificatekeyfile") {
      cs.SSLClientCertificateKeyFile = value;
      cs.SSLClientCertificateKeyFileSet = true;
      switchTLSOn();
    } else if (lower == "tlscertificatefile") {
      cs.SSLCertificateFile = value;
      cs.SSLCertificateFileSet = true;
      switchTLSOn();
    } else if (lower == "tlsprivatekeyfile") {
      cs.SSLPrivateKeyFile = value;
      cs.SSLPrivateKeyFileSet = true;
      switchTLSOn();
    } else if (isSecretKey(lower)) {
      // The closure takes its own copy because value refers to a local of this iteration.
      cs.SSLClientCertificateKeyPassword = [password = value] { return password; };
      cs.SSLClientCertificateKeyPasswordSet = true;
    } else if (lower == "tlsdisableocspendpointcheck") {
      // Naming the option is enough to turn TLS on, even when its value is false.
      switchTLSOn();
      st = setBool(cs.SSLDisableOCSPEndpointCheck, cs.SSLDisableOCSPEndpointCheckSet);
    } else if (lower == "timeoutms") {
      st = setMillis(cs.Timeout, &cs.TimeoutSet);
    } else if (lower == "w") {
      auto n = base::ParseInt64(value);
      // A value that parses as a number is handled as one, so "-1" is refused, not stored as a
      // name. Text such as "majority" goes to WString. Each branch resets the other form, so the
      // last w decides.
      if (n.ok()) {
        if (*n < 0) return invalidValue(key, value);
        cs.WNumber = *n;
        cs.WNumberSet = true;
        cs.WString.clear();
      } else {
        cs.WString = value;
        cs.WNumberSet = false;
      }
    } else if (lower == "wtimeout") {
      // wtimeoutMS wins in either order: if it came first this value is ignored, and if it comes
      // later it overwrites this one. Passing no flag leaves WTimeoutSet false, which keeps that
      // second case working.
      if (!cs.WTimeoutSet) st = setMillis(cs.WTimeout, nullptr);
    } else if (lower == "wtimeoutms") {
      st = setMillis(cs.WTimeout, &cs.WTimeoutSet);
    } else if (lower == "zlibcompressionlevel") {
      st = setLevel(cs.ZlibLevel, cs.ZlibLevelSet, 9);
    } else if (lower == "zstdcompressionlevel") {
      st = setLevel(cs.ZstdLevel, cs.ZstdLevelSet, 22);
    } else {
      known = false;
    }
    KL_RETURN_IF_ERROR(st);

    // Reached once the option has been accepted. Values are stored decoded under the lower-cased
    // key as written, so aliases such as ssl and tls keep separate lists, and repeated options
    // keep their order. An unknown key is no error: it is recorded here and again in
    // UnknownOptions.
    if (!cs.Options) cs.Options.emplace();
    (*cs.Options)[lower].push_back(value);
    if (!known) {
      if (!cs.UnknownOptions) cs.UnknownOptions.emplace();
      (*cs.UnknownOptions)[lower].push_back(value);
    }
  }
  return nullptr;
}

}  // namespace quarn::driver::connstring
