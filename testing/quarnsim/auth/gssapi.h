#pragma once
// The server side of "GSSAPI" on $external: the client's Kerberos tokens are accepted with the service keys
// of a keytab, then the server offers no security layer (wrapped) and reads back the client's choice and
// the identity it acts as, which must be the authenticated principal. The principal ("user@REALM") is the
// $external user, who must be configured for the mechanism. One conversation serves one connection and is
// not thread-safe; conversations share nothing.
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "testing/quarnsim/server/server_options.h"

namespace quarnsim::auth {

class UserStore;

inline constexpr std::string_view kGSSAPI = "GSSAPI";

class GSSAPIServerConversation {
 public:
  GSSAPIServerConversation(const server::GSSAPIOptions& options, const UserStore& users);
  ~GSSAPIServerConversation();
  GSSAPIServerConversation(const GSSAPIServerConversation&) = delete;
  GSSAPIServerConversation& operator=(const GSSAPIServerConversation&) = delete;

  struct Reply {
    std::string payload;
    bool done = false;
  };
  // One client message (saslStart's payload first). Failures are ScramErrors carrying the reply's code; the
  // conversation cannot go on after one.
  base::Result<Reply> Step(std::string_view payload);
  // The authenticated principal once a step reported done.
  const std::string& user() const { return user_; }

 private:
  struct Handles;
  base::Result<Reply> accept(std::string_view token);
  base::Result<Reply> offer();
  base::Result<Reply> finish(std::string_view wrapped);

  const server::GSSAPIOptions& options_;
  const UserStore& users_;
  std::unique_ptr<Handles> gss_;
  enum class Phase { kAccepting, kAwaitingEmpty, kAwaitingChoice, kDone, kFailed } phase_ = Phase::kAccepting;
  std::string principal_;
  std::string user_;
};

}  // namespace quarnsim::auth
