#pragma once
// What the server knows about one client connection. Owned and used by that connection's thread only.
#include <cstdint>
#include <optional>
#include <string>

namespace quarnsim::server {

struct AuthenticatedUser {
  std::string db;
  std::string name;
};

class ConnectionState {
 public:
  explicit ConnectionState(int64_t id) : id_(id) {}

  // The server-wide number of this connection, reported as "connectionId".
  int64_t id() const { return id_; }

  const std::optional<AuthenticatedUser>& user() const { return user_; }
  void setUser(AuthenticatedUser u) { user_ = std::move(u); }

 private:
  int64_t id_;
  std::optional<AuthenticatedUser> user_;
};

}  // namespace quarnsim::server
