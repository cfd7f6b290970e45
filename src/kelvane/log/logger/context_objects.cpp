// Context fields made from log objects: the object is rendered once, into the serialized context that
// every line of the derived logger repeats.
#include "kelvane/log/logger/event.h"
#include "kelvane/log/logger/logger.h"

namespace kelvane::logger {

namespace {

// The JSON members that fill writes, each preceded by a comma ("" when it writes none).
template <typename Fill>
std::string renderMembers(const Fill& fill) {
  // An entry that is built but never sent: its buffer holds `{"level":"trace"` and then the members.
  FacilityLogger scratch(nullptr, Level::kTrace);
  Event ev = scratch.WithTimeLast().Trace();
  std::string* buf = ev.Buffer();
  if (buf == nullptr) return {};
  const size_t prefix = buf->size();
  fill(ev);
  return buf->substr(prefix);
}

void appendMembers(std::string* ctx, const std::string& members) {
  if (members.empty()) return;
  // members begins with a comma; the serialized context has none before its first member.
  ctx->append(ctx->empty() ? members.substr(1) : members);
}

}  // namespace

ContextBuilder& ContextBuilder::Object(std::string_view key, const LogObject& obj) {
  appendMembers(&z_.ctx_, renderMembers([&](Event& ev) { ev.Object(key, obj); }));
  return *this;
}

ContextBuilder& ContextBuilder::EmbedObject(const LogObject& obj) {
  appendMembers(&z_.ctx_, renderMembers([&](Event& ev) { ev.EmbedObject(obj); }));
  return *this;
}

}  // namespace kelvane::logger
