#pragma once
// Client creation: the driver options of every connection the sync opens, built from the operator's connection
// string with the sync's enforced concerns (majority writes with journaling, majority or linearizable reads,
// primary reads, retryable reads and writes), its defaults (time-outs, compression, pool size), event monitors
// that write the driver's events into the program's log and, for OIDC with an Azure managed identity, a token
// callback; and the connection of a client from such options, proved by a ping under the retry policy.
//
// Stateless functions; the options and monitors they make are immutable and safe to share between threads.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kelvane/access/connect/azure.h"
#include "kelvane/core/retry/retry.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/log/util/dbtypes/client_type.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "quarn-driver/options/clientoptions.h"
#include "quarn-driver/quarn/client.h"

namespace kelvane::access::connect {

// What client creation takes from the process besides the connection string: where environment variables are
// read and the settings of the Azure token callback. Tests replace both; the defaults are the process's
// environment and the real services.
struct Settings {
  EnvLookup lookupEnv = ProcessEnv;
  AzureSettings azure;
};

// The driver options for one side's connection string, or the refusal (labelled
// "invalidConnectionStringError"). The monitors and warnings write to the context's logger.
std::pair<std::shared_ptr<quarn::options::ClientOptions>, labelederror::LabeledError> newClientOptions(
    const opcontext::C& ctx, std::string_view connString, const util::dbtypes::ClientType& side,
    std::string_view instanceID, std::string_view processUUID, const Settings& settings = Settings());

// For OIDC with the Azure environment and all four Azure variables set, the managed-identity callback in place
// of the driver's own Azure handling (the ENVIRONMENT property removed); some but not all of the variables set is
// refused (labelled "invalidConnectionStringError"); otherwise nothing changes.
labelederror::LabeledError MaybeInstallAzureCallback(quarn::options::ClientOptions& opts,
                                                     const Settings& settings = Settings());

// A connected client whose deployment answered a ping (transient failures retried under the policy), or the
// failure. A client whose ping fails is disconnected before the failure is returned.
std::pair<std::shared_ptr<quarn::Client>, labelederror::LabeledError> NewConnectedClient(
    const opcontext::C& ctx, std::shared_ptr<const quarn::options::ClientOptions> opts, const retry::Retryer& retryer);

// What logs, errors, progress reports and usage events show of a connection string: its host list alone
// (scheme, user information, path and options removed; everything up to the last '@' counts as user
// information). Never fails.
std::string RedactConnString(std::string_view connString);

// The application name: the first 128 bytes of the version-information text.
std::string makeTruncatedAppName(std::string_view instanceID, const util::dbtypes::ClientType& side,
                                 std::string_view processUUID);

// The three concern rules; each sets the sync's value or returns the refusal.
labelederror::LabeledError setOrValidateWriteConcern(const opcontext::C& ctx, quarn::options::ClientOptions& opts,
                                                     const util::dbtypes::ClientType& side);
labelederror::LabeledError setOrValidateReadConcern(quarn::options::ClientOptions& opts,
                                                    const util::dbtypes::ClientType& side);
labelederror::LabeledError setOrValidateReadPreference(quarn::options::ClientOptions& opts,
                                                       const util::dbtypes::ClientType& side);

}  // namespace kelvane::access::connect
