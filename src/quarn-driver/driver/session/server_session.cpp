/*
 * Creates server sessions and pools them for reuse. GetSession takes from the front of the list
 * and ReturnSession puts back there, so the longest-returned sessions gather at the back, where
 * they are trimmed. Both judge expiry by the last topology description taken from the channel, and
 * the checked-out count follows each loan and return.
 */
#include "quarn-driver/driver/session/server_session.h"

#include "quarn-driver/bson/bsontype/bsontype.h"
#include "quarn-driver/internal/uuid/uuid.h"

namespace quarn::driver::session {

bool Server::expired(const topologyDescription& topo, base::TimePoint now) const {
  if (topo.kind == description::TopologyKind::LoadBalanced) return false;
  if (!topo.timeoutMinutes || *topo.timeoutMinutes <= 0) return true;
  std::chrono::duration<double, std::ratio<60>> idle = now - LastUsed;
  // With a timeout of 30 a session idle for 29.5 minutes is expired and one idle for exactly 29 is
  // not.
  return idle.count() > static_cast<double>(*topo.timeoutMinutes - 1);
}

base::Result<std::shared_ptr<Server>> newServerSession(base::TimePoint now) {
  KL_ASSIGN_OR_RETURN(internal::uuid::UUID id, internal::uuid::New());
  bsoncore::Buffer doc;
  int32_t idx = bsoncore::AppendDocumentStart(doc);
  bsoncore::AppendBinaryElement(doc, "id", bson::bsontype::BinaryUUID, bsoncore::ByteView(id.bytes));
  KL_RETURN_IF_ERROR(bsoncore::AppendDocumentEnd(doc, idx));
  auto s = std::make_shared<Server>();
  s->SessionID = bsoncore::OwnedDocument::Adopt(std::move(doc));
  s->LastUsed = now;
  return s;
}

Pool::Pool(std::shared_ptr<base::Chan<description::Topology>> descChan, base::Clock& clock)
    : descChan_(std::move(descChan)), clock_(clock) {}

void Pool::updateTimeout() {
  if (!descChan_) return;
  // Takes at most one description per call; with none waiting, the previous kind and timeout stay
  // in force.
  std::optional<description::Topology> d = descChan_->TryRecv();
  if (!d) return;
  latestTopology_.kind = d->Kind;
  latestTopology_.timeoutMinutes = d->SessionTimeoutMinutesPtr;
}

base::Result<std::shared_ptr<Server>> Pool::createServerSession() {
  KL_ASSIGN_OR_RETURN(std::shared_ptr<Server> s, newServerSession(clock_.Now()));
  checkedOut_.fetch_add(1);
  return s;
}

base::Result<std::shared_ptr<Server>> Pool::GetSession() {
  base::MutexLock l(mutex_);
  if (!list_.empty()) {
    updateTimeout();
    base::TimePoint now = clock_.Now();
    while (!list_.empty()) {
      std::shared_ptr<Server> head = std::move(list_.front());
      list_.pop_front();
      // An expired session is dropped here without touching the count, since it was not on loan.
      if (head->expired(latestTopology_, now)) continue;
      checkedOut_.fetch_add(1);
      return head;
    }
  }
  return createServerSession();
}

void Pool::ReturnSession(std::shared_ptr<Server> s) {
  if (!s) return;
  base::MutexLock l(mutex_);
  // The loan ends even when the session is then discarded as expired or dirty.
  checkedOut_.fetch_sub(1);
  updateTimeout();
  base::TimePoint now = clock_.Now();
  while (!list_.empty() && list_.back()->expired(latestTopology_, now)) list_.pop_back();
  if (s->expired(latestTopology_, now) || s->Dirty) return;
  list_.push_front(std::move(s));
}

std::vector<bsoncore::OwnedDocument> Pool::IDSlice() const {
  base::MutexLock l(mutex_);
  std::vector<bsoncore::OwnedDocument> ids;
  ids.reserve(list_.size());
  for (const auto& s : list_) ids.push_back(s->SessionID);
  return ids;
}

std::string Pool::String() const {
  base::MutexLock l(mutex_);
  std::string out;
  for (const auto& s : list_) out += s->SessionID.View().String() + "\n";
  return out;
}

}  // namespace quarn::driver::session
