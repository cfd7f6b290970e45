#pragma once
// What the verifier suites share: a logger that keeps its lines, a fake clock with a root context over it,
// and builders of small BSON documents.
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "kelvane/runtime/opcontext_fixture.h"
#include "quarn-driver/bson/marshal.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarn-driver/bsoncore/bsoncore.h"

namespace verifier::testing {

// A logger that keeps its lines (at trace level), a fake clock and a root context over it.
struct LogFixture : kelvane::testing::OpContextFixture {
  size_t Count(const std::string& msg) const { return LinesWithMessage(msg).size(); }
  // Blocks until a line with the message (plain text, nothing to escape) has been written.
  void WaitForMessage(const std::string& msg) const {
    const std::string needle = "\"message\":\"" + msg + "\"";
    while (writer->Text().find(needle) == std::string::npos) std::this_thread::yield();
  }
};
using ClockFixture = LogFixture;

// The BSON bytes of an ordered document.
inline std::vector<uint8_t> Bytes(const quarn::bson::primitive::D& d) { return quarn::bson::Marshal(d).value(); }

inline quarn::bsoncore::Document DocOf(const std::vector<uint8_t>& b) {
  return quarn::bsoncore::Document(base::ByteView(b.data(), b.size()));
}

}  // namespace verifier::testing
