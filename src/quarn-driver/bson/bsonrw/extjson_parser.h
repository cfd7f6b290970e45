#pragma once
// The Extended JSON parser: checks the grammar of the scanner's tokens with a fixed transition table, bounds
// the nesting of objects, and recognises wrapper objects ({"$oid": ...}, {"$binary": {...}}, ...) by their
// first key. It belongs to one value reader and is not thread-safe; the transition table is immutable.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/result.h"
#include "quarn-driver/bson/bsonrw/extjson_wrappers.h"
#include "quarn-driver/bson/bsonrw/json_scanner.h"
#include "quarn-driver/bson/bsontype/bsontype.h"

namespace quarn::bson::bsonrw {

// The parser's state: what the last token consumed was.
enum jsonParseState : uint8_t {
  jpsStartState = 0,
  jpsSawBeginObject = 1,
  jpsSawEndObject = 2,
  jpsSawBeginArray = 3,
  jpsSawEndArray = 4,
  jpsSawColon = 5,
  jpsSawComma = 6,
  jpsSawKey = 7,
  jpsSawValue = 8,
  jpsDoneState = 9,
  jpsInvalidState = 10,
};

// The kind of an open container.
enum jsonParseMode : uint8_t {
  jpmInvalidMode = 0,
  jpmObjectMode = 1,
  jpmArrayMode = 2,
};

class extJSONParser {
 public:
  // Objects may nest this deep (the outermost counts as 1); arrays are not counted here.
  static constexpr int maxNestingDepth = 200;
  // Arrays may nest this deep, counted apart from objects. Every consumer of a reader that walks values
  // recursively relies on a bound; a text of a million "[" must not exhaust its stack.
  static constexpr int maxArrayNestingDepth = 1000;

  // r must outlive the parser.
  extJSONParser(base::Reader* r, bool canonical);

  // How a step of the allocation-free forms below ended: with a value, at the end of the current object or
  // array, or with the error that stepErr() holds.
  enum class Step : uint8_t { kValue, kEnd, kError };

  // The BSON type of the next value; consumes its opening tokens (for an object its "{" and first key, for
  // "{}" both braces). Type 0 with no error when no value can start here.
  base::Result<bsontype::Type> peekType();
  // The same; the end of an array is Step::kEnd instead of ErrEOA().
  Step peekTypeStep(bsontype::Type& t);

  struct keyAndType {
    std::string key;
    bsontype::Type t{};
  };
  // The next key of the current object and the type of its value; ErrEOD() at the end of the object.
  base::Result<keyAndType> readKey();
  // The same into the caller's string; nil on success.
  base::Error readKey(std::string& key, bsontype::Type& t);
  // The same with the key as a view, valid until the next call into the parser; the end of the object is
  // Step::kEnd instead of ErrEOD().
  Step readKeyView(std::string_view& key, bsontype::Type& t);
  // The error of the last step that answered Step::kError.
  const base::Error& stepErr() const { return stepErr_; }

  // The value of the requested type: a scalar as scanned, or a wrapper's content. A value with type 0 when
  // the requested type names no BSON type.
  base::Result<extJSONValue> readValue(bsontype::Type t);
  // The same value where the parser holds it, without a copy; valid until the next call into the parser.
  base::Result<extJSONValue*> readValueInPlace(bsontype::Type t) {
    // A plain scalar the lookahead has already read is where the parser holds it: decided inline.
    if (s_ == jpsSawValue && heldAsScanned(t)) return &v_;
    return readValueInPlaceSlow(t);
  }

  // Collects an object of exactly numKeys pairs; started: its "{" has been consumed (callers always pass true).
  base::Result<extJSONObject> readObject(int numKeys, bool started);

  // Consumes one token and moves the state.
  void advanceState();
  // Inline in the parser's own steps; defined with them.
  [[gnu::always_inline]] inline bool validateToken(jsonTokenType jtt) const;
  base::Error unexpectedTokenError(const jsonTokenView& tok) const;

  jsonParseState state() const { return s_; }
  // The error that put the parser into jpsInvalidState.
  const base::Error& err() const { return err_; }
  // Set when a lookahead consumed both braces of "{}".
  bool emptyObject() const { return emptyObject_; }
  void clearEmptyObject() { emptyObject_ = false; }

 private:
  // Types whose value, once scanned, is the parser's current value as it stands.
  static bool heldAsScanned(bsontype::Type t) {
    switch (t) {
      case bsontype::Type::String:
      case bsontype::Type::Boolean:
      case bsontype::Type::Null:
      case bsontype::Type::Double:
      case bsontype::Type::Int32:
      case bsontype::Type::Int64:
      case bsontype::Type::DateTime:
        return true;
      default:
        return false;
    }
  }
  base::Result<extJSONValue*> readValueInPlaceSlow(bsontype::Type t);
  jsonParseMode peekMode() const { return modes_.empty() ? jpmInvalidMode : modes_.back(); }
  void pushMode(jsonParseMode m) { modes_.push_back(m); }
  jsonParseMode popMode();
  // Consumes the punctuation the grammar expects next (the colon after a key, the comma after a value in an
  // object) straight from the scanner when it is there, else through advanceState.
  [[gnu::always_inline]] inline void advanceExpecting(char c, jsonParseState next);
  // Consumes an object's next key straight from the scanner when a string is there (true: the key is left in
  // tok_, not copied to k_), else through advanceState.
  [[gnu::always_inline]] inline bool advanceToKey();
  // The value after a key's colon (the parser stands on it): its type into t and the key, which may view the
  // scanner's chunk, into key, copied first when reading the value could refill the chunk.
  Step valueAfterKey(std::string_view kv, std::string_view& key, bsontype::Type& t);
  // The value after a wrapper's colon: a scalar that lies whole in the chunk is taken without the general step.
  [[gnu::always_inline]] inline void advanceAfterColon();
  // The closing brace after a wrapper's value, taken straight from the scanner when it is there.
  [[gnu::always_inline]] inline void advanceToClose();
  // The type of the object whose first key the parser has just read (s_ is jpsSawKey); entry: the state
  // before its "{".
  Step objectType(jsonParseState entry, bsontype::Type& t);
  void fail(base::Error e);
  Step failStep(base::Error e);
  // Enters jpsSawValue holding the scalar token tok.
  void holdScalar(const jsonTokenView& tok);
  // Enters jpsSawValue with v_ reset to an empty value of type t.
  void setValue(bsontype::Type t);
  base::Status expectColon();
  base::Error expected(std::string_view what, bsontype::Type t) const;
  base::Result<extJSONValue> readBinaryLike(bsontype::Type t);
  base::Result<extJSONValue*> readDateTimeWrapper();

  jsonScanner js_;
  // The current token, filled in place by the scanner.
  jsonTokenView tok_;
  jsonParseState s_ = jpsStartState;
  std::vector<jsonParseMode> modes_;
  std::string k_;
  // The key handed out by readKeyView when it cannot stay a view of the chunk.
  std::string keyBuf_;
  base::Error stepErr_;
  extJSONValue v_;
  // A value built from a wrapper's parts (binary, regular expressions, ...), handed out by readValueInPlace.
  extJSONValue held_;
  base::Error err_;
  bool canonical_;
  int depth_ = 0;
  int arrayDepth_ = 0;
  int maxDepth_ = maxNestingDepth;
  bool emptyObject_ = false;
  bool relaxedUUID_ = false;
};

}  // namespace quarn::bson::bsonrw
