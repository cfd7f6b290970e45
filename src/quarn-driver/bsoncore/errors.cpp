/*
 * Builds the error values and message texts used by the BSON views. The New functions wrap a typed
 * error in a base::Error, and the two length errors share one helper so that their wording differs
 * only in the leading word.
 */
#include "quarn-driver/bsoncore/errors.h"

namespace quarn::bsoncore {

KL_FIXED_ERROR(ErrEmptyKey, "empty key provided")
KL_FIXED_ERROR(ErrElementNotFound, "element not found")
KL_FIXED_ERROR(ErrOutOfBounds, "out of bounds")

bool InsufficientBytesError::Equal(const base::Error& other) const {
  // A null error is refused first; after that only the dynamic type counts, so the stored views
  // are not compared.
  return other && dynamic_cast<const InsufficientBytesError*>(other.get()) != nullptr;
}

std::string InvalidDepthTraversalError::Message() const {
  return "attempt to traverse into " + Key + ", but it's type is " + bsontype::TypeName(Type) + ", not " +
         bsontype::TypeName(bsontype::Type::EmbeddedDocument) + " nor " + bsontype::TypeName(bsontype::Type::Array);
}

// Bases are initialised before members, so the message reads method before it is moved into
// Method.
ElementTypeError::ElementTypeError(std::string method, bsontype::Type type)
    : base::ProgrammingError("Call of " + method + " on " + bsontype::TypeName(type) + " type"),
      Method(std::move(method)),
      Type(type) {}

base::Error NewInsufficientBytesError(ByteView source, ByteView remaining) {
  return base::MakeError<InsufficientBytesError>(source, remaining);
}

namespace {
// Gives, for example, "array length exceeds available bytes. length=20 remainingBytes=12".
base::Error lengthError(const char* kind, int length, int available) {
  return base::MakeError<ValidationError>(std::string(kind) + " length exceeds available bytes. length=" +
                                          std::to_string(length) + " remainingBytes=" + std::to_string(available));
}
}  // namespace

base::Error NewDocumentLengthError(int length, int available) { return lengthError("document", length, available); }
base::Error NewArrayLengthError(int length, int available) { return lengthError("array", length, available); }

}  // namespace quarn::bsoncore
