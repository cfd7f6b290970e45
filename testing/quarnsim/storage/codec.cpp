#include "testing/quarnsim/storage/codec.h"

#include <cstring>
#include <string>

#include "testing/quarnsim/storage/errors.h"

namespace quarnsim::storage {

namespace {

class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}

  base::Result<Value> document(int depth, bool array) {
    if (depth > kMaxDepth) return invalid("document nested too deeply");
    if (n_ - pos_ < 5) return invalid("document shorter than 5 bytes");
    int32_t len = i32();
    size_t start = pos_ - 4;
    if (len < 5 || static_cast<size_t>(len) > n_ - start) return invalid("document length out of bounds");
    size_t end = start + static_cast<size_t>(len);
    Value out = Value::OfType(array ? Type::kArray : Type::kDocument);
    while (true) {
      if (pos_ >= end) return invalid("document not terminated");
      uint8_t t = p_[pos_++];
      if (t == 0) break;
      if (!IsKnownType(t)) return invalid("unknown element type " + std::to_string(t));
      std::string name;
      KL_RETURN_IF_ERROR(cstring(end, &name));
      KL_ASSIGN_OR_RETURN(Value v, value(static_cast<Type>(t), end, depth));
      if (array) {
        out.elems.push_back(std::move(v));
      } else {
        out.fields.push_back(Field{std::move(name), std::move(v)});
      }
    }
    if (pos_ != end) return invalid("document length does not match its elements");
    return out;
  }

  size_t pos() const { return pos_; }

 private:
  static base::Error invalid(const std::string& why) { return Fail(22, "invalid BSON: " + why); }

  int32_t i32() {
    uint32_t v = 0;
    std::memcpy(&v, p_ + pos_, 4);
    pos_ += 4;
    return static_cast<int32_t>(v);
  }
  uint64_t u64() {
    uint64_t v = 0;
    std::memcpy(&v, p_ + pos_, 8);
    pos_ += 8;
    return v;
  }

  base::Status need(size_t end, size_t k) {
    if (end - pos_ < k) return invalid("value runs past the end of its document");
    return nullptr;
  }

  base::Status cstring(size_t end, std::string* out) {
    const void* z = std::memchr(p_ + pos_, 0, end - pos_);
    if (z == nullptr) return invalid("unterminated name");
    size_t len = static_cast<const uint8_t*>(z) - (p_ + pos_);
    out->assign(reinterpret_cast<const char*>(p_ + pos_), len);
    pos_ += len + 1;
    return nullptr;
  }

  base::Status string(size_t end, std::string* out) {
    KL_RETURN_IF_ERROR(need(end, 4));
    int32_t len = i32();
    if (len < 1 || static_cast<size_t>(len) > end - pos_) return invalid("string length out of bounds");
    if (p_[pos_ + len - 1] != 0) return invalid("string not terminated");
    out->assign(reinterpret_cast<const char*>(p_ + pos_), static_cast<size_t>(len - 1));
    pos_ += static_cast<size_t>(len);
    return nullptr;
  }

  base::Result<Value> sub(size_t end, int depth, bool array) {
    Reader inner(p_ + pos_, end - pos_);
    KL_ASSIGN_OR_RETURN(Value v, inner.document(depth + 1, array));
    pos_ += inner.pos();
    return v;
  }

