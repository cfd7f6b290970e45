#pragma once
// Flags declared once. A FlagDescriptor holds a flag's definition, how its value reaches the record the
// program reads (or who else reads it), and the fields it puts in that record's log line; a FlagTable holds
// the descriptors of one record and generates from them the flag list, the read into the record and the log
// line. The log line does not follow the flag order, so the table takes the line's order as a list of keys.
// A descriptor may also name the record field it fills; with the fields no flag fills, named beside the
// table, these make the record's field-by-field form (its fields under their own names, in its order).
// A table that reads a flag into nothing, reads it as another kind, declares a name twice, or has a log
// field without a place in the line (or a place nothing writes) is a mistake in the program: building it
// throws base::ProgrammingError. Immutable once built; safe to share between threads.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/format.h"
#include "base/programming_error.h"
#include "kelvane/config/cli/cli.h"
#include "kelvane/log/logger/event.h"
#include "quarnlib/option/option.h"

namespace kelvane::cli {

// One value of the record's field-by-field form, as the field holds it.
using FieldValue = std::variant<std::string_view, bool, int64_t, int32_t, double, std::chrono::nanoseconds>;

// A field of the record under its own name. `offset` is where the field lies in the record, so that the
// fields sort into their declaration order whatever order they were named in.
template <typename Record>
struct RecordField {
  std::string name;
  std::ptrdiff_t offset = 0;
  std::function<FieldValue(const Record&)> read;
};

template <typename Record, typename T>
RecordField<Record> Field(std::string name, T Record::*member) {
  const Record probe{};
  RecordField<Record> f;
  f.name = std::move(name);
  f.offset = reinterpret_cast<const char*>(&(probe.*member)) - reinterpret_cast<const char*>(&probe);
  f.read = [member](const Record& r) -> FieldValue { return FieldValue(r.*member); };
  return f;
}

// Puts a flag's value into the record; `kind` is the kind it reads, which must be the flag's own. `field`
// names the field it fills, for the record's field-by-field form; unnamed, the field is left out of it.
template <typename Record>
struct Fill {
  Kind kind = Kind::kString;
  std::function<void(Record&, const Value& value, bool set)> apply;
  RecordField<Record> field;
};

// Writes one field of the record's log line under `key`, or nothing for a field left out of this line.
template <typename Record>
using LogWrite = std::function<void(const Record&, std::string_view key, logger::Event&)>;

// A field of the log line: `path` is its key, or "object.key" for a key of a nested object.
template <typename Record>
struct LogField {
  std::string path;
  LogWrite<Record> write;
};

template <typename Record>
struct FlagDescriptor {
  Flag flag;
  Fill<Record> fill;   // empty when readBy says who reads the value instead
  std::string readBy;  // e.g. "the before-hook"; empty when fill puts the value into the record
  std::vector<LogField<Record>> log;
};

namespace detail {

template <typename T>
struct OptionOf {
  using type = void;
};
template <typename T>
struct OptionOf<quarnlib::option::Option<T>> {
  using type = T;
};

template <typename T>
constexpr Kind KindFor() {
  if constexpr (std::is_same_v<T, std::string>) {
    return Kind::kString;
  } else if constexpr (std::is_same_v<T, bool>) {
    return Kind::kBool;
  } else if constexpr (std::is_floating_point_v<T>) {
    return Kind::kFloat;
  } else {
    static_assert(std::is_integral_v<T>, "a flag fills a string, bool, floating-point or integer field");
    return Kind::kInt;
  }
}

template <typename T>
T FromValue(const Value& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return std::get<std::string>(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return std::get<bool>(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return std::get<double>(v);
  } else {
    return static_cast<T>(std::get<int64_t>(v));  // a narrower field keeps the low bits
  }
}

}  // namespace detail

// The flag's value into the field as it is; an Option field is present only when the flag is set.
template <typename Record, typename T>
Fill<Record> Into(T Record::*field) {
  using Inner = typename detail::OptionOf<T>::type;
  if constexpr (std::is_void_v<Inner>) {
    return {detail::KindFor<T>(), [field](Record& r, const Value& v, bool) { r.*field = detail::FromValue<T>(v); },
            {}};
  } else {
    return {detail::KindFor<Inner>(), [field](Record& r, const Value& v, bool set) {
              if (set) r.*field = quarnlib::option::Some(detail::FromValue<Inner>(v));
            },
            {}};
  }
}

// The same, into the field named `name` in the record's field-by-field form.
template <typename Record, typename T>
Fill<Record> Into(std::string name, T Record::*field) {
  Fill<Record> f = Into(field);
  f.field = Field(std::move(name), field);
  return f;
}

// The flag's value, read as `In` and converted, into the field.
template <typename In, typename Record, typename T, typename Convert>
Fill<Record> Converted(T Record::*field, Convert convert) {
  return {detail::KindFor<In>(),
          [field, convert](Record& r, const Value& v, bool) { r.*field = convert(detail::FromValue<In>(v)); },
          {}};
}

// The same, into the field named `name` in the record's field-by-field form.
template <typename In, typename Record, typename T, typename Convert>
Fill<Record> Converted(std::string name, T Record::*field, Convert convert) {
  Fill<Record> f = Converted<In>(field, std::move(convert));
  f.field = Field(std::move(name), field);
  return f;
}

// How the log line writes a field's value: strings, booleans and integers as JSON, durations as duration
// text, and an Option only when present.
inline void WriteLogValue(logger::Event& e, std::string_view key, std::string_view v) { e.Str(key, v); }
inline void WriteLogValue(logger::Event& e, std::string_view key, bool v) { e.Bool(key, v); }
inline void WriteLogValue(logger::Event& e, std::string_view key, int64_t v) { e.Int64(key, v); }
inline void WriteLogValue(logger::Event& e, std::string_view key, int32_t v) { e.Int32(key, v); }
inline void WriteLogValue(logger::Event& e, std::string_view key, std::chrono::nanoseconds v) {
  e.Str(key, base::FormatDuration(v));
}
template <typename T>
void WriteLogValue(logger::Event& e, std::string_view key, const quarnlib::option::Option<T>& v) {
  if (v.IsSome()) WriteLogValue(e, key, v.MustGet());
}

// The field as it is.
template <typename Record, typename T>
LogField<Record> Log(std::string path, T Record::*field) {
  return {std::move(path),
          [field](const Record& r, std::string_view key, logger::Event& e) { WriteLogValue(e, key, r.*field); }};
}

// The field, left out of the line while it holds `omitted`.
template <typename Record, typename T>
LogField<Record> LogUnless(std::string path, T Record::*field, std::type_identity_t<T> omitted) {
  return {std::move(path), [field, omitted](const Record& r, std::string_view key, logger::Event& e) {
            if (r.*field != omitted) WriteLogValue(e, key, r.*field);
          }};
}

template <typename Record>
class FlagTable {
 public:
  // `extraLog` holds the log fields that come from no flag; `logOrder` every log field's path, in the order
  // of the line (the keys of one nested object together); `extraFields` the named record fields no flag
  // fills (the table's owner fills them).
  FlagTable(std::vector<FlagDescriptor<Record>> flags, std::vector<LogField<Record>> extraLog,
            const std::vector<std::string_view>& logOrder, std::vector<RecordField<Record>> extraFields = {})
      : flags_(std::move(flags)), extra_(std::move(extraLog)) {
    checkFlags();
    placeLog(logOrder);
    collectFields(std::move(extraFields));
  }
  // The placed log fields point into the table itself.
  FlagTable(const FlagTable&) = delete;
  FlagTable& operator=(const FlagTable&) = delete;

