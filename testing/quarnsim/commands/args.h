#pragma once
// Reading command arguments the way the server does: typed fields with the server's error texts for a wrong
// type, a missing required field or a bad value; namespace checks; replies from value trees. Pure helpers;
// thread-safe.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "testing/quarnsim/server/command.h"
#include "testing/quarnsim/storage/value.h"

namespace quarnsim::commands {

inline constexpr int32_t kTypeMismatch = 14;
inline constexpr int32_t kMissingField = 40414;
inline constexpr int32_t kUnknownField = 40415;
inline constexpr int32_t kNegativeValue = 51024;
inline constexpr int32_t kInvalidLength = 16;

// One command's arguments: the command document and the command's name for error texts.
class Args {
 public:
  Args(const storage::Value& cmd, std::string name) : cmd_(cmd), name_(std::move(name)) {}

  const storage::Value& doc() const { return cmd_; }
  const std::string& name() const { return name_; }

  // The field when present and of one of the types; nullptr when absent (or an error when `required`).
  // "BSON field '<cmd>.<field>' is the wrong type '<alias>', expected type '<alias>'".
  base::Result<const storage::Value*> Get(std::string_view field, std::initializer_list<storage::Type> types,
                                          bool required = false) const;
  base::Result<std::optional<std::string>> String(std::string_view field, bool required = false) const;
  // A document field; absent gives an empty document.
  base::Result<storage::Value> Document(std::string_view field) const;
  // Boolean arguments also accept numbers (non-zero is true), as the server does.
  base::Result<std::optional<bool>> Bool(std::string_view field) const;
  // A whole number from any numeric type (fractions truncated); refuses NaN and infinities, and negative
  // values when `nonNegative`: "BSON field '<field>' value must be >= 0, actual value '<v>'".
  base::Result<std::optional<int64_t>> Int(std::string_view field, bool nonNegative) const;

 private:
  const storage::Value& cmd_;
  std::string name_;
};

// A collation argument: none when absent; a document with a string `locale` (TypeMismatch 14 for a wrong type,
// 40414 without locale). The simple collation comes back as {locale: "simple"}.
base::Result<std::optional<storage::Value>> CollationArg(const Args& args, std::string_view field = "collation");
inline bool IsSimpleCollation(const storage::Value& c) {
  const storage::Value* locale = c.get("locale");
  return locale != nullptr && locale->type == storage::Type::kString && locale->s == "simple";
}

// Whether the server's version (the version knob) is older than major.minor; a text that does not parse counts
// as current.
bool VersionBefore(const server::CommandContext& ctx, int32_t major, int32_t minor);
// A field that servers older than major.minor do not know: refused there as an unknown field (40415), as they
// refuse it; nothing otherwise or when the field is absent.
base::Status FieldSince(const Args& args, std::string_view field, const server::CommandContext& ctx, int32_t major,
                        int32_t minor);

// Names the server refuses (73): "Invalid database name: '<db>'" (server::ValidDbName) and "Invalid namespace
// specified '<ns>'" (a collection name that is empty, starts with a dot, holds $ or a zero byte, or is not UTF-8).
base::Status CheckDbName(std::string_view db);
base::Status CheckCollectionName(std::string_view db, std::string_view coll);

// The collection a command names in its first field: a string, or InvalidNamespace (73)
// "collection name has invalid type <alias>".
base::Result<std::string> CollectionArg(const Args& args);
// CollectionArg, refused as CheckCollectionName refuses it in `db`.
base::Result<std::string> CheckedCollectionArg(const Args& args, std::string_view db);

// The command document as a value tree (an invalid document gives InvalidBSON, 22).
base::Result<storage::Value> DecodeCommand(const server::CommandRequest& req);

// A success reply from a document of fields.
server::CommandReply Reply(const storage::Value& fields);
// An error reply from an engine or evaluator error (its code, message and extra fields).
server::CommandReply ErrorReply(const base::Error& err);

// The error fields of one write statement: {index, code, <extra>, errmsg}.
storage::Value WriteError(int64_t index, const base::Error& err);

// A random positive id (cursor ids).
int64_t RandomPositiveId();

}  // namespace quarnsim::commands
