#pragma once
// Commands written in the server's text form, sent over a raw loopback client, replies decoded to values: the
// request → reply tables of the tests read as the server's own shell would print them.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>

#include "testing/quarnsim/rawclient/raw_client.h"
#include "testing/quarnsim/storage/codec.h"
#include "text_value.h"

namespace quarnsim::testing {

inline base::Buffer TextBytes(std::string_view text) { return storage::EncodeDocument(V(text)); }

// The decoded reply to `text` run on db; a missing or undecodable reply fails the test (and gives null).
inline storage::Value RunText(RawClient& c, std::string_view db, std::string_view text) {
  auto r = c.Command(db, TextBytes(text));
  if (!r) {
    ADD_FAILURE() << "no reply to " << text;
    return storage::Value();
  }
  auto v = storage::DecodeDocument(r->doc.bytes());
  if (!v.ok()) ADD_FAILURE() << "reply does not decode: " << v.error().Message();
  return v.ok() ? *v : storage::Value();
}

// The decoded reply to a command built as a value.
inline storage::Value RunValue(RawClient& c, std::string_view db, const storage::Value& cmd) {
  auto r = c.Command(db, storage::EncodeDocument(cmd));
  if (!r) {
    ADD_FAILURE() << "no reply to " << storage::Render(cmd);
    return storage::Value();
  }
  auto v = storage::DecodeDocument(r->doc.bytes());
  if (!v.ok()) ADD_FAILURE() << "reply does not decode: " << v.error().Message();
  return v.ok() ? *v : storage::Value();
}

// `text` with every "{NAME}" replaced by its value, so that a table can name UUIDs learnt at run time.
inline std::string Fill(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values) {
    std::string key = "{" + name + "}";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

// The collection's UUID as the text form writes it (UUID("<32 hex>")), read from listCollections.
inline std::string UuidOf(RawClient& c, std::string_view db, std::string_view coll) {
  storage::Value r = RunText(c, db, "{listCollections: 1, filter: {name: '" + std::string(coll) + "'}}");
  const storage::Value* batch = r.get("cursor") ? r.get("cursor")->get("firstBatch") : nullptr;
  if (batch == nullptr || batch->elems.size() != 1) {
    ADD_FAILURE() << "no collection " << db << "." << coll;
    return "UUID('00000000000000000000000000000000')";
  }
  const storage::Value* u = batch->elems[0].get("info")->get("uuid");
  static const char* kHex = "0123456789abcdef";
  std::string hex;
  for (unsigned char ch : u->s) {
    hex += kHex[ch >> 4];
    hex += kHex[ch & 15];
  }
  return "UUID('" + hex + "')";
}

}  // namespace quarnsim::testing
