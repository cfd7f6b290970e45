/*
 * Builds the driver's client options for one cluster from its connection string, filling in what
 * the string leaves open and refusing values that conflict with the required concerns and read
 * preference. newClientOptions validates and applies the string, then runs the Azure, write
 * concern, read concern and read preference steps over the same ClientOptions object; the first
 * error ends the build and no options are returned. Each step tells a given value from an absent
 * one by whether the option is set, so the string must be applied before them. Timeout, compressor
 * and pool defaults follow at the end.
 */
#include <fmt/format.h>

#include <chrono>
#include <variant>

#include "kelvane/access/connect/connect.h"
#include "kelvane/access/connect/monitors.h"
#include "kelvane/config/build/build.h"
#include "quarn-driver/driver/connstring/connstring.h"
#include "quarn-driver/internal/httputil/httputil.h"

namespace kelvane::access::connect {

using labelederror::LabeledError;
using quarn::options::ClientOptions;

namespace {

constexpr size_t kMaxAppNameBytes = 128;
constexpr std::chrono::seconds kDefaultWTimeout{120};
constexpr std::chrono::seconds kDefaultTimeout{300};
constexpr uint64_t kMaxPoolSize = 512;
constexpr std::chrono::seconds kDefaultMaxConnIdleTime{10};

// The label lets a caller recognise a bad connection string without reading the message.
LabeledError invalidConnString(std::string message) {
  return labelederror::New(message, {labelederror::InvalidConnectionStringError});
}

}  // namespace

// The Azure managed-identity callback replaces the driver's own Azure handling when all four variables are
// set; some but not all of them is a mistake the operator must hear about.
LabeledError MaybeInstallAzureCallback(ClientOptions& opts, const Settings& settings) {
  // The tests run from left to right, so Auth and its properties are known to exist before they
  // are dereferenced. A null result here means that there is nothing to install.
  if (!opts.Auth || opts.Auth->AuthMechanism != "QUARNDB-OIDC" || !opts.Auth->AuthMechanismProperties) {
    return nullptr;
  }
  auto& props = *opts.Auth->AuthMechanismProperties;
  auto env = props.find("ENVIRONMENT");
  if (env == props.end() || env->second != "azure") return nullptr;
  int present = 0;
  for (const char* name :
       {"AZURE_APP_CLIENT_ID", "AZURE_IDENTITY_CLIENT_ID", "AZURE_TENANT_ID", "AZURE_FEDERATED_TOKEN_FILE"}) {
    // Counts a variable as soon as the lookup returns a value, even an empty one.
    // settings.lookupEnv must hold a callable by now.
    if (settings.lookupEnv(name)) ++present;
  }
  // With none of the four set, ENVIRONMENT stays in the properties and the driver's own handling
  // applies.
  if (present == 0) return nullptr;
  if (present < 4) {
    return invalidConnString(
        "must set all of AZURE_TENANT_ID, AZURE_APP_CLIENT, AZURE_IDENTITY_CLIENT_ID, and AZURE_FEDERATED_TOKEN_FILE "
        "for "
        "Azure managed Identity");
  }
  AzureSettings azure = settings.azure;
  // Values given in the Azure settings win; the general lookup and the options' HTTP client only
  // fill gaps, so token requests use the same client as the options.
  if (!azure.lookupEnv) azure.lookupEnv = settings.lookupEnv;
  if (!azure.httpClient) azure.httpClient = opts.HTTPClient;
  opts.Auth->OIDCMachineCallback = NewAzureManagedIdentityCallback(std::move(azure));
  // Erased only once the callback is in place, so the early returns above leave the properties as
  // they were. The iterator is invalid from here on.
  props.erase(env);
  return nullptr;
}

std::string makeTruncatedAppName(std::string_view instanceID, const util::dbtypes::ClientType& side,
                                 std::string_view processUUID) {
  std::string name = build::VersionInfo(instanceID, side.String(), processUUID);
  // Cuts bytes from the end: a name of 150 bytes keeps its first 128, a shorter one stays whole.
  if (name.size() > kMaxAppNameBytes) name.resize(kMaxAppNameBytes);
  return name;
}

LabeledError setOrValidateWriteConcern(const opcontext::C& ctx, ClientOptions& opts,
                                       const util::dbtypes::ClientType& side) {
  // A fresh majority and journaled concern that replaces whatever was given; only the timeout of a
  // given concern is carried over.
  auto wc = std::make_shared<quarn::writeconcern::WriteConcern>();
  wc->W = std::string("majority");
  wc->Journal = true;
  if (!opts.WriteConcern) {
    wc->WTimeout = kDefaultWTimeout;
    opts.WriteConcern = std::move(wc);
    return nullptr;
  }
  // What the connection string asked for is read from the parsed string: the options keep no journal=false.
  const quarn::driver::connstring::ConnString* cs = opts.cs.get();
  const auto& given = opts.WriteConcern->W;
  const std::string* text = std::get_if<std::string>(&given);
  // Both the options and the parsed string are consulted, and cs may be null when no string was
  // applied. With w=2 numeric is true; with w=dc1 otherText is true; w=majority sets neither.
  bool numeric = std::holds_alternative<int64_t>(given) || (cs != nullptr && cs->WNumberSet);
  bool otherText = (text != nullptr && *text != "majority") ||
                   (cs != nullptr && !cs->WString.empty() && cs->WString != "majority");
  if (numeric || otherText) {
    return invalidConnString(fmt::format(
        "invalid connection string for the {} cluster; write concern must be set to 'majority'", side.String()));
  }
  // Only an explicit false is refused. A journal setting that is absent passes and becomes true
  // through wc.
  bool journalFalse = (opts.WriteConcern->Journal.has_value() && !*opts.WriteConcern->Journal) ||
                      (cs != nullptr && cs->JSet && !cs->J);
  if (journalFalse) {
    return invalidConnString(
        fmt::format("invalid connection string for the {} cluster; journal must be set to 'true'", side.String()));
  }
  wc->WTimeout = opts.WriteConcern->WTimeout;
  // Reached only for a given concern, since the default of 120 seconds returned earlier. Zero
  // means no limit to the server, so this warns but goes on.
  if (wc->WTimeout < std::chrono::milliseconds(1)) {
    ctx.Logger().Warn().Msgf(
        "Write concern timeout is not set for the {} cluster. Writes may block forever. It is recommended to set a "
        "write concern timeout.",
        side.String());
  }
  opts.WriteConcern = std::move(wc);
  return nullptr;
}

LabeledError setOrValidateReadConcern(ClientOptions& opts, const util::dbtypes::ClientType& side) {
  const bool destination = side == util::dbtypes::Destination;
  if (opts.ReadConcern) {
    if (opts.ReadConcern->Level != "majority") {
      return invalidConnString(fmt::format(
          "invalid connection string for the {} cluster; read concern must be set to 'majority'", side.String()));
    }
    // Majority is the one level accepted for either side, yet the destination is then raised to
    // linearizable. A string that asks for linearizable itself is refused, even for the
    // destination.
    if (destination) opts.ReadConcern = quarn::readconcern::Linearizable();
    return nullptr;
  }
  opts.ReadConcern = destination ? quarn::readconcern::Linearizable() : quarn::readconcern::Majority();
  return nullptr;
}

LabeledError setOrValidateReadPreference(ClientOptions& opts, const util::dbtypes::ClientType& side) {
  if (opts.ReadPreference) {
    // Any other mode could read from a secondary, which may lag behind the primary.
    if (opts.ReadPreference->Mode() != quarn::readpref::Mode::Primary) {
      return invalidConnString(
          fmt::format("invalid connection string for the {} cluster; read preference must be set to '{}'",
                      side.String(), quarn::readpref::String(quarn::readpref::Mode::Primary)));
    }
    return nullptr;
  }
  opts.ReadPreference = quarn::readpref::Primary();
  return nullptr;
}

std::pair<std::shared_ptr<ClientOptions>, LabeledError> newClientOptions(
    const opcontext::C& ctx, std::string_view connString, const util::dbtypes::ClientType& side,
    std::string_view instanceID, std::string_view processUUID, const Settings& settings) {
  // Only the verdict is used: ApplyURI below reads the string again. Parsing first gives the
  // failure its label and the cluster's name.
  auto parsed = quarn::driver::connstring::ParseAndValidate(connString);
  if (!parsed.ok()) {
    return {nullptr,
            labelederror::NewFromErrorWithMsg(
                parsed.error(),
                fmt::format("failed to parse and validate connection string for the {} cluster", side.String()),
                {labelederror::InvalidConnectionStringError})};
  }

  auto opts = std::make_shared<ClientOptions>();
  // Set ahead of MaybeInstallAzureCallback, which takes this client from the options when the
  // Azure settings have none.
  opts->SetHTTPClient(settings.azure.httpClient ? settings.azure.httpClient
                                                : quarn::internal::httputil::DefaultHTTPClient());
  opts->ApplyURI(connString);

  // Assigned after ApplyURI, so these override the string: retryWrites=false or an appName in it
  // has no effect.
  opts->AppName = makeTruncatedAppName(instanceID, side, processUUID);
  opts->RetryReads = true;
  opts->RetryWrites = true;
  opts->Monitor = createCommandMonitor(ctx.Logger());
  opts->ServerMonitor = createServerMonitor(ctx.Logger());
  opts->PoolMonitor = createPoolMonitor(ctx.Logger());

  if (LabeledError err = MaybeInstallAzureCallback(*opts, settings)) return {nullptr, err};
  if (LabeledError err = setOrValidateWriteConcern(ctx, *opts, side)) return {nullptr, err};
  if (LabeledError err = setOrValidateReadConcern(*opts, side)) return {nullptr, err};
  if (LabeledError err = setOrValidateReadPreference(*opts, side)) return {nullptr, err};

  // Either timeout in the string is enough to suppress the default of 300 seconds.
  if (!opts->Timeout && !opts->SocketTimeout) opts->Timeout = kDefaultTimeout;
  if (!opts->Compressors) opts->Compressors = std::vector<std::string>{"zstd", "snappy", "zlib"};
  // The limit is a ceiling as well as a default: 1000 becomes 512, 100 stays 100, and an unset
  // size becomes 512.
  if (!opts->MaxPoolSize || *opts->MaxPoolSize > kMaxPoolSize) opts->MaxPoolSize = kMaxPoolSize;
  if (!opts->MaxConnIdleTime) opts->MaxConnIdleTime = kDefaultMaxConnIdleTime;
  return {opts, nullptr};
}

}  // namespace kelvane::access::connect
