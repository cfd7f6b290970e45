/*
 * Parses value text by recursive descent with one cursor, pos_, that moves forward over the input.
 * ParseText builds a parser for one call; whole() reads a value and insists that nothing but
 * whitespace follows. value() picks the form from the first character and recurses for documents
 * and arrays, while plain words that are not constants go to call() as constructors. Each failure
 * becomes an error carrying the cursor's offset and is passed straight up.
 */
#include "testing/quarnsim/storage/text.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "testing/quarnsim/storage/decimal.h"
#include "testing/quarnsim/storage/errors.h"

namespace quarnsim::storage {

namespace {

class TextParser {
 public:
  explicit TextParser(std::string_view s) : s_(s) {}

  base::Result<Value> whole() {
    KL_ASSIGN_OR_RETURN(Value v, value(0));
    skip();
    // "1 2" fails here with offset 2, after the first number and the space have been read.
    if (pos_ != s_.size()) return error("unexpected text after the value");
    return v;
  }

 private:
  // The offset is where the cursor stands now, which can be past the culprit: a bad hex digit is
  // reported after the closing quote of its string.
  base::Error error(const std::string& why) const {
    return Fail(9, "cannot parse value text at offset " + std::to_string(pos_) + ": " + why);
  }
  void skip() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\t' || s_[pos_] == '\r')) ++pos_;
  }
  // Skips whitespace first, and that stays skipped even when the character does not match.
  bool eat(char c) {
    skip();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Dots and dollar signs count, so names such as $set or a.b need no quotes.
  static bool identChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           c == '.';
  }
  std::string ident() {
    skip();
    size_t start = pos_;
    while (pos_ < s_.size() && identChar(s_[pos_])) ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }

