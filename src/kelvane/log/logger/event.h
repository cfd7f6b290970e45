#pragma once
// Event: one log line under construction, with one method per typed field; Array: the elements of one
// JSON array inside it. An Event belongs to the thread that began it and is sent once. An absent Event
// (level below the logger's minimum) ignores every call without allocating.
#include <fmt/format.h>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "kelvane/log/logger/level.h"
#include "kelvane/log/logger/log_object.h"

namespace quarn::bson::primitive {
class D;
struct Timestamp;
}  // namespace quarn::bson::primitive

namespace kelvane::logger {

template <typename T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

template <typename T>
concept IsLogObject = std::derived_from<T, LogObject>;

namespace detail {
struct Entry;
}  // namespace detail

class Array;

class Event {
 public:
  Event() = default;
  Event(Event&& other) noexcept : e_(other.e_) { other.e_ = nullptr; }
  Event& operator=(Event&& other) noexcept;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event();

  // False for an absent entry.
  bool Enabled() const { return e_ != nullptr; }

  // Domain fields with fixed keys.
  Event& ClientType(std::string_view side);
  template <HasString T>
  Event& ClientType(const T& side) {
    return e_ ? ClientType(std::string_view(side.String())) : *this;
  }
  Event& Database(std::string_view name);
  // "database" when the names are equal, else "remapSourceDatabase" and "remapDestinationDatabase".
  Event& SourceAndDestinationDatabase(std::string_view src, std::string_view dst);
  Event& Collection(std::string_view name);
  Event& CollectionUUID(std::string_view uuidText);
  template <HasString T>
  Event& CollectionUUID(const T& uuid) {
    return e_ ? CollectionUUID(std::string_view(uuid.String())) : *this;
  }
  Event& IndexName(std::string_view name);
  Event& Partition(const LogObject& partition);
  // The object's fields merged into the line here; nothing for null.
  Event& UUIDEntry(const LogObject* entry);
  Event& EmbedObject(const LogObject& obj);
  Event& Object(std::string_view key, const LogObject& obj);
  // A nested object whose fields `fill(Event&)` writes.
  template <typename F>
  Event& Dict(std::string_view key, F&& fill) {
    if (!e_) return *this;
    OpenObject(key);
    fill(*this);
    CloseObject();
    return *this;
  }
  // "error": the error object; preceded by "stack" when Stack() was called before.
  Event& Err(const base::Error& err);
  Event& HandledError(const base::Error& err);
  Event& AnErr(std::string_view key, const base::Error& err);
  Event& Stack();
  Event& IgnoredDuplicateKeys(const LogArray& keys);
  Event& IsDriverLog();
  // "truncatedCommand": the command's text form ([{find c} {filter [{x 1}]}]) cut after 1024 bytes with
  // "..." appended. Where user data may not be logged only the first element (the command's name and
  // target) is written, since the rest can hold documents.
  Event& TruncatedCommand(const quarn::bson::primitive::D& command);
  // "timestamp": {"T":…,"I":…}, or null for a null pointer.
  Event& Timestamp(const quarn::bson::primitive::Timestamp* ts);

  // Plain fields.
  Event& Str(std::string_view key, std::string_view val);
  Event& Strs(std::string_view key, const std::vector<std::string>& vals);
  Event& Bool(std::string_view key, bool val);
  Event& Int(std::string_view key, int val) { return Int64(key, val); }
  Event& Int32(std::string_view key, int32_t val) { return Int64(key, val); }
  Event& Int64(std::string_view key, int64_t val);
  Event& Uint(std::string_view key, unsigned val) { return Uint64(key, val); }
  Event& Uint32(std::string_view key, uint32_t val) { return Uint64(key, val); }
  Event& Uint64(std::string_view key, uint64_t val);
  Event& Float64(std::string_view key, double val);
  Event& Ints(std::string_view key, const std::vector<int>& vals);
  // Bytes as a JSON string.
  Event& Bytes(std::string_view key, std::string_view bytes) { return Str(key, bytes); }
  // Written unquoted, exactly as passed: it must be valid JSON.
  Event& RawJSON(std::string_view key, std::string_view json);
  Event& Time(std::string_view key, std::chrono::system_clock::time_point t);
  Event& Array(std::string_view key, const LogArray& arr);
  // The text form, or null for a null pointer.
  template <HasString T>
  Event& Stringer(std::string_view key, const T* val) {
    if (!e_) return *this;
    if (val == nullptr) return RawJSON(key, "null");
    return Str(key, std::string_view(val->String()));
  }
  template <HasString T>
  Event& Stringer(std::string_view key, const T& val) {
    return e_ ? Str(key, std::string_view(val.String())) : *this;
  }
  // Any value: log objects nest, numbers, strings, booleans, optionals, vectors and maps (keys sorted)
  // take their JSON form, errors the error object, other values with String() their text.
  template <typename T>
  Event& Any(std::string_view key, const T& val) {
    if (!e_) return *this;
    WriteKey(key);
    AppendAny(val);
    return *this;
  }
  template <typename T>
  Event& Interface(std::string_view key, const T& val) {
    return Any(key, val);
  }

