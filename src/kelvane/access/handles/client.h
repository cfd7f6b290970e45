#pragma once
// The client handles through which the sync reaches a cluster: SourceClient and DestinationClient, siblings
// over one common part, so that a function that takes one side cannot be handed the other; UnsafeClient is
// their common base, for code that serves either side. Every operation takes the operation context, passes its
// cancellation to the driver, returns the driver's results unchanged and turns a driver error into a
// LabeledError that names the side and the failed operation.
//
// Handles are immutable values sharing one driver client; copies are cheap and may be used by many threads at
// once (the driver client carries the thread-safety). A default-made handle is nil: only IsNil may be asked.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "kelvane/config/versionflags/versionflags.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/log/util/dbtypes/client_type.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "quarn-driver/options/clientoptions.h"
#include "quarn-driver/quarn/change_stream.h"
#include "quarn-driver/quarn/client.h"
#include "quarn-driver/quarn/results.h"
#include "quarnlib/versions/versions.h"

namespace kelvane::access::handles {

using ClientType = util::dbtypes::ClientType;
inline const ClientType& SourceClientType = util::dbtypes::Source;
inline const ClientType& DestinationClientType = util::dbtypes::Destination;

class UnsafeDatabase;
class SourceClient;
class DestinationClient;
class SourceDatabase;
class DestinationDatabase;
class SourceSession;
class DestinationSession;

// A function run inside a session: its context is the operation context over the session's context, so every
// handle operation made with it belongs to the session.
using SessionFunc = std::function<base::Status(const opcontext::C& sessionCtx)>;

// What both client handles share. Never changed once made.
struct sharedClient {
  std::shared_ptr<quarn::Client> client;
  std::shared_ptr<const quarn::options::ClientOptions> opts;
  quarnlib::versions::ServerVersion version;
  versionflags::PerClientVersionFlags versionFlags;
  bool pre60GA = false;
};

class UnsafeClient {
 public:
  UnsafeClient() = default;  // nil

  bool IsNil() const { return shared_ == nullptr; }

  // The handle itself on its own side; otherwise a new handle of the other side over the same driver client,
  // options, version and pre60GA (its version flags computed again).
  DestinationClient AsDestinationClient() const;
  SourceClient AsSourceClient() const;
  const access::handles::ClientType& ClientType() const { return *side_; }

  labelederror::LabeledError Disconnect(const opcontext::C& ctx) const;
  const std::shared_ptr<quarn::Client>& GetClient() const { return shared_->client; }
  const std::shared_ptr<const quarn::options::ClientOptions>& GetClientOptions() const { return shared_->opts; }
  quarnlib::versions::ServerVersion GetVersion() const { return shared_->version; }
  std::pair<std::vector<std::string>, labelederror::LabeledError> ListDatabaseNames(
      const opcontext::C& ctx, quarn::Encodable filter,
      const std::vector<quarn::options::ListDatabasesOptions>& opts = {}) const;
  std::pair<quarn::ListDatabasesResult, labelederror::LabeledError> ListDatabases(
      const opcontext::C& ctx, quarn::Encodable filter,
      const std::vector<quarn::options::ListDatabasesOptions>& opts = {}) const;
  int64_t NumberSessionsInProgress() const { return shared_->client->NumberSessionsInProgress(); }
  labelederror::LabeledError Ping(const opcontext::C& ctx, std::shared_ptr<const quarn::readpref::ReadPref> rp) const;
  std::optional<quarn::options::Duration> Timeout() const { return shared_->client->Timeout(); }
  access::handles::UnsafeDatabase UnsafeDatabase(std::string name,
                                         const std::vector<quarn::options::DatabaseOptions>& opts = {}) const;
  labelederror::LabeledError UseSession(const opcontext::C& ctx, const SessionFunc& fn) const;
  labelederror::LabeledError UseSessionWithOptions(const opcontext::C& ctx, const quarn::options::SessionOptions& opts,
                                                   const SessionFunc& fn) const;
  // False for every flag when the handle was made without a flag set.
  bool VersionFlagIsEnabled(versionflags::PerClientVersionFlag flag) const {
    return shared_->versionFlags.IsEnabled(flag);
  }
  const versionflags::PerClientVersionFlags& VersionFlags() const { return shared_->versionFlags; }
  std::pair<std::unique_ptr<quarn::ChangeStream>, labelederror::LabeledError> Watch(
      const opcontext::C& ctx, quarn::Encodable pipeline,
      const std::vector<quarn::options::ChangeStreamOptions>& opts = {}) const;

