/*
 * Encodes command text as a document, finds the handler by the name of the document's first field,
 * calls it and folds the result into one reply value that tests read by path. run() feeds
 * runBytes(), and ok(), fails() and refuses() build on run(). Server state, connection, table and
 * backend live as long as one test, so its commands see each other's collections and cursors,
 * while the next test starts empty. Derived fixtures change the server through the constructor's
 * options.
 */
#pragma once
// Runs data commands through the command table, as the server's dispatcher would, without a socket.
#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>

#include "testing/quarnsim/commands/commands.h"
#include "testing/quarnsim/server/connection_state.h"
#include "testing/quarnsim/server/server_state.h"
#include "testing/quarnsim/storage/codec.h"
#include "testing/quarnsim/storage/compare.h"
#include "testing/quarnsim/storage/text.h"
#include "testing/quarnsim/text_value.h"

namespace quarnsim::commands::testing {

using ::quarnsim::testing::V;

class CommandsTest : public ::testing::Test {
 protected:
  explicit CommandsTest(server::ServerOptions options = {})
      : state_(std::make_unique<server::ServerState>(std::move(options))), conn_(1) {
    // The options were moved into state_, so they are read back from there. The backend must exist
    // before RegisterCommands, which hands it to the commands.
    backend_ = Backend::ForServer(state_->options());
    backend_->log.UseClock(state_->sharedClock());
    RegisterCommands(table_, backend_);
  }

  // The reply as a document: the handler's fields and ok: 1, or {ok: 0, errmsg, code, codeName, <extra>}.
  storage::Value runBytes(const std::string& db, const std::vector<uint8_t>& body) {
    auto cmd = storage::DecodeDocument(body);
    server::CommandRequest req;
    req.db = db;
    // An undecodable or empty body gives an empty name. A test that wants to send broken bytes to
    // a handler has to fill in the request itself.
    req.name = cmd.ok() && !cmd->fields.empty() ? cmd->fields.front().name : "";
    req.body = body;
    req.command = body;
    const server::CommandSpec* spec = table_.Find(req.name);
    if (spec == nullptr) {
      ADD_FAILURE() << "no command " << req.name;
      return storage::Value();
    }
    server::CommandContext ctx{*state_, conn_};
    server::CommandReply r = spec->handler(ctx, req);
    // Replaced after each handler call, with no value when the reply has none, so a test must read
    // it before its next command.
    lastOperationTime = r.operationTime;
    storage::Value out;
    if (r.ok()) {
      // A handler with nothing to report returns no bytes at all, which is not an encoded
      // document, so an empty one stands in.
      out =
          r.fields().empty() ? storage::Value::OfType(storage::Type::kDocument) : *storage::DecodeDocument(r.fields());
      // Appended last, so a rendered success ends in "ok: 1.0", while an error reply starts with
      // ok.
      out.append("ok", storage::Value::Double(1));
      return out;
    }
    const server::CommandError& e = *r.error();
    out = storage::Value::Doc({{"ok", storage::Value::Double(0)},
                               {"errmsg", storage::Value::String(e.errmsg)},
                               {"code", storage::Value::Int32(e.code)},
                               {"codeName", storage::Value::String(e.codeName)}});
    if (!e.extra.empty()) {
      auto extra = storage::DecodeDocument(e.extra);
      EXPECT_TRUE(extra.ok());
      if (extra.ok()) {
        for (auto& f : extra->fields) out.fields.push_back(f);
      }
    }
    return out;
  }

  storage::Value run(const std::string& db, std::string_view command) {
    return runBytes(db, storage::EncodeDocument(V(command)));
  }

  // Runs a command that must succeed and returns its reply.
  storage::Value ok(const std::string& db, std::string_view command) {
    storage::Value r = run(db, command);
    // EXPECT does not stop the test: the reply is returned either way, and the message shows both
    // command and reply.
    EXPECT_EQ(storage::Render(*r.get("ok")), "1.0") << command << " -> " << storage::Render(r);
    return r;
  }

  // Runs a command that must fail with `code` and returns its reply.
  storage::Value fails(const std::string& db, std::string_view command, int32_t code) {
    storage::Value r = run(db, command);
    const storage::Value* c = r.get("code");
    // A successful reply normally has no code, so the null check turns an unexpected success into
    // a test failure instead of a crash.
    EXPECT_TRUE(c != nullptr && c->i == code) << command << " -> " << storage::Render(r);
    return r;
  }

  // A command refused with its code and, when given, exactly this errmsg.
  struct Refusal {
    const char* command;
    int32_t code;
    const char* errmsg;
  };
  void refuses(const std::string& db, std::span<const Refusal> cases) {
    for (const Refusal& c : cases) {
      storage::Value r = fails(db, c.command, c.code);
      if (c.errmsg) {
        EXPECT_EQ(errmsg(r), c.errmsg) << c.command;
      }
    }
  }

  static std::string errmsg(const storage::Value& reply) {
    const storage::Value* m = reply.get("errmsg");
    return m ? m->s : "<missing>";
  }

  static std::string field(const storage::Value& v, std::string_view path) {
    return ::quarnsim::testing::RenderAt(v, path);
  }

  // Declared first and so destroyed last, after the table and the backend that were set up from
  // it.
  std::unique_ptr<server::ServerState> state_;
  server::ConnectionState conn_;
  server::CommandTable table_;
  std::shared_ptr<Backend> backend_;
  std::optional<server::Timestamp> lastOperationTime;
};

}  // namespace quarnsim::commands::testing
