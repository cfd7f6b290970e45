#pragma once
// Change events as one line each, for tables of expected events: "<operationType> <db>.<coll>", then the
// inserted _id, the built index's name, or a rename's " -> <db>.<coll>" (and " dropTarget" when it dropped one).
// A rename's temporary collection, "tmp<5 letters or digits>.renameCollection", reads "<tmp>".
#include <string>
#include <vector>

#include "text_value.h"

namespace quarnsim::testing {

inline bool IsRenameTemporary(const std::string& coll) {
  const std::string suffix = ".renameCollection";
  return coll.size() == 3 + 5 + suffix.size() && coll.starts_with("tmp") && coll.ends_with(suffix);
}

inline std::string EventNamespace(const storage::Value& ns) {
  const storage::Value* db = ns.get("db");
  const storage::Value* coll = ns.get("coll");
  std::string out = db != nullptr ? db->s : "<no db>";
  if (coll != nullptr) out += "." + (IsRenameTemporary(coll->s) ? std::string("<tmp>") : coll->s);
  return out;
}

inline std::string EventLine(const storage::Value& ev) {
  const std::string op = ev.get("operationType") != nullptr ? ev.get("operationType")->s : "<no type>";
  std::string line = op + " " + (ev.get("ns") != nullptr ? EventNamespace(*ev.get("ns")) : "<no ns>");
  if (op == "insert") line += " " + RenderAt(ev, "documentKey._id");
  if (op == "createIndexes") line += " " + RenderAt(ev, "operationDescription.indexes.0.name");
  if (op == "rename" && ev.get("to") != nullptr) {
    line += " -> " + EventNamespace(*ev.get("to"));
    if (RenderAt(ev, "operationDescription.dropTarget") != "<missing>") line += " dropTarget";
  }
  return line;
}

inline std::vector<std::string> EventLines(const std::vector<storage::Value>& events) {
  std::vector<std::string> out;
  for (const storage::Value& ev : events) out.push_back(EventLine(ev));
  return out;
}

}  // namespace quarnsim::testing
