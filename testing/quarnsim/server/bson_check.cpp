#include "testing/quarnsim/server/bson_check.h"

#include <charconv>
#include <cstring>
#include <string>

namespace quarnsim::server {

namespace {

class Checker {
 public:
  explicit Checker(int maxDepth) : maxDepth_(maxDepth) {}

  // The document at the start of `b`, which must end exactly where its length says. `*size` gets that length.
  base::Status document(base::ByteView b, bool array, int depth, size_t* size) {
    if (depth > maxDepth_) return base::NewError("document nesting is too deep");
    if (b.size() < 5) return base::NewError("document too short");
    const int32_t len = base::LoadLE<int32_t>(b.data());
    if (len < 5 || static_cast<size_t>(len) > b.size()) return base::NewError("document length out of range");
    *size = static_cast<size_t>(len);
    base::ByteView body = b.subspan(4, *size - 5);
    if (b[*size - 1] != 0) return base::NewError("document not terminated by a zero byte");
    size_t index = 0;
    while (!body.empty()) {
      const uint8_t type = body[0];
      body = body.subspan(1);
      const void* z = std::memchr(body.data(), 0, body.size());
      if (z == nullptr) return base::NewError("element key not terminated");
      const size_t keyLen = static_cast<size_t>(static_cast<const uint8_t*>(z) - body.data());
      if (array) {
        // Keys "0", "1", ... in order: an array read by position must not depend on what its keys say. The
        // expected key is written on the stack: every array element of every inserted document passes here.
        char want[24];
        const auto written = std::to_chars(want, want + sizeof want, index);
        if (base::TextOf(body.first(keyLen)) != std::string_view(want, static_cast<size_t>(written.ptr - want))) {
          return base::NewError("array keys out of order");
        }
      }
      ++index;
      body = body.subspan(keyLen + 1);
      size_t used = 0;
      KL_RETURN_IF_ERROR(value(type, body, depth, &used));
      body = body.subspan(used);
    }
    return nullptr;
  }

 private:
  // A string value: int32 length (at least 1) and that many bytes, the last of them zero.
  static base::Status string(base::ByteView b, size_t* size) {
    if (b.size() < 4) return base::NewError("string length missing");
    const int32_t len = base::LoadLE<int32_t>(b.data());
    if (len < 1 || static_cast<size_t>(len) > b.size() - 4) return base::NewError("string length out of range");
    *size = 4 + static_cast<size_t>(len);
    if (b[*size - 1] != 0) return base::NewError("string not terminated by a zero byte");
    return nullptr;
  }

  static base::Status cstring(base::ByteView b, size_t* size) {
    const void* z = std::memchr(b.data(), 0, b.size());
    if (z == nullptr) return base::NewError("text not terminated");
    *size = static_cast<size_t>(static_cast<const uint8_t*>(z) - b.data()) + 1;
    return nullptr;
  }

  static base::Status fixed(base::ByteView b, size_t n, size_t* size) {
    if (b.size() < n) return base::NewError("value cut short");
    *size = n;
    return nullptr;
  }

  base::Status value(uint8_t type, base::ByteView b, int depth, size_t* size) {
    switch (type) {
      case 0x01:  // double
      case 0x09:  // UTC datetime
      case 0x11:  // timestamp
      case 0x12:  // int64
        return fixed(b, 8, size);
      case 0x02:  // string
      case 0x0D:  // JavaScript
      case 0x0E:  // symbol
        return string(b, size);
      case 0x03:
      case 0x04:
        return document(b, type == 0x04, depth + 1, size);
      case 0x05: {  // binary: int32 length, subtype, bytes
        if (b.size() < 5) return base::NewError("binary cut short");
        const int32_t len = base::LoadLE<int32_t>(b.data());
        if (len < 0 || static_cast<size_t>(len) > b.size() - 5) return base::NewError("binary length out of range");
        *size = 5 + static_cast<size_t>(len);
        return nullptr;
      }
      case 0x06:  // undefined
      case 0x0A:  // null
      case 0x7F:  // max key
      case 0xFF:  // min key
        *size = 0;
        return nullptr;
      case 0x07:
        return fixed(b, 12, size);
      case 0x08:
        if (b.empty()) return base::NewError("boolean cut short");
        if (b[0] > 1) return base::NewError("boolean byte is neither 0 nor 1");
        *size = 1;
        return nullptr;
      case 0x0B: {  // regular expression: pattern and options
        size_t pattern = 0, options = 0;
        KL_RETURN_IF_ERROR(cstring(b, &pattern));
        KL_RETURN_IF_ERROR(cstring(b.subspan(pattern), &options));
        *size = pattern + options;
        return nullptr;
      }
      case 0x0C: {  // DB pointer: namespace string and ObjectId
        size_t ns = 0;
        KL_RETURN_IF_ERROR(string(b, &ns));
        if (b.size() - ns < 12) return base::NewError("DB pointer cut short");
        *size = ns + 12;
        return nullptr;
      }
      case 0x0F: {  // code with scope: int32 total, string, document; the total must add up
        if (b.size() < 4) return base::NewError("code with scope cut short");
        const int32_t total = base::LoadLE<int32_t>(b.data());
        if (total < 14 || static_cast<size_t>(total) > b.size()) {
          return base::NewError("code with scope length out of range");
        }
        base::ByteView whole = b.first(static_cast<size_t>(total));
        size_t code = 0, scope = 0;
        KL_RETURN_IF_ERROR(string(whole.subspan(4), &code));
        KL_RETURN_IF_ERROR(document(whole.subspan(4 + code), false, depth + 1, &scope));
        if (4 + code + scope != whole.size()) return base::NewError("code with scope length does not add up");
        *size = whole.size();
        return nullptr;
      }
      case 0x10:
        return fixed(b, 4, size);
      case 0x13:
        return fixed(b, 16, size);
      default:
        return base::NewError("unknown element type " + std::to_string(type));
    }
  }

  const int maxDepth_;
};

}  // namespace

base::Status CheckBSON(base::ByteView doc, int maxDepth) {
  size_t size = 0;
  KL_RETURN_IF_ERROR(Checker(maxDepth).document(doc, false, 0, &size));
  if (size != doc.size()) return base::NewError("document length does not match its bytes");
  return nullptr;
}

}  // namespace quarnsim::server