  const std::vector<FlagDescriptor<Record>>& Descriptors() const { return flags_; }

  // The flag definitions, in declaration order.
  std::vector<Flag> Definitions() const {
    std::vector<Flag> out;
    out.reserve(flags_.size());
    for (const FlagDescriptor<Record>& d : flags_) out.push_back(d.flag);
    return out;
  }

  // The named record fields, in the record's declaration order: its field-by-field form.
  const std::vector<RecordField<Record>>& Fields() const { return fields_; }

  // Puts the value of every flag that has a fill into the record.
  void Read(const Context& ctx, Record& r) const {
    for (const FlagDescriptor<Record>& d : flags_) {
      if (!d.fill.apply) continue;
      bool set = ctx.IsSet(d.flag.name);  // throws for a flag the context does not define
      d.fill.apply(r, *ctx.Get(d.flag.name), set);
    }
  }

  // Writes the record's log fields in the line's order.
  void WriteLog(const Record& r, logger::Event& e) const {
    for (size_t i = 0; i < placed_.size();) {
      const Placed& p = placed_[i];
      if (p.object.empty()) {
        (*p.write)(r, p.key, e);
        ++i;
        continue;
      }
      size_t end = i;
      while (end < placed_.size() && placed_[end].object == p.object) ++end;
      e.Dict(p.object, [&](logger::Event& d) {
        for (size_t j = i; j < end; ++j) (*placed_[j].write)(r, placed_[j].key, d);
      });
      i = end;
    }
  }

