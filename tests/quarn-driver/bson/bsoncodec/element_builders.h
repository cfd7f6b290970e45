/*
 * Builds BSON bytes for tests from nested calls: doc wraps finished elements into a document, and
 * the other helpers return a single element with its type byte, key and value. sub and arr expect
 * the bytes of a whole document, so a result of doc can be passed straight in. For arr the caller
 * must supply the keys "0", "1" and so on itself.
 */
#pragma once
// Small element and document builders shared by the codec tests: expected bytes are written with the
// appenders, independently of the codecs under test.
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "quarn-driver/bsoncore/bsoncore.h"

namespace quarn::bson::testbuild {

// The elements are borrowed views, so temporaries are fine as arguments: they live until the call
// has copied them.
inline std::vector<uint8_t> doc(std::initializer_list<bsoncore::ByteView> elems) {
  bsoncore::Buffer b;
  bsoncore::BuildDocument(b, elems);
  return b;
}
inline std::vector<uint8_t> i32(std::string_view k, int32_t v) {
  bsoncore::Buffer b;
  bsoncore::AppendInt32Element(b, k, v);
  return b;
}
inline std::vector<uint8_t> i64(std::string_view k, int64_t v) {
  bsoncore::Buffer b;
  bsoncore::AppendInt64Element(b, k, v);
  return b;
}
inline std::vector<uint8_t> str(std::string_view k, std::string_view v) {
  bsoncore::Buffer b;
  bsoncore::AppendStringElement(b, k, v);
  return b;
}
inline std::vector<uint8_t> dbl(std::string_view k, double v) {
  bsoncore::Buffer b;
  bsoncore::AppendDoubleElement(b, k, v);
  return b;
}
inline std::vector<uint8_t> sub(std::string_view k, const std::vector<uint8_t>& d) {
  bsoncore::Buffer b;
  bsoncore::AppendDocumentElement(b, k, d);
  return b;
}
inline std::vector<uint8_t> arr(std::string_view k, const std::vector<uint8_t>& d) {
  bsoncore::Buffer b;
  bsoncore::AppendArrayElement(b, k, d);
  return b;
}

}  // namespace quarn::bson::testbuild
