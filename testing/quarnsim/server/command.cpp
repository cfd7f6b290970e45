/*
 * Builds command replies and keeps the table that maps names to handlers. A spec is stored once
 * and shared: specs_ holds one entry per command, byName_ one per name or alias. Register adds to
 * both, Override first removes whatever is in the way, and Find reads the map.
 */
#include "testing/quarnsim/server/command.h"

#include <algorithm>

#include "base/programming_error.h"

namespace quarnsim::server {

CommandReply CommandReply::Success(base::Buffer fields) {
  CommandReply r;
  r.fields_ = std::move(fields);
  return r;
}

CommandReply CommandReply::Failure(CommandError error) {
  CommandReply r;
  if (error.codeName.empty()) error.codeName = CodeName(error.code);
  r.error_ = std::move(error);
  return r;
}

CommandReply CommandReply::Failure(int32_t code, std::string errmsg) {
  CommandError e;
  e.code = code;
  e.errmsg = std::move(errmsg);
  return Failure(std::move(e));
}

void CommandTable::Register(CommandSpec spec) {
  if (spec.name.empty() || !spec.handler) {
    throw base::ProgrammingError("command registered without a name or a handler");
  }
  auto shared = std::make_shared<const CommandSpec>(std::move(spec));
  std::vector<std::string> keys = shared->aliases;
  keys.push_back(shared->name);
  // Every key is checked before the first is inserted, so a clash on one alias throws with the
  // table unchanged.
  for (const std::string& k : keys) {
    if (byName_.count(k) != 0) throw base::ProgrammingError("command registered twice: " + k);
  }
  for (const std::string& k : keys) byName_.emplace(k, shared);
  specs_.push_back(std::move(shared));
}

void CommandTable::Override(CommandSpec spec) {
  std::vector<std::string> keys = spec.aliases;
  keys.push_back(spec.name);
  for (const std::string& k : keys) {
    auto it = byName_.find(k);
    if (it == byName_.end()) continue;
    std::shared_ptr<const CommandSpec> old = it->second;
    // The displaced command goes with all its names, not just the contested one: overriding "b"
    // where command "a" has alias "b" leaves "a" unanswered too, unless the new spec claims it.
    for (auto n = byName_.begin(); n != byName_.end();) n = n->second == old ? byName_.erase(n) : std::next(n);
    std::erase(specs_, old);
  }
  Register(std::move(spec));
}

const CommandSpec* CommandTable::Find(std::string_view name) const {
  auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : it->second.get();
}

std::vector<std::string> CommandTable::Names() const {
  std::vector<std::string> out;
  out.reserve(specs_.size());
  for (const auto& s : specs_) out.push_back(s->name);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quarnsim::server
