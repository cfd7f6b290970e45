// Feeds arbitrary bytes to the data commands as command documents: the first byte picks the command, the
// rest is the body (its first field renamed to the command's name when it decodes). A few documents are
// stored first so that filters, updates and cursors have something to work on. After every command the
// unique indexes still hold over the stored documents, and `count` agrees with what `find` hands out. A
// database-wide change stream with every event kind follows along: each command's events come with resume
// tokens that only move forward, as does the stream's post-batch token. getMore never waits here (maxTimeMS
// is forced to 0), so a change stream cursor cannot stall the run.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../entropic.h"
#include "testing/quarnsim/commands/commands.h"
#include "testing/quarnsim/server/connection_state.h"
#include "testing/quarnsim/server/server_state.h"
#include "testing/quarnsim/storage/codec.h"
#include "testing/quarnsim/storage/compare.h"
#include "testing/quarnsim/storage/engine.h"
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
    auto stream = runValue(Value::Doc(
        {{"aggregate", Value::Int32(1)},
         {"pipeline",
          Value::Arr({Value::Doc(
              {{"$changeStream", Value::Doc({{"showExpandedEvents", Value::Bool(true)},
                                             {"fullDocument", Value::String("updateLookup")},
                                             {"fullDocumentBeforeChange", Value::String("whenAvailable")}})}})})},
         {"cursor", Value::Doc({})}}));
    if (!stream || stream->get("cursor") == nullptr) __builtin_trap();
    streamId = *stream->get("cursor")->get("id");
  }
  void run(const char* text) {
    auto v = quarnsim::storage::ParseText(text);
    if (v.ok()) (void)runBytes(quarnsim::storage::EncodeDocument(*v));
  }
  // The reply's fields, or nothing when the command failed or is unknown.
  std::optional<Value> runBytes(const std::vector<uint8_t>& body) {
    auto cmd = quarnsim::storage::DecodeDocument(body);
    if (!cmd.ok() || cmd->fields.empty()) return std::nullopt;
    const quarnsim::server::CommandSpec* spec = table.Find(cmd->fields.front().name);
    if (spec == nullptr) return std::nullopt;
    quarnsim::server::CommandRequest req;
    req.db = "db";
    req.name = cmd->fields.front().name;
    req.body = body;
    req.command = body;
    quarnsim::server::CommandContext ctx{state, conn};
    quarnsim::server::CommandReply r = spec->handler(ctx, req);
    if (!r.ok()) return std::nullopt;
    if (r.fields().empty()) return Value::OfType(quarnsim::storage::Type::kDocument);
    // The server's own reply must decode. It may carry a stored document nested as deep as the server allows
    // a few levels down: a change event's updated fields sit five levels in.
    auto fields = quarnsim::storage::DecodeDocument(r.fields(), quarnsim::storage::kMaxDepth + 5);
    if (!fields.ok()) __builtin_trap();
    return *fields;
  }
  std::optional<Value> runValue(const Value& v) { return runBytes(quarnsim::storage::EncodeDocument(v)); }

  // No two stored documents share a key of a unique index (the _id index included), recomputed from the
  // documents rather than read from the index.
  void checkUniqueIndexes() {
    using quarnsim::storage::KeyLess;
    backend->engine.Read([](const quarnsim::storage::Catalog& cat) {
      for (const auto& [dbName, db] : cat.databases) {
        for (const auto& [collName, c] : db.collections) {
          for (const quarnsim::storage::Index& ix : c->indexes) {
            if (!ix.spec.unique && &ix != &c->indexes.front()) continue;
            std::multimap<std::vector<Value>, int64_t, KeyLess> seen;
            for (const auto& [rid, doc] : c->records) {
              auto keys = quarnsim::storage::IndexKeys(ix.spec, quarnsim::storage::Tree(doc));
              if (!keys.ok()) __builtin_trap();  // a stored document always has its keys
              for (const auto& k : *keys) {
                auto [lo, hi] = seen.equal_range(k);
                for (auto it = lo; it != hi; ++it) {
                  if (it->second != rid) __builtin_trap();
                }
                seen.emplace(k, rid);
              }
            }
          }
        }
      }
      return 0;
    });
  }

  // `count` of the collection equals the number of documents `find` and its getMores hand out.
  void checkCountMatchesFind() {
    auto count = runValue(Value::Doc({{"count", Value::String("c")}}));
    auto found = runValue(Value::Doc({{"find", Value::String("c")}}));
    if (!count || !found || count->get("n") == nullptr || found->get("cursor") == nullptr) __builtin_trap();
    int64_t n = 0;
    if (!quarnsim::storage::AsInt64(*count->get("n"), &n)) __builtin_trap();
    const Value* cursor = found->get("cursor");
    size_t handed = cursor->get("firstBatch")->elems.size();
    for (int i = 0; i < 100000 && cursor->get("id")->i != 0; ++i) {
      auto more = runValue(Value::Doc({{"getMore", *cursor->get("id")}, {"collection", Value::String("c")}}));
      if (!more || more->get("cursor") == nullptr) __builtin_trap();
      *found = std::move(*more);
      cursor = found->get("cursor");
      handed += cursor->get("nextBatch")->elems.size();
    }
    if (static_cast<int64_t>(handed) != n) __builtin_trap();
  }
  // The events since the last look: their tokens, then the post-batch token, never go back.
  void checkStreamMovesForward() {
    auto more = runValue(Value::Doc(
        {{"getMore", streamId}, {"collection", Value::String("$cmd.aggregate")}, {"maxTimeMS", Value::Int64(0)}}));
    if (!more || more->get("cursor") == nullptr) __builtin_trap();
    const Value* cursor = more->get("cursor");
    for (const Value& ev : cursor->get("nextBatch")->elems) {
      const Value* token = ev.get("_id");
      if (token == nullptr || token->get("_data") == nullptr) __builtin_trap();
      if (!(token->get("_data")->s > lastToken)) __builtin_trap();
      lastToken = token->get("_data")->s;
    }
    const Value* pbrt = cursor->get("postBatchResumeToken");
    if (pbrt == nullptr || pbrt->get("_data") == nullptr || pbrt->get("_data")->s < lastToken) __builtin_trap();
    lastToken = pbrt->get("_data")->s;
  }

  Value streamId;
  std::string lastToken;
  quarnsim::server::ServerState state;
  quarnsim::server::ConnectionState conn;
  quarnsim::server::CommandTable table;
  std::shared_ptr<quarnsim::commands::Backend> backend;
};

}  // namespace

