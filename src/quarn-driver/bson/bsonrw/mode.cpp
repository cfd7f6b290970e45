/*
 * Turns frame positions into text, in one form for the writers' end errors and another for
 * position errors. Message assembles its sentence from the fields of a TransitionError, naming
 * modes through TypeString and leaving out a destination or parent that is 0.
 */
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
    // With three or more modes, each one after the first gets a comma and the last also gets "or",
    // as in "TopLevel, Element, or Value". Two modes give "Element or Value" without a comma, and
    // one stands alone.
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

KL_FIXED_ERROR(ErrEOD, "end of document")
KL_FIXED_ERROR(ErrEOA, "end of array")
KL_FIXED_ERROR(ErrInvalidJSON, "invalid JSON input")

}  // namespace quarn::bson::bsonrw