  // Sends the line with "message" (left out when empty).
  void Msg(std::string_view msg);
  template <typename... Args>
  void Msgf(fmt::format_string<Args...> format, Args&&... args) {
    if (!e_) return;
    Msg(fmt::format(format, std::forward<Args>(args)...));
  }
  void Send() { Msg({}); }

  // For objects and arrays that write themselves: the buffer being built (null when absent).
  std::string* Buffer();

 private:
  friend class FacilityLogger;
  friend class Array;
  explicit Event(detail::Entry* e) : e_(e) {}

  void WriteKey(std::string_view key);
  void OpenObject(std::string_view key);
  void CloseObject();
  void WriteErrorObject(std::string_view key, const base::Error& err);

  void AppendAny(bool v);
  void AppendAny(const char* v) { AppendAny(std::string_view(v)); }
  void AppendAny(const std::string& v) { AppendAny(std::string_view(v)); }
  void AppendAny(std::string_view v);
  void AppendAny(const base::Error& err);
  void AppendAny(const LogObject& obj);
  void AppendAny(const LogArray& arr);
  void AppendAny(std::nullptr_t);
  void AppendSigned(int64_t v);
  void AppendUnsigned(uint64_t v);
  void AppendDouble(double v);
  void AppendRaw(std::string_view raw);
  template <typename T>
  void AppendAny(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      AppendAny(static_cast<bool>(v));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      AppendAny(std::string_view(v));
    } else if constexpr (std::is_convertible_v<const T&, base::Error>) {
      AppendAny(static_cast<base::Error>(v));
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      AppendSigned(v);
    } else if constexpr (std::is_integral_v<T>) {
      AppendUnsigned(v);
    } else if constexpr (std::is_floating_point_v<T>) {
      AppendDouble(static_cast<double>(v));
    } else if constexpr (std::is_base_of_v<LogObject, T>) {
      AppendAny(static_cast<const LogObject&>(v));
    } else if constexpr (std::is_base_of_v<LogArray, T>) {
      AppendAny(static_cast<const LogArray&>(v));
    } else if constexpr (HasString<T>) {
      AppendAny(std::string_view(v.String()));
    } else if constexpr (requires {
                           v.has_value();
                           *v;
                         }) {
      if (v.has_value()) {
        AppendAny(*v);
      } else {
        AppendRaw("null");
      }
    } else if constexpr (requires {
                           v.begin()->first;
                           v.begin()->second;
                         }) {
      AppendRaw("{");
      for (const auto& [k, val] : v) {
        WriteKey(std::string_view(k));
        AppendAny(val);
      }
      AppendRaw("}");
    } else if constexpr (requires {
                           v.begin();
                           v.end();
                         }) {
      AppendRaw("[");
      bool first = true;
      for (const auto& item : v) {
        if (!first) AppendRaw(",");
        first = false;
        AppendAny(item);
      }
      AppendRaw("]");
    } else {
      static_assert(sizeof(T) == 0, "this type has no log form");
    }
  }

  detail::Entry* e_ = nullptr;
};

// The elements of a JSON array; handed to LogArray::MarshalLogArray.
class Array {
 public:
  Array& Str(std::string_view v);
  Array& Int64(int64_t v);
  Array& Uint64(uint64_t v);
  Array& Bool(bool v);
  Array& Float64(double v);
  Array& RawJSON(std::string_view json);
  Array& Object(const LogObject& obj);
  Array& Err(const base::Error& err);

 private:
  friend class Event;
  explicit Array(Event* ev) : ev_(ev) {}
  void Sep();
  Event* ev_;
};

// JSON string form with escapes; bytes that are not UTF-8 become U+FFFD.
void AppendJSONString(std::string* out, std::string_view s);
// The "time" text: 2025-03-07T09:15:02.000431+01:00, or …Z when the offset is zero.
void AppendLogTime(std::string* out, std::chrono::system_clock::time_point t, long utcOffsetSeconds);
// The same in the process's local time zone.
void AppendLocalLogTime(std::string* out, std::chrono::system_clock::time_point t);

}  // namespace kelvane::logger
