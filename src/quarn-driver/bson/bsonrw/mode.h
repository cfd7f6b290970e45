#pragma once
// Positions of the streaming readers and writers (`mode`), the position error TransitionError and the
// sentinel errors that end a document or an array. Immutable values; thread-safe.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quarn::bson::bsonrw {

// The kind of position a reader or writer frame stands for. 0 means "no mode" and occurs only inside a
// TransitionError (no destination, no parent); values outside 1..7 render as unknown.
enum mode : int64_t {
  mTopLevel = 1,
  mDocument = 2,
  mArray = 3,
  mValue = 4,
  mElement = 5,
  mCodeWithScope = 6,
  mSpacer = 7,  // writer only: between a code-with-scope frame and the frame of its scope document
};

// The plain-text name ("TopLevel", "DocumentMode", ..., "UnknownMode"), used by the writers' end errors.
std::string_view String(mode m);
// The name used inside TransitionError texts ("TopLevel", "Document", ..., "Unknown").
std::string_view TypeString(mode m);

// How many frames a pop from a frame of mode m leaves: 1 from an Element or Value frame; 2 from a Document,
// Array or CodeWithScope frame (the container ends together with the Element or Value frame that announced
// it); 0 from any other frame.
inline int framesToPop(mode m) {
  switch (m) {
    case mElement:
    case mValue:
      return 1;
    case mDocument:
    case mArray:
    case mCodeWithScope:
      return 2;
    default:
      return 0;
  }
}

// An operation called in a position where it is not allowed.
class TransitionError final : public base::ErrorBase {
 public:
  TransitionError() = default;
  TransitionError(std::string name, mode parent, mode current, mode destination, std::vector<mode> modes,
                  std::string action)
      : name(std::move(name)),
        parent(parent),
        current(current),
        destination(destination),
        modes(std::move(modes)),
        action(std::move(action)) {}

  std::string Message() const override;

  std::string name;         // the refused operation, e.g. "ReadDocument"
  mode parent{};            // mode of the frame below the current one; 0 at the bottom frame
  mode current{};           // mode of the current frame
  mode destination{};       // the mode the operation would have entered; 0 for scalar operations
  std::vector<mode> modes;  // where the operation is allowed, in the operation's order
  std::string action;       // "read" or "write"
};

// "end of document": returned by ReadElement when the document (or code-with-scope scope) has no more
// elements. One value for the whole process, compared by identity.
const base::Error& ErrEOD();
// "end of array": returned by ReadValue when the array has no more values.
const base::Error& ErrEOA();
// "invalid JSON input": returned by the Extended JSON parser and reader.
const base::Error& ErrInvalidJSON();

}  // namespace quarn::bson::bsonrw
