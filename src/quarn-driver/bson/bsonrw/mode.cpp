#include "quarn-driver/bson/bsonrw/mode.h"

namespace quarn::bson::bsonrw {

std::string_view String(mode m) {
  switch (m) {
    case mTopLevel:
      return "TopLevel";
    case mDocument:
      return "DocumentMode";
    case mArray:
      return "ArrayMode";
    case mValue:
      return "ValueMode";
    case mElement:
      return "ElementMode";
    case mCodeWithScope:
      return "CodeWithScopeMode";
    case mSpacer:
      return "CodeWithScopeSpacerFrame";
  }
  return "UnknownMode";
}

std::string_view TypeString(mode m) {
  switch (m) {
    case mTopLevel:
      return "TopLevel";
    case mDocument:
      return "Document";
    case mArray:
      return "Array";
    case mValue:
      return "Value";
    case mElement:
      return "Element";
    case mCodeWithScope:
      return "CodeWithScope";
    case mSpacer:
      return "CodeWithScopeSpacer";
  }
  return "Unknown";
}

std::string TransitionError::Message() const {
  std::string s = name;
  s += " can only ";
  s += action;
  if (destination != 0) {
    s += " a ";
    s += TypeString(destination);
  }
  s += " while positioned on a";
  const size_t n = modes.size();
  for (size_t ind = 0; ind < n; ++ind) {
    if (ind > 0 && n > 2) s += ',';
    if (ind == n - 1 && n > 1) s += " or";
    s += ' ';
    s += TypeString(modes[ind]);
  }
  s += " but is positioned on a ";
  s += TypeString(current);
  if (parent != 0) {
    s += " with parent ";
    s += TypeString(parent);
  }
  return s;
}

// The sentinels are leaked on purpose: they must outlive every static object that might still return them.
const base::Error& ErrEOD() {
  static const base::Error* const e = new base::Error(base::NewError("end of document"));
  return *e;
}

const base::Error& ErrEOA() {
  static const base::Error* const e = new base::Error(base::NewError("end of array"));
  return *e;
}

const base::Error& ErrInvalidJSON() {
  static const base::Error* const e = new base::Error(base::NewError("invalid JSON input"));
  return *e;
}

}  // namespace quarn::bson::bsonrw
