#pragma once
// Write concern: how much acknowledgement a write asks of the server. A plain value, shared read-only once
// built; thread-safe to read. Functions taking a pointer treat null as a missing write concern.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "quarn-driver/bsoncore/bsoncore.h"

namespace quarn::writeconcern {

struct WriteConcern {
  // Nothing, a number, or a text such as "majority".
  std::variant<std::monostate, int64_t, std::string> W;
  std::optional<bool> Journal;
  std::chrono::nanoseconds WTimeout{0};  // 0: none

  const std::variant<std::monostate, int64_t, std::string>& GetW() const { return W; }
  // False when unset.
  bool GetJ() const { return Journal.value_or(false); }
  std::chrono::nanoseconds GetWTimeout() const { return WTimeout; }
};

// Changes one field of a write concern.
using Option = std::function<void(WriteConcern&)>;
Option WMajority();
Option WTimeout(std::chrono::nanoseconds d);

std::shared_ptr<const WriteConcern> W1();

const base::Error& ErrEmptyWriteConcern();
const base::Error& ErrInconsistent();
const base::Error& ErrNegativeW();
const base::Error& ErrNegativeWTimeout();

bool Acknowledged(const WriteConcern* wc);
bool IsValid(const WriteConcern* wc);
// A copy (an empty write concern for a missing one) with the options applied in order.
std::shared_ptr<const WriteConcern> WithOptions(const WriteConcern* wc, const std::vector<Option>& opts);
// The embedded document {w, j, wtimeout}; see the checks in writeconcern.cpp.
base::Result<std::pair<bsoncore::Type, bsoncore::Buffer>> MarshalBSONValue(const WriteConcern* wc);

}  // namespace quarn::writeconcern
