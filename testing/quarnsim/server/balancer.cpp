/*
 * Plays back a list of balancer statuses to clients, one step per command. Replacing the list and
 * taking from it go through the same mutex, so a request sees either the old script or the new
 * one.
 */
#include "testing/quarnsim/server/balancer.h"

#include <utility>

#include "quarn-driver/bsoncore/bsoncore.h"

namespace quarnsim::server {

namespace bsoncore = quarn::bsoncore;

void Balancer::Script(std::vector<Status> statuses) {
  base::MutexLock lk(mu_);
  script_ = std::move(statuses);
  // The old index could lie past the end of a shorter list.
  next_ = 0;
}

Balancer::Status Balancer::Next() {
  base::MutexLock lk(mu_);
  if (script_.empty()) return Status{};
  Status s = script_[next_];
  // The index stops at the last entry: a script of A, B answers A, B, B and so on.
  if (next_ + 1 < script_.size()) ++next_;
  return s;
}

// The handler captures the shared_ptr by value, which keeps the balancer alive as long as the
// handler.
void RegisterBalancerCommands(CommandTable& table, std::shared_ptr<Balancer> balancer) {
  table.Register({.name = "balancerStatus",
                  .handler =
                      [balancer](CommandContext&, const CommandRequest&) {
                        Balancer::Status s = balancer->Next();
                        base::Buffer d;
                        int32_t start = bsoncore::AppendDocumentStart(d);
                        bsoncore::AppendStringElement(d, "mode", s.mode);
                        bsoncore::AppendBooleanElement(d, "inBalancerRound", s.inBalancerRound);
                        bsoncore::AppendInt64Element(d, "numBalancerRounds", s.numBalancerRounds);
                        bsoncore::CloseDocument(d, start);
                        return CommandReply::Success(std::move(d));
                      },
                  .adminOnly = true});
}

}  // namespace quarnsim::server
