// Arbitrary bytes as the server's first SASL reply (a saslStart reply or a speculative one from the handshake)
// finishing a conversation: the conversation id, code, done flag and payload are read, and the mechanism sees
// the payload. The mechanism here refuses any further step, so no command is sent. Every outcome must be a
// value: no crash, no exception, no read outside the bytes, and no success unless the reply said done.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "quarn-driver/driver/auth/sasl.h"

using namespace quarn;
using namespace quarn::driver::auth;

namespace {

class oneStepClient final : public SaslClient {
 public:
  explicit oneStepClient(bool completed) : completed_(completed) {}
  bool Completed() const override { return completed_; }
  base::Result<std::string> Next(const base::Context&, std::string_view challenge) override {
    seen = std::string(challenge);
    return base::NewError("no further step");
  }
  base::Status Start(std::string* mechanism, std::string* payload) override {
    *mechanism = "TEST";
    *payload = "start";
    return nullptr;
  }
  std::string seen;

 private:
  bool completed_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  const bsoncore::Document reply{bsoncore::ByteView(bytes.data(), bytes.size())};
  for (bool completed : {false, true}) {
    auto client = std::make_unique<oneStepClient>(completed);
    saslConversation conv(std::move(client), "admin", true);
    if (!conv.FirstMessage().ok()) std::abort();
    driver::AuthConfig cfg;
    base::Status st = conv.Finish(base::Context::Background(), cfg, reply);
    // Only a completed mechanism told "done" may succeed without another step.
    if (st.ok() && !completed) std::abort();
    if (!st.ok()) (void)st.error().Message();
  }
  return 0;
}