 private:
  struct Placed {
    std::string object;  // empty at the top level
    std::string key;
    const LogWrite<Record>* write;
  };

  void checkFlags() const {
    std::vector<std::string_view> names;
    for (const FlagDescriptor<Record>& d : flags_) {
      const Flag& f = d.flag;
      names.push_back(f.name);
      for (const std::string& a : f.aliases) names.push_back(a);
      if (!d.fill.apply && d.readBy.empty()) {
        throw base::ProgrammingError(fmt::format("flag {} is read into nothing", f.name));
      }
      if (d.fill.apply && !d.readBy.empty()) {
        throw base::ProgrammingError(fmt::format("flag {} is read into the record and by {}", f.name, d.readBy));
      }
      if (d.fill.apply && d.fill.kind != f.kind) {
        throw base::ProgrammingError(
            fmt::format("flag {} ({}) is read as {}", f.name, KindName(f.kind), KindName(d.fill.kind)));
      }
    }
    std::sort(names.begin(), names.end());
    if (auto dup = std::adjacent_find(names.begin(), names.end()); dup != names.end()) {
      throw base::ProgrammingError(fmt::format("flag name {} is declared twice", *dup));
    }
  }

  void placeLog(const std::vector<std::string_view>& logOrder) {
    std::vector<const LogField<Record>*> fields;
    for (const FlagDescriptor<Record>& d : flags_) {
      for (const LogField<Record>& f : d.log) fields.push_back(&f);
    }
    for (const LogField<Record>& f : extra_) fields.push_back(&f);
    for (const LogField<Record>* f : fields) {
      if (!f->write) throw base::ProgrammingError(fmt::format("log field {} has no writer", f->path));
      if (std::count(logOrder.begin(), logOrder.end(), f->path) != 1) {
        throw base::ProgrammingError(fmt::format("log field {} has no single place in the line", f->path));
      }
    }
    for (std::string_view path : logOrder) {
      auto writers = std::count_if(fields.begin(), fields.end(), [&](const auto* f) { return f->path == path; });
      if (writers != 1) {
        throw base::ProgrammingError(fmt::format("log field {} is written {} times, not once", path, writers));
      }
      const LogField<Record>* f =
          *std::find_if(fields.begin(), fields.end(), [&](const auto* x) { return x->path == path; });
      size_t dot = path.find('.');
      Placed p;
      if (dot != std::string_view::npos) {
        p.object = std::string(path.substr(0, dot));
        p.key = std::string(path.substr(dot + 1));
      } else {
        p.key = std::string(path);
      }
      p.write = &f->write;
      // One nested object is written once, so its keys must stand together.
      if (!p.object.empty() && (placed_.empty() || placed_.back().object != p.object)) {
        for (const Placed& q : placed_) {
          if (q.object == p.object) {
            throw base::ProgrammingError(fmt::format("log field {} stands apart from its object", path));
          }
        }
      }
      placed_.push_back(std::move(p));
    }
  }

  void collectFields(std::vector<RecordField<Record>> extra) {
    for (const FlagDescriptor<Record>& d : flags_) {
      if (!d.fill.field.name.empty()) fields_.push_back(d.fill.field);
    }
    for (RecordField<Record>& f : extra) fields_.push_back(std::move(f));
    for (const RecordField<Record>& f : fields_) {
      if (f.name.empty() || !f.read) throw base::ProgrammingError("a record field has no name or no reader");
    }
    std::sort(fields_.begin(), fields_.end(), [](const auto& a, const auto& b) { return a.offset < b.offset; });
    for (size_t i = 1; i < fields_.size(); ++i) {
      if (fields_[i].offset == fields_[i - 1].offset) {
        throw base::ProgrammingError(
            fmt::format("record fields {} and {} are one field", fields_[i - 1].name, fields_[i].name));
      }
    }
    std::vector<std::string_view> names;
    for (const RecordField<Record>& f : fields_) names.push_back(f.name);
    std::sort(names.begin(), names.end());
    if (auto dup = std::adjacent_find(names.begin(), names.end()); dup != names.end()) {
      throw base::ProgrammingError(fmt::format("record field name {} is given twice", *dup));
    }
  }

  std::vector<FlagDescriptor<Record>> flags_;
  std::vector<LogField<Record>> extra_;
  std::vector<RecordField<Record>> fields_;  // sorted by offset
  std::vector<Placed> placed_;  // points into flags_ and extra_, which never change after construction
};

}  // namespace kelvane::cli
