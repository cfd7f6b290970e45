#pragma once
// What the server knows about one client connection. Owned and used by that connection's thread only.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "quarn-driver/driver/wiremessage/compression.h"

namespace quarnsim::server {

struct AuthenticatedUser {
  std::string db;
  std::string name;
  // Wall-clock second from which commands need a new authentication (code 391); 0: never.
  uint32_t expiresAt = 0;
  // The deployment's own identity (a router reaching its shards), not a user of the users list.
  bool internal = false;
};

class ConnectionState {
 public:
  explicit ConnectionState(int64_t id) : id_(id) {}

  // The server-wide number of this connection, reported as "connectionId".
  int64_t id() const { return id_; }

  const std::optional<AuthenticatedUser>& user() const { return user_; }
  void setUser(AuthenticatedUser u) { user_ = std::move(u); }

  // The application name the client gave in its handshake ("client.application.name"); empty when none.
  const std::string& appName() const { return appName_; }
  void setAppName(std::string n) { appName_ = std::move(n); }

  // The certificate the client presented in the TLS handshake (DER, verified against the server's CA file);
  // empty without TLS or without a client certificate.
  const std::string& peerCertificateDER() const { return peerCertificateDER_; }
  void setPeerCertificateDER(std::string der) { peerCertificateDER_ = std::move(der); }

  // The compressors agreed in the handshake, in the client's order.
  const std::vector<quarn::driver::wiremessage::CompressorID>& compressors() const { return compressors_; }
  void setCompressors(std::vector<quarn::driver::wiremessage::CompressorID> c) { compressors_ = std::move(c); }

  // While hello replies stream on this connection: the topology counter the last streamed reply reported,
  // which the next reply waits to see change.
  const std::optional<int64_t>& streamedTopologyCounter() const { return streamedTopologyCounter_; }
  void setStreamedTopologyCounter(std::optional<int64_t> c) { streamedTopologyCounter_ = c; }

  // Per-connection state of other components (an authentication conversation, ...), one object per type,
  // created on first use.
  template <typename T>
  T& Attachment() {
    auto& slot = attachments_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return *static_cast<T*>(slot.get());
  }
  template <typename T>
  void DropAttachment() {
    attachments_.erase(std::type_index(typeid(T)));
  }

 private:
  int64_t id_;
  std::optional<AuthenticatedUser> user_;
  std::string appName_;
  std::string peerCertificateDER_;
  std::vector<quarn::driver::wiremessage::CompressorID> compressors_;
  std::optional<int64_t> streamedTopologyCounter_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> attachments_;
};

}  // namespace quarnsim::server
