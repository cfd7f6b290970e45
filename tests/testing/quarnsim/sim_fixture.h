#pragma once
// Starts a quarnsim server for one test and reads reply fields.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testing/quarnsim/quarnsim.h"
#include "testing/quarnsim/rawclient/raw_client.h"

namespace quarnsim::testing {

inline std::unique_ptr<Server> StartSim(StartOptions opts = {}) {
  auto s = Server::Start(std::move(opts));
  if (!s.ok()) {
    ADD_FAILURE() << "quarnsim did not start: " << s.error().Message();
    return nullptr;
  }
  return std::move(*s);
}

inline bsoncore::Value Field(const Reply& r, std::string_view key) { return r.document().Lookup(key); }
inline int32_t Code(const Reply& r) { return Field(r, "code").Int32(); }
inline double Ok(const Reply& r) { return Field(r, "ok").Double(); }
inline std::string Str(const Reply& r, std::string_view key) {
  return Field(r, key).StringValueOK().value_or("<missing>");
}

// A timestamp's value bytes (increment, then seconds, each little-endian) for Doc::Raw.
inline base::Buffer TimestampBytes(std::pair<uint32_t, uint32_t> ts) {
  base::Buffer b(8);
  for (int k = 0; k < 4; ++k) {
    b[static_cast<size_t>(k)] = static_cast<uint8_t>(ts.second >> (8 * k));
    b[static_cast<size_t>(4 + k)] = static_cast<uint8_t>(ts.first >> (8 * k));
  }
  return b;
}

}  // namespace quarnsim::testing
