#pragma once
// The JSON form of Option<T>: none is null, a present value is T's own JSON form. A T with its own
// MarshalJSON / UnmarshalJSON members (UUID among others) is written and read through them; any other T
// through nlohmann's conversions. Kept apart from option.h so that only users of JSON pay for nlohmann.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/stack_error.h"
#include "quarnlib/option/option.h"

namespace quarnlib::option {

namespace detail {
template <typename T>
concept JSONMarshaler = requires(const T& v) {
  { v.MarshalJSON() } -> std::convertible_to<std::string>;
};
template <typename T>
concept JSONUnmarshaler = requires(T& v, std::string_view b) {
  { v.UnmarshalJSON(b) } -> std::same_as<base::Status>;
};
}  // namespace detail

// "null" for none; otherwise the held value's JSON text. A writer error (such as a text that is not
// UTF-8) is returned.
template <typename T>
base::Result<std::string> MarshalJSON(const Option<T>& o) {
  const T* held = OptionAccess<T>::Held(o);
  if (held == nullptr) return std::string("null");
  if constexpr (detail::JSONMarshaler<T>) {
    return std::string(held->MarshalJSON());
  } else {
    try {
      return nlohmann::json(*held).dump();
    } catch (const nlohmann::json::exception& e) {
      return base::NewWithStack(e.what());
    }
  }
}

// Exactly the four bytes "null" make the option none (no blanks are skipped); any other text is decoded
// into a fresh T, and on failure the option keeps what it held.
template <typename T>
base::Status UnmarshalJSON(Option<T>& o, std::string_view b) {
  if (b == "null") {
    OptionAccess<T>::Clear(o);
    return nullptr;
  }
  auto fresh = std::make_shared<T>();
  if constexpr (detail::JSONUnmarshaler<T>) {
    if (base::Status s = fresh->UnmarshalJSON(b); !s.ok()) return s;
  } else {
    try {
      nlohmann::json::parse(b).get_to(*fresh);
    } catch (const nlohmann::json::exception& e) {
      return base::NewWithStack(e.what());
    }
  }
  OptionAccess<T>::Set(o, std::move(fresh));
  return nullptr;
}

}  // namespace quarnlib::option

// Options inside records that nlohmann converts: none is null.
template <typename T>
struct nlohmann::adl_serializer<quarnlib::option::Option<T>> {
  static void to_json(nlohmann::json& j, const quarnlib::option::Option<T>& o) {
    base::Result<std::string> text = quarnlib::option::MarshalJSON(o);
    if (!text.ok()) throw nlohmann::json::other_error::create(599, text.error().Message(), nullptr);
    j = nlohmann::json::parse(*text);
  }
  static void from_json(const nlohmann::json& j, quarnlib::option::Option<T>& o) {
    base::Status s = quarnlib::option::UnmarshalJSON(o, j.dump());
    if (!s.ok()) throw nlohmann::json::other_error::create(599, s.error().Message(), nullptr);
  }
};
