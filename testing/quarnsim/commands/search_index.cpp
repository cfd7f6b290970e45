/*
 * Keeps search index definitions as plain entries in a collection's searchIndexes list. The
 * create, update and drop commands parse their request, then change that list inside one engine
 * write; ListSearchIndexes reads it back for the aggregation stage. Entries are found by name or
 * by a generated id, and names are unique within a collection because creation refuses a taken
 * one. Only creation sets the id, name and type; an update replaces nothing but the definition.
 */
#include "testing/quarnsim/commands/search_index.h"

#include <algorithm>
#include <cstdio>
#include <random>

#include "testing/quarnsim/commands/args.h"
#include "testing/quarnsim/server/error_codes.h"
#include "testing/quarnsim/storage/errors.h"

namespace quarnsim::commands {

using server::CommandContext;
using server::CommandReply;
using server::CommandRequest;
using storage::Fail;
using storage::Type;
using storage::Value;
namespace code = server::code;

namespace {

constexpr int32_t kIndexAlreadyExists = 68;

// Makes an id of 24 lower-case hex digits: 8 from the low 32 bits of one random number and 16 from
// a whole second one. The buffer's 25th byte holds the terminating null. Each thread has its own
// generator, so no lock is needed.
std::string newId() {
  thread_local std::mt19937_64 gen(std::random_device{}());
  char buf[25];
  std::snprintf(buf, sizeof buf, "%08llx%016llx", static_cast<unsigned long long>(gen() & 0xffffffffu),
                static_cast<unsigned long long>(gen()));
  return buf;
}

base::Error noCollection(std::string_view db, std::string_view coll) {
  return Fail(code::kNamespaceNotFound,
              "Collection '" + std::string(db) + "." + std::string(coll) + "' does not exist.");
}

// The index a command names by `name` or `id` (exactly one of them).
base::Result<storage::SearchIndex*> named(storage::Collection& c, const Args& args) {
  KL_ASSIGN_OR_RETURN(auto name, args.String("name"));
  KL_ASSIGN_OR_RETURN(auto id, args.String("id"));
  // The two flags are equal both when name and id are given and when neither is, so this one test
  // refuses both cases.
  if (name.has_value() == id.has_value()) {
    return Fail(code::kInvalidOptions, "Either 'name' or 'id' must be specified, but not both");
  }
  for (storage::SearchIndex& ix : c.searchIndexes) {
    // The pointer leads into the collection's own vector. It is valid only inside the current
    // engine write and until an entry is added or removed.
    if (name ? ix.name == *name : ix.id == *id) return &ix;
  }
  return Fail(code::kIndexNotFound, "Search index " + (name ? *name : *id) + " not found in " + c.ns());
}

// Validates every requested index and gives it an id before the engine write starts, so a bad
// specification leaves the collection as it was. Unlike an insert, it does not create a missing
// collection but fails.
base::Result<CommandReply> createSearchIndexes(Backend& b, CommandContext&, const CommandRequest& req) {
  KL_ASSIGN_OR_RETURN(Value cmd, DecodeCommand(req));
  Args args(cmd, "createSearchIndexes");
  KL_ASSIGN_OR_RETURN(std::string coll, CheckedCollectionArg(args, req.db));
  KL_ASSIGN_OR_RETURN(const Value* indexes, args.Get("indexes", {Type::kArray}, true));
  std::vector<storage::SearchIndex> wanted;
  for (const Value& spec : indexes->elems) {
    if (!spec.isDoc()) {
      return Fail(code::kTypeMismatch, "BSON field 'createSearchIndexes.indexes' is the wrong type '" +
                                           std::string(storage::TypeAlias(spec.type)) + "', expected type 'object'");
    }
    Args one(spec, "createSearchIndexes.indexes");
    KL_ASSIGN_OR_RETURN(auto name, one.String("name"));
    KL_ASSIGN_OR_RETURN(auto type, one.String("type"));
    KL_ASSIGN_OR_RETURN(const Value* definition, one.Get("definition", {Type::kDocument}, true));
    if (type && *type != "search" && *type != "vectorSearch") {
      return Fail(code::kBadValue, "Invalid search index type '" + *type + "'");
    }
    // An index without a name is called "default", so two unnamed ones in the same request collide
    // and the request is refused.
    wanted.push_back({newId(), name.value_or("default"), type.value_or("search"), *definition});
  }
  KL_ASSIGN_OR_RETURN(Value created, b.engine.Write([&](storage::Writer& w) -> base::Result<Value> {
    storage::Collection* c = w.find(req.db, coll);
    if (c == nullptr) return noCollection(req.db, coll);
    // All or none: a name taken (before or earlier in the request) refuses the whole request.
    for (size_t k = 0; k < wanted.size(); ++k) {
      // Looks for the name among the stored indexes and among the earlier entries of this request.
      // For the names a, b, a the third entry (k = 2) meets the first and fails. All names are
      // checked before the first entry is added, so the write has nothing to undo.
      auto taken = [&](const storage::SearchIndex& ix) { return ix.name == wanted[k].name; };
      if (std::any_of(c->searchIndexes.begin(), c->searchIndexes.end(), taken) ||
          std::any_of(wanted.begin(), wanted.begin() + static_cast<std::ptrdiff_t>(k), taken)) {
        return Fail(kIndexAlreadyExists, "Index " + wanted[k].name + " already exists.");
      }
    }
    Value out = Value::OfType(Type::kArray);
    for (storage::SearchIndex& ix : wanted) {
      // The reply entry has to be built first, as the next line moves the id and name out of `ix`.
      out.elems.push_back(Value::Doc({{"id", Value::String(ix.id)}, {"name", Value::String(ix.name)}}));
      c->searchIndexes.push_back(std::move(ix));
    }
    return out;
  }));
  return Reply(Value::Doc({{"indexesCreated", std::move(created)}}));
}

// Changes an index in place, so its id, name, type and position in the list stay the same.
base::Result<CommandReply> updateSearchIndex(Backend& b, CommandContext&, const CommandRequest& req) {
  KL_ASSIGN_OR_RETURN(Value cmd, DecodeCommand(req));
  Args args(cmd, "updateSearchIndex");
  KL_ASSIGN_OR_RETURN(std::string coll, CheckedCollectionArg(args, req.db));
  KL_ASSIGN_OR_RETURN(const Value* definition, args.Get("definition", {Type::kDocument}, true));
  KL_RETURN_IF_ERROR(b.engine.Write([&](storage::Writer& w) -> base::Status {
    storage::Collection* c = w.find(req.db, coll);
    if (c == nullptr) return noCollection(req.db, coll);
    // The index is looked up inside the write, since the pointer must not outlive it. A missing
    // collection is thus reported before a missing or doubled name and id.
    KL_ASSIGN_OR_RETURN(storage::SearchIndex * ix, named(*c, args));
    ix->definition = *definition;
    return nullptr;
  }));
  // Success is an empty document; the update has nothing to report.
  return Reply(Value::OfType(Type::kDocument));
}

base::Result<CommandReply> dropSearchIndex(Backend& b, CommandContext&, const CommandRequest& req) {
  KL_ASSIGN_OR_RETURN(Value cmd, DecodeCommand(req));
  Args args(cmd, "dropSearchIndex");
  KL_ASSIGN_OR_RETURN(std::string coll, CheckedCollectionArg(args, req.db));
  KL_RETURN_IF_ERROR(b.engine.Write([&](storage::Writer& w) -> base::Status {
    storage::Collection* c = w.find(req.db, coll);
    if (c == nullptr) return Fail(code::kNamespaceNotFound, "ns not found");
    KL_ASSIGN_OR_RETURN(storage::SearchIndex * ix, named(*c, args));
    // The pointer minus the start of the vector's storage is the entry's position, so the third
    // entry gives 2. This holds because `named` returns a pointer into this same vector, which has
    // not changed since. The entries behind it move up, keeping their order.
    c->searchIndexes.erase(c->searchIndexes.begin() + (ix - c->searchIndexes.data()));
    return nullptr;
  }));
  return Reply(Value::OfType(Type::kDocument));
}

}  // namespace

base::Result<std::vector<Value>> ListSearchIndexes(Backend& b, std::string_view db, std::string_view coll,
                                                   const Value& stageArg) {
  if (!stageArg.isDoc()) {
    return Fail(code::kTypeMismatch, "$listSearchIndexes stage expects a document as argument");
  }
  Args args(stageArg, "$listSearchIndexes");
  // Unknown fields are refused by name, so a misspelt filter gives an error instead of listing
  // every index.
  for (const storage::Field& f : stageArg.fields) {
    if (f.name != "name" && f.name != "id") {
      return Fail(40415, "BSON field '$listSearchIndexes." + f.name + "' is an unknown field.");
    }
  }
  KL_ASSIGN_OR_RETURN(auto name, args.String("name"));
  KL_ASSIGN_OR_RETURN(auto id, args.String("id"));
  return b.engine.Read([&](const storage::Catalog& cat) {
    std::vector<Value> out;
    const storage::Collection* c = cat.find(db, coll);
    // A missing collection lists nothing, whereas the commands that change indexes report it as an
    // error.
    if (c == nullptr) return out;
    for (const storage::SearchIndex& ix : c->searchIndexes) {
      // A filter that was not given lets every index pass. Both may be given here, unlike in
      // `named`, and an index must then match both; with neither, all are listed.
      if ((name && ix.name != *name) || (id && ix.id != *id)) continue;
      out.push_back(Value::Doc({{"id", Value::String(ix.id)},
                                {"name", Value::String(ix.name)},
                                {"type", Value::String(ix.type)},
                                {"status", Value::String("READY")},
                                {"queryable", Value::Bool(true)},
                                {"latestDefinition", ix.definition}}));
    }
    return out;
  });
}

// All three commands change the catalog and so ask for write access. ListSearchIndexes is not
// registered here, being a function that the aggregation stage calls.
void RegisterSearchIndexCommands(server::CommandTable& table, const std::shared_ptr<Backend>& backend) {
  table.Register(
      {.name = "createSearchIndexes", .handler = Wrap(backend, createSearchIndexes), .access = server::Access::kWrite});
  table.Register(
      {.name = "updateSearchIndex", .handler = Wrap(backend, updateSearchIndex), .access = server::Access::kWrite});
  table.Register(
      {.name = "dropSearchIndex", .handler = Wrap(backend, dropSearchIndex), .access = server::Access::kWrite});
}

}  // namespace quarnsim::commands