  base::Result<Value> value(Type t, size_t end, int depth) {
    Value v = Value::OfType(t);
    switch (t) {
      case Type::kDouble:
        KL_RETURN_IF_ERROR(need(end, 8));
        {
          uint64_t bits = u64();
          std::memcpy(&v.d, &bits, 8);
        }
        break;
      case Type::kString:
      case Type::kJavaScript:
      case Type::kSymbol:
        KL_RETURN_IF_ERROR(string(end, &v.s));
        break;
      case Type::kDocument:
      case Type::kArray: {
        KL_ASSIGN_OR_RETURN(v, sub(end, depth, t == Type::kArray));
        break;
      }
      case Type::kBinary: {
        KL_RETURN_IF_ERROR(need(end, 5));
        int32_t len = i32();
        v.subtype = p_[pos_++];
        if (len < 0 || static_cast<size_t>(len) > end - pos_) return invalid("binary length out of bounds");
        if (v.subtype == 0x02) {
          // The old binary subtype repeats the length inside the data.
          if (len < 4) return invalid("old binary subtype too short");
          int32_t inner = i32();
          if (inner != len - 4) return invalid("old binary subtype length mismatch");
          len -= 4;
        }
        v.s.assign(reinterpret_cast<const char*>(p_ + pos_), static_cast<size_t>(len));
        pos_ += static_cast<size_t>(len);
        break;
      }
      case Type::kUndefined:
      case Type::kNull:
      case Type::kMinKey:
      case Type::kMaxKey:
        break;
      case Type::kObjectId:
        KL_RETURN_IF_ERROR(need(end, 12));
        std::memcpy(v.oid.data(), p_ + pos_, 12);
        pos_ += 12;
        break;
      case Type::kBool:
        KL_RETURN_IF_ERROR(need(end, 1));
        if (p_[pos_] > 1) return invalid("boolean byte is neither 0 nor 1");
        v.b = p_[pos_++] == 1;
        break;
      case Type::kDateTime:
      case Type::kInt64:
        KL_RETURN_IF_ERROR(need(end, 8));
        v.i = static_cast<int64_t>(u64());
        break;
      case Type::kTimestamp:
        KL_RETURN_IF_ERROR(need(end, 8));
        {
          uint64_t raw = u64();
          // Stored as increment (low word) then seconds (high word); kept as seconds << 32 | increment.
          v.ts = raw;
        }
        break;
      case Type::kRegex:
        KL_RETURN_IF_ERROR(cstring(end, &v.s));
        KL_RETURN_IF_ERROR(cstring(end, &v.s2));
        break;
      case Type::kDBPointer:
        KL_RETURN_IF_ERROR(string(end, &v.s));
        KL_RETURN_IF_ERROR(need(end, 12));
        std::memcpy(v.oid.data(), p_ + pos_, 12);
        pos_ += 12;
        break;
      case Type::kCodeWithScope: {
        KL_RETURN_IF_ERROR(need(end, 4));
        size_t start = pos_;
        int32_t total = i32();
        if (total < 14 || static_cast<size_t>(total) > end - start) return invalid("code with scope length");
        size_t cwsEnd = start + static_cast<size_t>(total);
        KL_RETURN_IF_ERROR(string(cwsEnd, &v.s));
        KL_ASSIGN_OR_RETURN(Value scope, sub(cwsEnd, depth, false));
        v.fields = std::move(scope.fields);
        if (pos_ != cwsEnd) return invalid("code with scope length does not match");
        break;
      }
      case Type::kInt32:
        KL_RETURN_IF_ERROR(need(end, 4));
        v.i = i32();
        break;
      case Type::kDecimal128:
        KL_RETURN_IF_ERROR(need(end, 16));
        v.dec[0] = u64();
        v.dec[1] = u64();
        break;
    }
    return v;
  }

  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
};

void putI32(std::vector<uint8_t>& out, int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(u >> (8 * k)));
}
void putU64(std::vector<uint8_t>& out, uint64_t u) {
  for (int k = 0; k < 8; ++k) out.push_back(static_cast<uint8_t>(u >> (8 * k)));
}
void patchI32(std::vector<uint8_t>& out, size_t at, int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  for (int k = 0; k < 4; ++k) out[at + k] = static_cast<uint8_t>(u >> (8 * k));
}
void putCString(std::vector<uint8_t>& out, std::string_view s) {
  out.insert(out.end(), s.begin(), s.end());
  out.push_back(0);
}
void putString(std::vector<uint8_t>& out, std::string_view s) {
  putI32(out, static_cast<int32_t>(s.size() + 1));
  putCString(out, s);
}

void encodeValue(const Value& v, std::vector<uint8_t>& out);

void encodeBody(const Value& v, std::vector<uint8_t>& out) {
  size_t at = out.size();
  putI32(out, 0);
  if (v.type == Type::kArray) {
    for (size_t k = 0; k < v.elems.size(); ++k) {
      out.push_back(static_cast<uint8_t>(v.elems[k].type));
      putCString(out, std::to_string(k));
      encodeValue(v.elems[k], out);
    }
  } else {
    for (const Field& f : v.fields) {
      out.push_back(static_cast<uint8_t>(f.value.type));
      putCString(out, f.name);
      encodeValue(f.value, out);
    }
  }
  out.push_back(0);
  patchI32(out, at, static_cast<int32_t>(out.size() - at));
}