 protected:
  UnsafeClient(std::shared_ptr<const sharedClient> shared, const access::handles::ClientType* side)
      : shared_(std::move(shared)), side_(side) {}
  bool isSource() const { return side_ == &SourceClientType; }
  const std::shared_ptr<const sharedClient>& shared() const { return shared_; }

 private:
  friend class UnsafeDatabase;
  friend class UnsafeCollection;
  friend class SourceDatabase;
  friend class DestinationDatabase;
  friend class SourceCollection;
  friend class DestinationCollection;
  std::shared_ptr<const sharedClient> shared_;
  const access::handles::ClientType* side_ = nullptr;
};

class SourceClient : public UnsafeClient {
 public:
  SourceClient() = default;  // nil

  SourceDatabase Database(std::string name, const std::vector<quarn::options::DatabaseOptions>& opts = {}) const;
  // A session started with exactly the caller's options; a nil session and the labelled error on failure.
  std::pair<SourceSession, labelederror::LabeledError> StartSession(
      std::string identifier, const std::vector<quarn::options::SessionOptions>& opts = {}) const;
  // Whether the client points at the hosted QuarnDB service.
  bool IsConnectedToVantor() const;

 private:
  friend class UnsafeClient;
  friend class SourceDatabase;
  friend class SourceCollection;
  friend SourceClient NewSourceClient(std::shared_ptr<quarn::Client>,
                                      std::shared_ptr<const quarn::options::ClientOptions>,
                                      quarnlib::versions::ServerVersion, bool);
  explicit SourceClient(std::shared_ptr<const sharedClient> shared)
      : UnsafeClient(std::move(shared), &SourceClientType) {}
};

class DestinationClient : public UnsafeClient {
 public:
  DestinationClient() = default;  // nil

  DestinationDatabase Database(std::string name, const std::vector<quarn::options::DatabaseOptions>& opts = {}) const;
  // A session whose transactions read at "snapshot" whatever default read concern the caller's options give.
  std::pair<DestinationSession, labelederror::LabeledError> StartSession(
      std::string identifier, const std::vector<quarn::options::SessionOptions>& opts = {}) const;
  bool IsConnectedToVantor() const;

 private:
  friend class UnsafeClient;
  friend class DestinationDatabase;
  friend class DestinationCollection;
  friend DestinationClient NewDestinationClient(std::shared_ptr<quarn::Client>,
                                                std::shared_ptr<const quarn::options::ClientOptions>,
                                                quarnlib::versions::ServerVersion, bool);
  explicit DestinationClient(std::shared_ptr<const sharedClient> shared)
      : UnsafeClient(std::move(shared), &DestinationClientType) {}
};

// The handles over a connected driver client, the options it was made from and the cluster's server version;
// the per-client version flags are computed here from the version and pre60GA.
SourceClient NewSourceClient(std::shared_ptr<quarn::Client> client,
                             std::shared_ptr<const quarn::options::ClientOptions> opts,
                             quarnlib::versions::ServerVersion version, bool pre60GA);
DestinationClient NewDestinationClient(std::shared_ptr<quarn::Client> client,
                                       std::shared_ptr<const quarn::options::ClientOptions> opts,
                                       quarnlib::versions::ServerVersion version, bool pre60GA);

// Nil for nil; otherwise the driver error as a labelled error with the client's side and the failed command.
labelederror::LabeledError newLabeledErrorForClient(const base::Error& err, const UnsafeClient& client,
                                                    std::string_view label);

// Whether a connection string points at the hosted QuarnDB service: a host of its lower-cased host list is one of
// the service's domains or a name under one. Text that does not parse as an address is not.
bool isVantor(std::string_view uri);

}  // namespace kelvane::access::handles
