#pragma once
// The SASL conversation every SASL mechanism runs: saslStart with the mechanism's first message, then
// saslContinue until the server reports done and the mechanism expects nothing more. The speculative form
// rides the first message in the hello and continues from the hello's reply. A conversation serves one
// authentication of one connection and is not thread-safe.
#include <memory>
#include <string>
#include <tuple>

#include "quarn-driver/bsoncore/owned_document.h"
#include "quarn-driver/driver/auth/auth.h"

namespace quarn::driver::auth {

class SaslClient {
 public:
  virtual ~SaslClient() = default;
  virtual bool Completed() const = 0;
  virtual base::Result<std::string> Next(const base::Context& ctx, std::string_view challenge) = 0;
  // The mechanism name (kept even when the first payload could not be made) and the first payload.
  virtual base::Status Start(std::string* mechanism, std::string* payload) = 0;
  // Releases what the client holds; called on every way out of a conversation.
  virtual void Close() {}
  // The "options" sub-document of saslStart; empty: none is sent.
  virtual bsoncore::Buffer StartCommandOptions() const { return {}; }
};

// "unable to authenticate using mechanism \"<mechanism>\"", around the cause when there is one.
base::Error newSaslError(const std::string& mechanism, base::Error inner);

class saslConversation final : public SpeculativeConversation {
 public:
  saslConversation(std::unique_ptr<SaslClient> client, std::string source, bool speculative)
      : client_(std::move(client)), source_(source.empty() ? "admin" : std::move(source)), speculative_(speculative) {}
  ~saslConversation() override;

  base::Result<bsoncore::Buffer> FirstMessage() override;
  base::Status Finish(const base::Context& ctx, AuthConfig& cfg, bsoncore::Document firstResponse) override;
  const std::string& mechanism() const { return mechanism_; }

 private:
  base::Status finish(const base::Context& ctx, AuthConfig& cfg, bsoncore::Document firstResponse);

  std::unique_ptr<SaslClient> client_;
  std::string source_;
  std::string mechanism_;
  bool speculative_;
  bool closed_ = false;
};

// Runs one whole conversation on the config's connection against `db`.
base::Status ConductSaslConversation(const base::Context& ctx, AuthConfig& cfg, const std::string& db,
                                     std::unique_ptr<SaslClient> client);

// Runs one command document on the config's connection and gives its reply (an "ok: 0" reply is an error).
base::Result<bsoncore::OwnedDocument> runAuthCommand(const base::Context& ctx, AuthConfig& cfg, const std::string& db,
                                                     bsoncore::ByteView body);

}  // namespace quarn::driver::auth
