#pragma once
// The GSSAPI SASL client: obtains a service ticket for "service@host" through the system's Kerberos
// library, drives the security-context negotiation one server token at a time, then answers the server's
// security-layer offer with "no layer" and the user's principal, wrapped. One client serves one
// authentication of one connection and is not thread-safe; separate clients share nothing.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "quarn-driver/driver/auth/gssapi/gss_wrapper.h"
#include "quarn-driver/driver/auth/sasl.h"

namespace quarn::driver::auth::gssapi {

inline constexpr std::string_view kMechanism = "GSSAPI";
inline constexpr std::string_view kDefaultServiceName = "quarndb";

class SaslClient final : public auth::SaslClient {
 public:
  // Properties: "SERVICE_NAME" and "SERVICE_HOST" (keys in any case) set the principal's parts; any other
  // key is refused.
  static base::Result<std::unique_ptr<SaslClient>> New(const std::string& target, const std::string& username,
                                                       const std::string& password, bool passwordSet,
                                                       const std::optional<std::map<std::string, std::string>>& props);
  ~SaslClient() override;
  SaslClient(const SaslClient&) = delete;
  SaslClient& operator=(const SaslClient&) = delete;

  base::Status Start(std::string* mechanism, std::string* payload) override;
  base::Result<std::string> Next(const base::Context& ctx, std::string_view challenge) override;
  bool Completed() const override { return done_; }
  void Close() override;

  const std::string& servicePrincipalName() const { return servicePrincipalName_; }
  const std::string& username() const { return username_; }

 private:
  SaslClient() = default;
  base::Result<std::string> next(std::string_view challenge);
  // "prefix: description(major,minor)", or "prefix: (major, minor)" when the library has no text.
  base::Error getError(std::string_view prefix) const;

  std::string servicePrincipalName_;
  std::string username_;
  std::string password_;
  bool passwordSet_ = false;
  gssapi_conn_state state_;
  bool contextComplete_ = false;
  bool done_ = false;
  bool closed_ = false;
};

}  // namespace quarn::driver::auth::gssapi
