// Feeds arbitrary bytes to the wire-message readers and to quarnsim's request decoder and dispatcher: none
// may crash, read out of bounds or allocate what a length field claims. An OP_MSG that parses re-encodes to
// the same sections.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "quarn-driver/driver/wiremessage/compression.h"
#include "quarn-driver/driver/wiremessage/wiremessage.h"
#include "testing/quarnsim/auth/sasl_commands.h"
#include "testing/quarnsim/auth/user_store.h"
#include "testing/quarnsim/handshake/hello.h"
#include "testing/quarnsim/server/builtin_commands.h"
#include "testing/quarnsim/server/connection_state.h"
#include "testing/quarnsim/server/dispatcher.h"
#include "testing/quarnsim/server/protocol.h"

namespace {

namespace wm = quarn::driver::wiremessage;
using namespace quarnsim;

constexpr int32_t kMax = 1 << 20;

struct Harness {
  server::ServerState state;
  server::CommandTable table;
  server::Dispatcher dispatcher;

  static server::ServerOptions options() {
    server::ServerOptions o;
    o.maxMessageSizeBytes = kMax;
    o.recordCapacity = 0;
    o.authEnabled = true;
    o.users = {{.db = "admin", .name = "user", .password = "pencil"}};
    o.scramSha1Iterations = 4096;
    o.scramSha256Iterations = 4096;
    return o;
  }

  Harness() : state(options()), dispatcher(state, table) {
    state.setSleeper([](std::chrono::milliseconds) {});
    auto users = std::make_shared<const auth::UserStore>(*auth::UserStore::Make(state.options().users, 4096, 4096));
    server::RegisterBuiltinCommands(table);
    auth::RegisterAuthCommands(table, users);
    handshake::RegisterHelloCommands(table, users);
  }
};

bool sameBytes(wm::ByteView a, wm::ByteView b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// A message with one body re-encodes (body first, then its sequences in order) to a message that parses to
// the same flags, body and sequences.
void checkReencodes(const wm::OpMsg& msg) {
  if (msg.bodySections != 1) return;
  wm::Buffer out;
  wm::AppendMsgFlags(out, msg.flags & ~wm::ChecksumPresent);
  wm::AppendMsgSectionType(out, wm::SectionType::SingleDocument);
  wm::AppendBytes(out, msg.body);
  for (const auto& s : msg.sequences) wm::AppendMsgSectionDocumentSequence(out, s.identifier, s.documents);
  auto again = wm::ParseOpMsg(out);
  if (!again.ok() || again->flags != (msg.flags & ~wm::ChecksumPresent) || again->bodySections != 1 ||
      !sameBytes(again->body, msg.body) || again->sequences.size() != msg.sequences.size()) {
    __builtin_trap();
  }
  for (size_t i = 0; i < msg.sequences.size(); ++i) {
    const auto& a = again->sequences[i];
    const auto& b = msg.sequences[i];
    if (a.identifier != b.identifier || a.documents.size() != b.documents.size()) __builtin_trap();
    for (size_t k = 0; k < a.documents.size(); ++k) {
      if (!sameBytes(a.documents[k], b.documents[k])) __builtin_trap();
    }
  }
}

void readers(wm::ByteView in) {
  auto h = wm::ReadHeader(in);
  wm::ByteView rest = h.rem;
  (void)wm::IsMsgMoreToCome(in);
  auto docs = wm::ReadReplyDocuments(rest);
  (void)docs;
  auto seq = wm::ReadMsgSectionDocumentSequence(rest);
  (void)seq;
  auto opened = wm::DecompressWireMessage(rest, kMax);
  (void)opened;
  auto exact = wm::DecompressWireMessage(rest, kMax, /*exactSize=*/true);
  (void)exact;
  // The whole-message parsers must stay inside the bytes and account for every one of them.
  if (auto msg = wm::ParseOpMsg(rest); msg.ok()) {
    for (const auto& s : msg->sequences) {
      for (wm::ByteView d : s.documents) {
        if (d.data() < rest.data() || d.data() + d.size() > rest.data() + rest.size()) __builtin_trap();
      }
    }
    (void)wm::MsgChecksumOK(in, *msg);
    checkReencodes(*msg);
  }
  if (auto reply = wm::ParseOpReply(rest); reply.ok()) {
    if (reply->trailing.data() + reply->trailing.size() != rest.data() + rest.size()) __builtin_trap();
  }
  if (auto query = wm::ParseOpQuery(rest); query.ok()) {
    const wm::ByteView last = query->returnFieldsSelector.empty() ? query->query : query->returnFieldsSelector;
    if (last.data() + last.size() != rest.data() + rest.size()) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* harness = new Harness();
  wm::ByteView in(data, size);
  readers(in);
  // The decoder wants a message whose header length matches; also try the bytes as they come.
  base::Buffer message(data, data + size);
  if (size >= 4) base::StoreLE<uint32_t>(message.data(), static_cast<uint32_t>(size));
  auto decoded = server::DecodeRequest(std::move(message), kMax);
  if (decoded.ok()) {
    server::ConnectionState conn(1);
    server::Outcome out = harness->dispatcher.Execute(conn, **decoded);
    if (!out.closeConnection) {
      auto reply = server::EncodeReply(**decoded, out.reply);
      (void)reply;
    }
  }
  return 0;
}