// Every input runs much of the server, and its checks walk the whole store: entropic scheduling would cost most of the
// time.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  kelvane::fuzz::EntropicOffUnlessChosen(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World();
  static int runs = 0;
  if (++runs % 200 == 0) {
    // Start over now and then, so that inserted documents do not pile up without bound.
    delete world;
    world = new World();
  }
  if (size < 1) return 0;
  static const char* kNames[] = {"find",
                                 "insert",
                                 "update",
                                 "delete",
                                 "findAndModify",
                                 "count",
                                 "distinct",
                                 "createIndexes",
                                 "dropIndexes",
                                 "listCollections",
                                 "listIndexes",
                                 "getMore",
                                 "killCursors",
                                 "create",
                                 "renameCollection",
                                 "aggregate",
                                 "collMod",
                                 "createSearchIndexes",
                                 "updateSearchIndex",
                                 "dropSearchIndex"};
  const char* name = kNames[data[0] % (sizeof kNames / sizeof kNames[0])];
  std::vector<uint8_t> body(data + 1, data + size);
  auto parsed = quarnsim::storage::DecodeDocument(body);
  if (parsed.ok() && !parsed->fields.empty()) {
    parsed->fields.front().name = name;
    if (std::string_view(name) != "renameCollection" &&
        parsed->fields.front().value.type == quarnsim::storage::Type::kString) {
      parsed->fields.front().value.s = "c";  // keep to one collection so state builds up
    }
    if (std::string_view(name) == "getMore") parsed->set("maxTimeMS", Value::Int64(0));
    (void)world->runBytes(quarnsim::storage::EncodeDocument(*parsed));
  } else {
    (void)world->runBytes(body);
  }
  world->checkUniqueIndexes();
  world->checkCountMatchesFind();
  world->checkStreamMovesForward();
  return 0;
}