  base::Result<std::string> quoted() {
    skip();
    if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\'')) return error("expected a quoted string");
    char q = s_[pos_++];
    std::string out;
    while (pos_ < s_.size() && s_[pos_] != q) {
      char c = s_[pos_++];
      // The escaped character is consumed here, so an escaped quote does not end the loop. Apart
      // from n, t and 0, a character after a backslash stands for itself.
      if (c == '\\' && pos_ < s_.size()) {
        char e = s_[pos_++];
        switch (e) {
          case 'n':
            out += '\n';
            break;
          case 't':
            out += '\t';
            break;
          case '0':
            out += '\0';
            break;
          default:
            out += e;
        }
        continue;
      }
      out += c;
    }
    if (pos_ >= s_.size()) return error("unterminated string");
    ++pos_;
    return out;
  }

  base::Result<std::string> hexBytes(const std::string& hex, size_t want) {
    // A want of 0 accepts any even length, including an empty string. The even length also
    // guarantees that each substr below gets two characters.
    if (hex.size() % 2 != 0 || (want && hex.size() != want * 2)) return error("bad hex length");
    std::string out;
    for (size_t k = 0; k < hex.size(); k += 2) {
      char* end = nullptr;
      std::string byte = hex.substr(k, 2);
      long v = std::strtol(byte.c_str(), &end, 16);
      if (*end != '\0') return error("bad hex digit");
      out += static_cast<char>(v);
    }
    return out;
  }

  base::Result<Value> number() {
    skip();
    size_t start = pos_;
    if (pos_ < s_.size() && (s_[pos_] == '-' || s_[pos_] == '+')) ++pos_;
    bool isDouble = false;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c >= '0' && c <= '9') {
        // The scan is loose and leaves the checking to strtod: "1.2.3" is gathered whole and then
        // refused, because strtod stops at the second dot. A sign is taken only right after an
        // exponent letter, so "1-2" ends the number at the minus.
        ++pos_;
      } else if (c == '.' || c == 'e' || c == 'E' ||
                 ((c == '-' || c == '+') && (s_[pos_ - 1] == 'e' || s_[pos_ - 1] == 'E'))) {
        isDouble = true;
        ++pos_;
      } else {
        break;
      }
    }
    std::string text(s_.substr(start, pos_ - start));
    // Only the signed forms arrive here; a bare Infinity is handled as a word in value().
    if ((text == "-" || text == "+") && s_.substr(pos_, 8) == "Infinity") {
      pos_ += 8;
      return Value::Double(text == "-" ? -HUGE_VAL : HUGE_VAL);
    }
    if (text.empty() || text == "-" || text == "+") return error("expected a value");
    // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // refuse a good integer.
    errno = 0;
    char* end = nullptr;
    if (isDouble) {
      double d = std::strtod(text.c_str(), &end);
      if (*end != '\0') return error("bad number");
      return Value::Double(d);
    }
    long long n = std::strtoll(text.c_str(), &end, 10);
    if (*end != '\0' || errno == ERANGE) return error("bad integer");
    // 2147483647 becomes an int32, 2147483648 an int64.
    if (n >= INT32_MIN && n <= INT32_MAX) return Value::Int32(static_cast<int32_t>(n));
    return Value::Int64(n);
  }

  base::Result<Value> call(const std::string& name) {
    if (!eat('(')) return error("expected ( after " + name);
    Value v;
    if (name == "NumberLong" || name == "NumberInt" || name == "Date") {
      KL_ASSIGN_OR_RETURN(Value n, number());
      double d = n.type == Type::kDouble ? n.d : static_cast<double>(n.i);
      // A fraction is cut toward zero: NumberLong(2.9) gives 2.
      int64_t i = n.type == Type::kDouble ? static_cast<int64_t>(d) : n.i;
      v = name == "NumberInt" ? Value::Int32(static_cast<int32_t>(i)) : Value::Int64(i);
      // Datetimes keep their milliseconds in the same member as int64, so changing the type is
      // enough.
      if (name == "Date") v.type = Type::kDateTime;
    } else if (name == "NumberDecimal") {
      KL_ASSIGN_OR_RETURN(std::string t, quoted());
      v = Value::OfType(Type::kDecimal128);
      // The high half goes first in the call, but dec stores the low half at index 0.
      if (!DecimalFromString(t, &v.dec[1], &v.dec[0])) return error("bad decimal " + t);
    } else if (name == "ObjectId") {
      KL_ASSIGN_OR_RETURN(std::string t, quoted());
      // The fixed length of 12 bytes keeps the copy below inside oid.
      KL_ASSIGN_OR_RETURN(std::string bytes, hexBytes(t, 12));
      v = Value::OfType(Type::kObjectId);
      std::copy(bytes.begin(), bytes.end(), v.oid.begin());
    } else if (name == "UUID") {
      KL_ASSIGN_OR_RETURN(std::string t, quoted());
      // Dashes are dropped wherever they stand, so the usual 8-4-4-4-12 form and 32 plain digits
      // both work.
      std::erase(t, '-');
      KL_ASSIGN_OR_RETURN(std::string bytes, hexBytes(t, 16));
      v = Value::OfType(Type::kBinary);
      v.subtype = 4;
      v.s = bytes;
    } else if (name == "BinData") {
      KL_ASSIGN_OR_RETURN(Value sub, number());
      if (!eat(',')) return error("expected ,");
      KL_ASSIGN_OR_RETURN(std::string t, quoted());
      KL_ASSIGN_OR_RETURN(std::string bytes, hexBytes(t, 0));
      v = Value::OfType(Type::kBinary);
      v.subtype = static_cast<uint8_t>(sub.i);
      v.s = bytes;
    } else if (name == "Timestamp") {
      KL_ASSIGN_OR_RETURN(Value t, number());
      if (!eat(',')) return error("expected ,");
      KL_ASSIGN_OR_RETURN(Value i, number());
      v = Value::Timestamp(static_cast<uint32_t>(t.i), static_cast<uint32_t>(i.i));
    } else {
      return error("unknown constructor " + name);
    }
    if (!eat(')')) return error("expected )");
    return v;
  }

  base::Result<Value> value(int depth) {
    // Bounds the recursion, so deeply nested text gives an error instead of exhausting the call
    // stack. The outermost value has depth 0.
    if (depth > 150) return error("nested too deeply");
    skip();
    if (pos_ >= s_.size()) return error("expected a value");
    char c = s_[pos_];
    if (c == '{') {
      ++pos_;
      Value doc = Value::OfType(Type::kDocument);
      // The empty document is settled before the loop, which demands a field after each comma;
      // "{a: 1,}" is therefore refused.
      if (eat('}')) return doc;
      do {
        skip();
        std::string name;
        if (pos_ < s_.size() && (s_[pos_] == '"' || s_[pos_] == '\'')) {
          KL_ASSIGN_OR_RETURN(name, quoted());
        } else {
          name = ident();
          if (name.empty()) return error("expected a field name");
        }
        if (!eat(':')) return error("expected :");
        KL_ASSIGN_OR_RETURN(Value v, value(depth + 1));
        // Appends without a lookup, so {a: 1, a: 2} keeps both fields in order.
        doc.append(std::move(name), std::move(v));
      } while (eat(','));
      if (!eat('}')) return error("expected }");
      return doc;
    }
    if (c == '[') {
      ++pos_;
      Value arr = Value::OfType(Type::kArray);
      if (eat(']')) return arr;
      do {
        KL_ASSIGN_OR_RETURN(Value v, value(depth + 1));
        arr.elems.push_back(std::move(v));
      } while (eat(','));
      if (!eat(']')) return error("expected ]");
      return arr;
    }
    if (c == '"' || c == '\'') {
      KL_ASSIGN_OR_RETURN(std::string s, quoted());
      return Value::String(std::move(s));
    }
    if (c == '/') {
      ++pos_;
      Value re = Value::OfType(Type::kRegex);
      while (pos_ < s_.size() && s_[pos_] != '/') {
        // A backslash is kept together with the character after it: /a\/b/ stores a\/b, and the
        // escaped slash does not end the pattern.
        if (s_[pos_] == '\\' && pos_ + 1 < s_.size()) re.s += s_[pos_++];
        re.s += s_[pos_++];
      }
      if (pos_ >= s_.size()) return error("unterminated regex");
      ++pos_;
      while (pos_ < s_.size() && s_[pos_] >= 'a' && s_[pos_] <= 'z') re.s2 += s_[pos_++];
      return re;
    }
    // A leading dot does not start a number: ".5" is read as a word and fails for want of a
    // parenthesis.
    if (c == '-' || c == '+' || (c >= '0' && c <= '9')) return number();
    std::string word = ident();
    if (word == "true") return Value::Bool(true);
    if (word == "false") return Value::Bool(false);
    if (word == "null") return Value::Null();
    if (word == "undefined") return Value::OfType(Type::kUndefined);
    if (word == "MinKey") return Value::OfType(Type::kMinKey);
    if (word == "MaxKey") return Value::OfType(Type::kMaxKey);
    if (word == "NaN") return Value::Double(std::strtod("nan", nullptr));
    if (word == "Infinity") return Value::Double(HUGE_VAL);
    if (word.empty()) return error("expected a value");
    // Any other word is taken for a constructor, so a bare foo is reported as a missing
    // parenthesis.
    return call(word);
  }

  // A view, not a copy: the text must outlive the parser.
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

base::Result<Value> ParseText(std::string_view text) { return TextParser(text).whole(); }

}  // namespace quarnsim::storage
