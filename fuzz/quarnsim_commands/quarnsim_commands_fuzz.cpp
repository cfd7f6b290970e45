// Feeds arbitrary bytes to the data commands as command documents: the first byte picks the command, the
// rest is the body (its first field renamed to the command's name when it decodes). A few documents are
// stored first so that filters, updates and cursors have something to work on.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "testing/quarnsim/commands/commands.h"
#include "testing/quarnsim/server/connection_state.h"
#include "testing/quarnsim/server/server_state.h"
#include "testing/quarnsim/storage/codec.h"
#include "testing/quarnsim/storage/text.h"

namespace {

using quarnsim::storage::Value;

struct World {
  World() : state(quarnsim::server::ServerOptions{}), conn(1) {
    backend = std::make_shared<quarnsim::commands::Backend>();
    quarnsim::commands::RegisterCommands(table, backend);
    run("{insert: 'c', documents: [{_id: 1, a: 1, b: [1, 2, {c: 'x'}]}, {_id: 2, a: 'two', o: {p: null}}, "
        "{_id: 3, a: 2.5, d: NumberDecimal('1.5')}]}");
    run("{createIndexes: 'c', indexes: [{key: {a: 1}, name: 'a_1', unique: true, sparse: true}]}");
  }
  void run(const char* text) {
    auto v = quarnsim::storage::ParseText(text);
    if (v.ok()) runBytes(quarnsim::storage::EncodeDocument(*v));
  }
  void runBytes(const std::vector<uint8_t>& body) {
    auto cmd = quarnsim::storage::DecodeDocument(body);
    if (!cmd.ok() || cmd->fields.empty()) return;
    const quarnsim::server::CommandSpec* spec = table.Find(cmd->fields.front().name);
    if (spec == nullptr) return;
    quarnsim::server::CommandRequest req;
    req.db = "db";
    req.name = cmd->fields.front().name;
    req.body = body;
    req.command = body;
    quarnsim::server::CommandContext ctx{state, conn};
    (void)spec->handler(ctx, req);
  }
  quarnsim::server::ServerState state;
  quarnsim::server::ConnectionState conn;
  quarnsim::server::CommandTable table;
  std::shared_ptr<quarnsim::commands::Backend> backend;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World();
  static int runs = 0;
  if (++runs % 200 == 0) {
    // Start over now and then, so that inserted documents do not pile up without bound.
    delete world;
    world = new World();
  }
  if (size < 1) return 0;
  static const char* kNames[] = {"find",   "insert",       "update",        "delete",      "findAndModify",
                                 "count",  "distinct",     "createIndexes", "dropIndexes", "listCollections",
                                 "listIndexes", "getMore", "killCursors",   "create",      "renameCollection"};
  const char* name = kNames[data[0] % (sizeof kNames / sizeof kNames[0])];
  std::vector<uint8_t> body(data + 1, data + size);
  auto parsed = quarnsim::storage::DecodeDocument(body);
  if (parsed.ok() && !parsed->fields.empty()) {
    parsed->fields.front().name = name;
    if (std::string_view(name) != "renameCollection" && parsed->fields.front().value.type ==
                                                            quarnsim::storage::Type::kString) {
      parsed->fields.front().value.s = "c";  // keep to one collection so state builds up
    }
    world->runBytes(quarnsim::storage::EncodeDocument(*parsed));
  } else {
    world->runBytes(body);
  }
  return 0;
}
