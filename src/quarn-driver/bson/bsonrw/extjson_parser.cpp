#include "quarn-driver/bson/bsonrw/extjson_parser.h"

#include <array>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "quarn-driver/bson/bsonrw/mode.h"

namespace quarn::bson::bsonrw {

namespace {

using bsontype::Type;

constexpr uint16_t bit(jsonTokenType t) { return static_cast<uint16_t>(1u << t); }

constexpr uint16_t kValueTokens = bit(jttBeginObject) | bit(jttBeginArray) | bit(jttInt32) | bit(jttInt64) |
                                  bit(jttDouble) | bit(jttString) | bit(jttBool) | bit(jttNull);
constexpr uint16_t kAfterValue = bit(jttEndObject) | bit(jttEndArray) | bit(jttComma) | bit(jttEOF);

// For each state, the token types that may follow it.
constexpr std::array<uint16_t, 11> jpsValidTransitionTokens = {
    /* jpsStartState */ kValueTokens | bit(jttEOF),
    /* jpsSawBeginObject */ bit(jttEndObject) | bit(jttString),
    /* jpsSawEndObject */ kAfterValue,
    /* jpsSawBeginArray */ kValueTokens | bit(jttEndArray),
    /* jpsSawEndArray */ kAfterValue,
    /* jpsSawColon */ kValueTokens,
    /* jpsSawComma */ kValueTokens,
    /* jpsSawKey */ bit(jttColon),
    /* jpsSawValue */ kAfterValue,
    /* jpsDoneState */ 0,
    /* jpsInvalidState */ 0,
};

// The BSON type that an object's first key stands for; EmbeddedDocument for every key that is no wrapper.
Type wrapperKeyBSONType(std::string_view key) {
  if (key.size() < 4 || key[0] != '$') return Type::EmbeddedDocument;
  // The length and the letter after "$" leave at most one candidate, so one comparison decides.
  const auto is = [key](std::string_view name) { return std::memcmp(key.data(), name.data(), name.size()) == 0; };
  const char c = key[1];
  Type t = Type::EmbeddedDocument;
  switch (key.size()) {
    case 4:
      if (is("$oid")) t = Type::ObjectID;
      break;
    case 5:
      if (c == 'c' ? is("$code") : is("$date")) t = c == 'c' ? Type::JavaScript : Type::DateTime;
      break;
    case 6:
      if (is("$scope")) t = Type::CodeWithScope;
      break;
    case 7:
      switch (c) {
        case 'b':
          if (is("$binary")) t = Type::Binary;
          break;
        case 's':
          if (is("$symbol")) t = Type::Symbol;
          break;
        case 'm':
          if (is("$maxKey")) t = Type::MaxKey;
          if (is("$minKey")) t = Type::MinKey;
          break;
        default:
          break;
      }
      break;
    case 10:
      switch (c) {
        case 't':
          if (is("$timestamp")) t = Type::Timestamp;
          break;
        case 'u':
          if (is("$undefined")) t = Type::Undefined;
          break;
        case 'd':
          if (is("$dbPointer")) t = Type::DBPointer;
          break;
        case 'n':
          if (is("$numberInt")) t = Type::Int32;
          break;
        default:
          break;
      }
      break;
    case 11:
      if (is("$numberLong")) t = Type::Int64;
      break;
    case 13:
      if (is("$numberDouble")) t = Type::Double;
      break;
    case 14:
      if (is("$numberDecimal")) t = Type::Decimal128;
      break;
    case 18:
      if (is("$regularExpression")) t = Type::Regex;
      break;
    default:
      break;
  }
  return t;
}

[[gnu::cold, gnu::noinline]] base::Error nestingTooDeep(int depth, int64_t p) {
  return base::NewError("invalid JSON input; nesting too deep (" + std::to_string(depth) + " levels) at position " +
                        std::to_string(p));
}

base::Error invalidRequest(std::string_view what) {
  return base::NewError("invalid request to read " + std::string(what));
}

extJSONValue stringValue(std::string s) {
  extJSONValue v;
  v.t = Type::String;
  v.s = std::move(s);
  return v;
}

extJSONValue objectValue(extJSONObject obj) {
  extJSONValue v;
  v.t = Type::EmbeddedDocument;
  v.obj = std::make_shared<const extJSONObject>(std::move(obj));
  return v;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

extJSONParser::extJSONParser(base::Reader* r, bool canonical) : js_(r), modes_{jpmInvalidMode}, canonical_(canonical) {}

jsonParseMode extJSONParser::popMode() {
  if (noOpenContainer()) return jpmInvalidMode;
  jsonParseMode m = modes_.back();
  modes_.pop_back();
  return m;
}

inline void extJSONParser::advanceExpecting(char c, jsonParseState next) {
  // Only called where the grammar allows c (a colon after a key, a comma after a value inside an object), so
  // the checks of advanceState have nothing to refuse.
  if (s_ != jpsDoneState && s_ != jpsInvalidState && js_.skipIf(c, tok_)) {
    s_ = next;
    return;
  }
  advanceState();
}

inline bool extJSONParser::advanceToKey() {
  // A string after "{" or after a comma inside an object is always a key.
  if ((s_ == jpsSawBeginObject || s_ == jpsSawComma) && peekMode() == jpmObjectMode) {
    base::Error err;
    settle();  // an escaped or cut key is scanned into the buffer a held string may view
    if (js_.nextStringIf(tok_, err)) {
      if (err) {
        fail(std::move(err));
        return false;
      }
      s_ = jpsSawKey;
      return true;
    }
  }
  advanceState();
  return false;
}

inline void extJSONParser::advanceAfterColon() {
  if (s_ == jpsSawColon && js_.nextScalarIf(tok_)) {
    holdScalar(tok_);
    return;
  }
  advanceState();
}

inline void extJSONParser::advanceToClose() {
  // After a value inside an object "}" is allowed and closes that object.
  if (s_ == jpsSawValue && peekMode() == jpmObjectMode && closeIf('}', jpsSawEndObject)) return;
  advanceState();
}

void extJSONParser::openArray() {
  s_ = jpsSawBeginArray;
  pushMode(jpmArrayMode);
  ++arrayDepth_;
  if (arrayDepth_ > maxArrayNestingDepth) {
    fail(nestingTooDeep(arrayDepth_, tok_.p));
  }
}

void extJSONParser::settleSlow() {
  v_.s.assign(pendingText_);
  pending_ = false;
}

[[gnu::cold, gnu::noinline]] void extJSONParser::fail(base::Error e) {
  err_ = std::move(e);
  s_ = jpsInvalidState;
}

void extJSONParser::advanceState() {
  if (s_ == jpsDoneState || s_ == jpsInvalidState) return;
  wrapped_ = false;
  firstKeyInChunk_ = false;
  settle();  // the next token may refill the chunk a held string views
  if (base::Error err = js_.next(tok_)) return fail(std::move(err));
  const jsonTokenView& tok = tok_;
  if (!validateToken(tok.t)) return fail(unexpectedTokenError(tok));

  switch (tok.t) {
    case jttBeginObject:
      s_ = jpsSawBeginObject;
      pushMode(jpmObjectMode);
      ++depth_;
      if (depth_ > maxDepth_) {
        fail(nestingTooDeep(depth_, tok.p));
      }
      return;
    case jttEndObject:
      s_ = jpsSawEndObject;
      --depth_;
      if (popMode() != jpmObjectMode) fail(unexpectedTokenError(tok));
      return;
    case jttBeginArray:
      openArray();
      return;
    case jttEndArray:
      s_ = jpsSawEndArray;
      --arrayDepth_;
      if (popMode() != jpmArrayMode) fail(unexpectedTokenError(tok));
      return;
    case jttColon:
      s_ = jpsSawColon;
      return;
    case jttComma:
      s_ = jpsSawComma;
      return;
    case jttEOF:
      s_ = jpsDoneState;
      if (!noOpenContainer()) fail(unexpectedTokenError(tok));
      return;
    case jttString:
      if (s_ == jpsSawBeginObject || (s_ == jpsSawComma && peekMode() != jpmArrayMode)) {
        s_ = jpsSawKey;
        k_.clear();
        k_.append(tok.s);
        return;
      }
      holdScalar(tok);
      return;
    default:
      holdScalar(tok);
      return;
  }
}

inline bool extJSONParser::validateToken(jsonTokenType jtt) const {
  // A second top-level object may follow the first ({}{}), but not inside an array.
  if (s_ == jpsSawEndObject && jtt == jttBeginObject && depth_ == 0) return peekMode() != jpmArrayMode;
  if (s_ == jpsSawComma) {
    if (noOpenContainer()) return false;
    if (peekMode() == jpmObjectMode) return jtt == jttString;
  }
  return (jpsValidTransitionTokens[s_] & bit(jtt)) != 0;
}

[[gnu::cold, gnu::noinline]] base::Error extJSONParser::unexpectedTokenError(const jsonTokenView& tok) const {
  const std::string at = " at position " + std::to_string(tok.p);
  switch (tok.t) {
    case jttInt32:
    case jttInt64:
      return base::NewError("invalid JSON input; unexpected number (" + std::to_string(tok.i) + ")" + at);
    case jttDouble:
      return base::NewError("invalid JSON input; unexpected number (" + base::FormatDoubleG(tok.d) + ")" + at);
    case jttString:
      return base::NewError("invalid JSON input; unexpected string (\"" + std::string(tok.s) + "\")" + at);
    case jttBool:
      return base::NewError(std::string("invalid JSON input; unexpected boolean literal (") +
                            (tok.b ? "true" : "false") + ")" + at);
    case jttNull:
      return base::NewError("invalid JSON input; unexpected null literal" + at);
    case jttEOF:
      return base::NewError("invalid JSON input; unexpected end of input" + at);
    default:
      return base::NewError(std::string("invalid JSON input; unexpected ") + tok.c + at);
  }
}

base::Result<Type> extJSONParser::peekType() {
  Type t{};
  switch (peekTypeStep(t)) {
    case Step::kValue:
      return t;
    case Step::kEnd:
      return ErrEOA();
    default:
      return stepErr_;
  }
}

[[gnu::cold, gnu::noinline]] extJSONParser::Step extJSONParser::failStep(base::Error e) {
  stepErr_ = std::move(e);
  return Step::kError;
}

extJSONParser::Step extJSONParser::peekTypeStepSlow(Type& t) {
  const jsonParseState entry = s_;
  // An object with a plain first key in the chunk, where the grammar allows an object.
  Step step;
  if ((s_ == jpsSawColon || ((s_ == jpsSawComma || s_ == jpsSawBeginArray) && peekMode() == jpmArrayMode)) &&
      openObjectInChunk(entry, t, step, nullptr)) {
    return step;
  }
  advanceState();
  switch (s_) {
    case jpsSawBeginObject: {
      advanceState();
      if (s_ == jpsSawEndObject) {
        emptyObject_ = true;
        t = Type::EmbeddedDocument;
        return Step::kValue;
      }
      if (s_ == jpsInvalidState) return failStep(err_);
      t = Type{};
      if (s_ != jpsSawKey) return Step::kValue;
      return objectType(entry, t);
    }
    case jpsSawBeginArray:
      t = Type::Array;
      return Step::kValue;
    case jpsSawEndArray:
      return Step::kEnd;
    case jpsSawComma:
      // A comma between array values is skipped.
      if (peekMode() == jpmArrayMode) return peekTypeStep(t);
      t = Type{};
      return Step::kValue;
    case jpsSawValue:
      t = v_.t;
      return Step::kValue;
    case jpsInvalidState:
      return failStep(err_);
    default:
      t = Type{};
      return Step::kValue;
  }
}

extJSONParser::Step extJSONParser::objectType(jsonParseState entry, Type& t) {
  // The outermost object is always a document, whatever its first key.
  if (entry == jpsStartState) {
    t = Type::EmbeddedDocument;
    return Step::kValue;
  }
  t = wrapperKeyBSONType(k_);
  if (t == Type::EmbeddedDocument && k_ == std::string_view("$uuid")) {
    relaxedUUID_ = true;
    t = Type::Binary;
  }
  if (t == Type::JavaScript) {
    // Look ahead for "$scope": the code value and the token after it are consumed here.
    base::Result<extJSONValue> code = readValue(Type::JavaScript);
    if (!code.ok()) return failStep(code.error());
    switch (s_) {
      case jpsSawEndObject:
        return Step::kValue;
      case jpsSawComma:
        advanceState();
        if (s_ == jpsSawKey && k_ == "$scope") {
          t = Type::CodeWithScope;
          return Step::kValue;
        }
        if (s_ == jpsInvalidState) return failStep(err_);
        return failStep(base::NewError("invalid extended JSON: unexpected key " + k_ + " in CodeWithScope object"));
      case jpsInvalidState:
        return failStep(err_);
      default:
        return failStep(ErrInvalidJSON());
    }
  }
  if (t == Type::CodeWithScope) {
    return failStep(base::NewError("invalid extended JSON: code with $scope must contain $code before $scope"));
  }
  return Step::kValue;
}

extJSONParser::Step extJSONParser::valueAfterKey(std::string_view kv, std::string_view& key, Type& t) {
  // Any scalar may follow a colon: one that lies whole in the chunk is held without the general look-ahead,
  // and without a refill, so a key viewing the chunk stays valid.
  if (js_.nextScalarIf(tok_)) {
    holdScalar(tok_);
    t = v_.t;
    key = kv;
    return Step::kValue;
  }
  return nonScalarAfterKey(kv, key, t);
}

bool extJSONParser::openObjectInChunk(jsonParseState entry, Type& t, Step& out, std::string_view* keep) {
  // Only within the nesting bound: at the bound the general step reports the error.
  if (depth_ >= maxDepth_ || !js_.nextObjectKeyIf(tok_)) return false;
  const std::string_view name(tok_.s.data(), tok_.s.size());
  const bool dollar = !name.empty() && name[0] == '$';
  if (dollar && loneWrapperValue(name, t)) {
    out = Step::kValue;
    return true;
  }
  pushMode(jpmObjectMode);
  ++depth_;
  s_ = jpsSawKey;
  if (!dollar) {
    // A plain document (no wrapper starts without "$"): its first key stays a view of the chunk until
    // readKeyView hands it out.
    firstKey_ = name;
    firstKeyInChunk_ = true;
    t = Type::EmbeddedDocument;
    out = Step::kValue;
    return true;
  }
  k_.assign(name);
  // Only the look-ahead for "$scope" reads on from here.
  if (keep != nullptr && k_ == "$code" && keep->data() != keyBuf_.data()) {
    keyBuf_.assign(*keep);
    *keep = keyBuf_;
  }
  out = objectType(entry, t);
  return true;
}

bool extJSONParser::loneWrapperValue(std::string_view name, Type& t) {
  const Type wt = wrapperKeyBSONType(name);
  // The value types the general steps accept for each wrapper (see readValueInPlaceSlow).
  jsonTokenType want;
  switch (wt) {
    case Type::ObjectID:
    case Type::Symbol:
    case Type::Decimal128:
    case Type::Double:
    case Type::Int32:
    case Type::Int64:
      want = jttString;
      break;
    case Type::Undefined:
      want = jttBool;
      break;
    case Type::MinKey:
    case Type::MaxKey:
      want = jttInt32;
      break;
    case Type::DateTime:
      if (canonical_) return false;  // canonical text must hold the object form
      want = jttEOF;                 // any scalar
      break;
    default:
      return false;
  }
  const size_t mark = js_.mark();
  if (!js_.nextLoneValueIf(tok_)) return false;
  if (want != jttEOF && tok_.t != want) {
    js_.rewind(mark);
    return false;
  }
  holdScalar(tok_);
  s_ = jpsSawEndObject;
  wrapped_ = true;
  t = wt;
  return true;
}

extJSONParser::Step extJSONParser::nonScalarAfterKey(std::string_view kv, std::string_view& key, Type& t) {
  // An object opened within the chunk leaves it as it is, so the key may go on viewing it.
  Step step;
  if (openObjectInChunk(jpsSawColon, t, step, &kv)) {
    key = kv;
    return step;
  }
  if (js_.skipIf('[', tok_)) {
    openArray();
    if (s_ == jpsInvalidState) return failStep(err_);
    t = Type::Array;
    key = kv;
    return Step::kValue;
  }
  if (kv.data() != keyBuf_.data()) keyBuf_.assign(kv);
  key = keyBuf_;
  switch (peekTypeStep(t)) {
    case Step::kValue:
      return Step::kValue;
    case Step::kEnd:
      return failStep(ErrEOA());
    default:
      return Step::kError;
  }
}

base::Result<extJSONParser::keyAndType> extJSONParser::readKey() {
  keyAndType out;
  if (base::Error err = readKey(out.key, out.t)) return err;
  return out;
}

base::Error extJSONParser::readKey(std::string& key, Type& t) {
  std::string_view kv;
  switch (readKeyView(kv, t)) {
    case Step::kValue:
      key.assign(kv);
      return nullptr;
    case Step::kEnd:
      return ErrEOD();
    default:
      return stepErr_;
  }
}

extJSONParser::Step extJSONParser::readKeyViewSlow(std::string_view& key, Type& t) {
  // Set when the key is still in the token, not yet copied to k_.
  bool inToken = false;
  if (emptyObject_) {
    // The object whose braces peekType consumed is over.
    emptyObject_ = false;
    return Step::kEnd;
  }
  switch (s_) {
    case jpsStartState:
      advanceState();
      if (s_ == jpsSawBeginObject) advanceState();
      break;
    case jpsSawBeginObject:
      inToken = advanceToKey();
      break;
    case jpsSawKey:
      break;
    case jpsSawEndObject:
    case jpsSawEndArray:
    case jpsSawValue:
      if (peekMode() == jpmObjectMode) {
        // readKeyView has tried the comma, key and colon in one step already.
        advanceExpecting(',', jpsSawComma);
      } else {
        advanceState();
      }
      switch (s_) {
        case jpsSawComma:
        case jpsSawBeginObject:
          inToken = advanceToKey();
          break;
        case jpsSawEndObject:
          return Step::kEnd;
        case jpsDoneState:
          return failStep(base::ErrEOF());
        case jpsInvalidState:
          return failStep(err_);
        default:
          return failStep(ErrInvalidJSON());
      }
      break;
    case jpsInvalidState:
      return failStep(err_);
    default:
      return failStep(invalidRequest("key"));
  }

  if (s_ == jpsSawEndObject) return Step::kEnd;
  if (s_ == jpsInvalidState) return failStep(err_);
  if (s_ != jpsSawKey) return failStep(invalidRequest("key"));
  std::string_view kv;
  if (inToken) {
    kv = tok_.s;
  } else {
    keyBuf_.swap(k_);
    kv = keyBuf_;
  }
  if (js_.skipIf(':', tok_)) {
    s_ = jpsSawColon;
    return valueAfterKey(kv, key, t);
  }
  // The general step may refill the chunk the key views.
  if (inToken) {
    keyBuf_.assign(kv);
    kv = keyBuf_;
  }
  advanceState();
  if (s_ != jpsSawColon) {
    return failStep(base::NewError("invalid JSON input: missing colon after key \"" + std::string(kv) + "\""));
  }
  return valueAfterKey(kv, key, t);
}

base::Status extJSONParser::expectColon() {
  advanceExpecting(':', jpsSawColon);
  if (s_ != jpsSawColon) return base::NewError("invalid JSON input: missing colon after key \"" + k_ + "\"");
  return nullptr;
}

base::Error extJSONParser::expected(std::string_view what, Type t) const {
  return base::NewError("invalid JSON input; expected " + std::string(what) + " for " + bsontype::String(t));
}

base::Result<extJSONValue> extJSONParser::readValue(Type t) {
  KL_ASSIGN_OR_RETURN(extJSONValue * v, readValueInPlace(t));
  if (v != &v_) return *v;
  // A plain scalar is handed over once; the next scalar token replaces v_ anyway.
  if (s_ == jpsSawValue) {
    if (v_.t != Type::String) v_.s.clear();
    return std::move(v_);
  }
  return heldCopy();
}

base::Result<extJSONValue*> extJSONParser::readValueInPlaceSlow(Type t) {
  if (s_ == jpsInvalidState) return err_;
  if (wrappedHeld()) {
    wrapped_ = false;
    return &v_;
  }
  switch (t) {
    case Type::String:
    case Type::Boolean:
    case Type::Null:
      if (s_ == jpsSawValue) return &v_;
      break;
    case Type::Double:
    case Type::Int32:
    case Type::Int64:
    case Type::ObjectID:
    case Type::Symbol:
    case Type::Decimal128:
    case Type::Undefined:
    case Type::MinKey:
    case Type::MaxKey: {
      const bool number = t == Type::Double || t == Type::Int32 || t == Type::Int64;
      if (number && s_ == jpsSawValue) return &v_;
      if (s_ != jpsSawKey) break;
      // A wrapper holding a single value.
      KL_RETURN_IF_ERROR(expectColon());
      Type want = Type::String;
      if (t == Type::Undefined) want = Type::Boolean;
      if (t == Type::MinKey || t == Type::MaxKey) want = Type::Int32;
      advanceAfterColon();
      if (s_ != jpsSawValue || v_.t != want) return expected("value", t);
      // The closing brace leaves v_ as it is: the value is read where it lies.
      advanceToClose();
      if (s_ != jpsSawEndObject) return expected("} after value", t);
      return &v_;
    }
    case Type::EmbeddedDocument:
    case Type::Array:
      break;  // documents and arrays are read by the value reader
    case Type::Binary:
    case Type::Regex:
    case Type::DBPointer:
    case Type::Timestamp:
      if (s_ == jpsSawKey) {
        KL_ASSIGN_OR_RETURN(held_, readBinaryLike(t));
        return &held_;
      }
      break;
    case Type::DateTime:
      if (s_ == jpsSawValue) return &v_;
      if (s_ == jpsSawKey) return readDateTimeWrapper();
      break;
    case Type::JavaScript:
      if (s_ == jpsSawEndObject) return &v_;  // the lookahead of peekType read the code and closed the wrapper
      if (s_ == jpsSawKey) {
        KL_RETURN_IF_ERROR(expectColon());
        advanceState();
        if (s_ != jpsSawValue) return expected("value", t);
        advanceState();  // "}" for plain code, "," before "$scope": peekType looks at it
        return &v_;
      }
      break;
    case Type::CodeWithScope:
      if (s_ == jpsSawKey && k_ == "$scope") {
        KL_RETURN_IF_ERROR(expectColon());
        advanceState();
        if (s_ != jpsSawBeginObject)
          return base::NewError("invalid JSON input; expected $scope to be embedded document");
        return &v_;  // the code value read by peekType's lookahead
      }
      break;
    default:
      held_ = extJSONValue{};  // no type, or a code that names no BSON type
      return &held_;
  }
  return invalidRequest(bsontype::String(t));
}

base::Result<extJSONValue> extJSONParser::readBinaryLike(Type t) {
  KL_RETURN_IF_ERROR(expectColon());
  const bool uuid = t == Type::Binary && relaxedUUID_;
  if (t == Type::Binary) relaxedUUID_ = false;
  advanceState();

  settle();
  if (t == Type::Binary && s_ == jpsSawValue && uuid) {
    // {"$uuid": "00112233-4455-6677-8899-aabbccddeeff"} becomes the canonical binary shape, subtype 4.
    if (v_.t != Type::String) {
      return base::NewError("$symbol value should be string, but instead is " + bsontype::String(v_.t));
    }
    const std::string& text = v_.s;
    std::string hex;
    for (char c : text) {
      if (c != '-') hex.push_back(c);
    }
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-' ||
        hex.size() != 32) {
      return base::NewError("$uuid value does not follow RFC 4122 format regarding length and hyphens");
    }
    for (char c : hex) {
      if (!isHex(c)) {
        base::Error cause = primitive::detail::InvalidHexByteError(static_cast<unsigned char>(c));
        return base::WrapWithText("$uuid value does not follow RFC 4122 format regarding hex bytes: " + cause.Message(),
                                  {cause});
      }
    }
    std::string bytes = base::HexDecode(hex).value_or(std::string());
    advanceState();
    if (s_ != jpsSawEndObject) return expected("$uuid and value and then }", t);
    extJSONObject obj;
    obj.keys = {"base64", "subType"};
    obj.values = {stringValue(base::Base64Encode(bytes)), stringValue("04")};
    return objectValue(std::move(obj));
  }

  if (t == Type::Binary && s_ == jpsSawValue) {
    // The legacy form {"$binary": <base64>, "$type": <subtype>}.
    extJSONValue base64 = heldCopy();
    advanceState();
    if (s_ != jpsSawComma) return expected(",", t);
    advanceState();
    KL_ASSIGN_OR_RETURN(keyAndType kt, readKey());
    if (kt.key != "$type") return expected("$type", t);
    KL_ASSIGN_OR_RETURN(extJSONValue subType, readValue(kt.t));
    advanceState();
    if (s_ != jpsSawEndObject) return expected("2 key-value pairs and then }", t);
    extJSONObject obj;
    obj.keys = {"base64", "subType"};
    obj.values = {std::move(base64), std::move(subType)};
    return objectValue(std::move(obj));
  }

  if (s_ != jpsSawBeginObject) return expected("{", t);
  KL_ASSIGN_OR_RETURN(extJSONObject obj, readObject(2, true));
  advanceState();
  if (s_ != jpsSawEndObject) return expected("2 key-value pairs and then }", t);
  return objectValue(std::move(obj));
}

base::Result<extJSONValue*> extJSONParser::readDateTimeWrapper() {
  KL_RETURN_IF_ERROR(expectColon());
  advanceAfterColon();
  extJSONValue* val;
  if (s_ == jpsSawBeginObject) {
    KL_ASSIGN_OR_RETURN(extJSONObject obj, readObject(1, true));
    held_ = objectValue(std::move(obj));
    val = &held_;
  } else if (s_ == jpsSawValue) {
    if (canonical_) return base::NewError("invalid JSON input; expected {");
    val = &v_;  // the closing brace leaves it as it is
  } else {
    return expected(canonical_ ? "object" : "ISO-8601 Internet Date/Time Format as described in RFC-3339",
                    Type::DateTime);
  }
  advanceToClose();
  if (s_ != jpsSawEndObject) return expected("value and then }", Type::DateTime);
  return val;
}

base::Result<extJSONObject> extJSONParser::readObject(int numKeys, bool /*started*/) {
  extJSONObject obj;
  for (int n = 0; n < numKeys; ++n) {
    base::Result<keyAndType> next = readKey();
    if (!next.ok()) {
      // Too few pairs. The end-of-document sentinel must not leave here: a caller reading a value would
      // take it for the end of its own document.
      if (base::Is(next.error(), ErrEOD())) return ErrInvalidJSON();
      return next.error();
    }
    keyAndType& kt = *next;
    extJSONValue val;
    if (s_ == jpsSawKey || wrappedHeld()) {
      // The value is itself a wrapper whose first key peekType has read, or which it has read whole.
      KL_ASSIGN_OR_RETURN(val, readValue(kt.t));
    } else if (s_ == jpsSawValue) {
      val = heldCopy();
    } else {
      return base::NewError("invalid JSON input; expected value");
    }
    obj.keys.push_back(std::move(kt.key));
    obj.values.push_back(std::move(val));
  }
  advanceState();
  if (s_ != jpsSawEndObject) return base::NewError("invalid JSON input; expected }");
  return obj;
}

}  // namespace quarn::bson::bsonrw