void encodeValue(const Value& v, std::vector<uint8_t>& out) {
  switch (v.type) {
    case Type::kDouble: {
      uint64_t bits = 0;
      std::memcpy(&bits, &v.d, 8);
      putU64(out, bits);
      break;
    }
    case Type::kString:
    case Type::kJavaScript:
    case Type::kSymbol:
      putString(out, v.s);
      break;
    case Type::kDocument:
    case Type::kArray:
      encodeBody(v, out);
      break;
    case Type::kBinary:
      if (v.subtype == 0x02) {
        putI32(out, static_cast<int32_t>(v.s.size() + 4));
        out.push_back(v.subtype);
        putI32(out, static_cast<int32_t>(v.s.size()));
      } else {
        putI32(out, static_cast<int32_t>(v.s.size()));
        out.push_back(v.subtype);
      }
      out.insert(out.end(), v.s.begin(), v.s.end());
      break;
    case Type::kUndefined:
    case Type::kNull:
    case Type::kMinKey:
    case Type::kMaxKey:
      break;
    case Type::kObjectId:
      out.insert(out.end(), v.oid.begin(), v.oid.end());
      break;
    case Type::kBool:
      out.push_back(v.b ? 1 : 0);
      break;
    case Type::kDateTime:
    case Type::kInt64:
      putU64(out, static_cast<uint64_t>(v.i));
      break;
    case Type::kTimestamp:
      putU64(out, v.ts);
      break;
    case Type::kRegex:
      putCString(out, v.s);
      putCString(out, v.s2);
      break;
    case Type::kDBPointer:
      putString(out, v.s);
      out.insert(out.end(), v.oid.begin(), v.oid.end());
      break;
    case Type::kCodeWithScope: {
      size_t at = out.size();
      putI32(out, 0);
      putString(out, v.s);
      encodeBody(Value::Doc(v.fields), out);
      patchI32(out, at, static_cast<int32_t>(out.size() - at));
      break;
    }
    case Type::kInt32:
      putI32(out, static_cast<int32_t>(v.i));
      break;
    case Type::kDecimal128:
      putU64(out, v.dec[0]);
      putU64(out, v.dec[1]);
      break;
  }
}

size_t valueSize(const Value& v);

size_t bodySize(const Value& v) {
  size_t n = 5;
  if (v.type == Type::kArray) {
    for (size_t k = 0; k < v.elems.size(); ++k) n += 1 + std::to_string(k).size() + 1 + valueSize(v.elems[k]);
  } else {
    for (const Field& f : v.fields) n += 1 + f.name.size() + 1 + valueSize(f.value);
  }
  return n;
}

size_t valueSize(const Value& v) {
  switch (v.type) {
    case Type::kDouble:
    case Type::kDateTime:
    case Type::kInt64:
    case Type::kTimestamp:
      return 8;
    case Type::kString:
    case Type::kJavaScript:
    case Type::kSymbol:
      return 4 + v.s.size() + 1;
    case Type::kDocument:
    case Type::kArray:
      return bodySize(v);
    case Type::kBinary:
      return 5 + v.s.size() + (v.subtype == 0x02 ? 4 : 0);
    case Type::kUndefined:
    case Type::kNull:
    case Type::kMinKey:
    case Type::kMaxKey:
      return 0;
    case Type::kObjectId:
      return 12;
    case Type::kBool:
      return 1;
    case Type::kRegex:
      return v.s.size() + 1 + v.s2.size() + 1;
    case Type::kDBPointer:
      return 4 + v.s.size() + 1 + 12;
    case Type::kCodeWithScope:
      return 4 + 4 + v.s.size() + 1 + bodySize(Value::Doc(v.fields));
    case Type::kInt32:
      return 4;
    case Type::kDecimal128:
      return 16;
  }
  return 0;
}

}  // namespace

base::Result<Value> DecodeDocument(std::span<const uint8_t> bytes) {
  Reader r(bytes.data(), bytes.size());
  KL_ASSIGN_OR_RETURN(Value v, r.document(0, false));
  if (r.pos() != bytes.size()) return Fail(22, "invalid BSON: bytes after the end of the document");
  return v;
}

void EncodeDocument(const Value& doc, std::vector<uint8_t>& out) { encodeBody(doc, out); }

std::vector<uint8_t> EncodeDocument(const Value& doc) {
  std::vector<uint8_t> out;
  out.reserve(EncodedSize(doc));
  encodeBody(doc, out);
  return out;
}

size_t EncodedSize(const Value& doc) { return bodySize(doc); }

}  // namespace quarnsim::storage
