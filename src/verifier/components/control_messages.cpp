/*
 * Turns control message types into readable text, with the number as the fallback for a type that
 * has no name.
 */
#include "verifier/components/control_messages.h"

#include <fmt/format.h>

namespace verifier::components {

std::string String(MessageType t) {
  switch (t) {
    case MessageType::CollectionDropped:
      return "CollectionDropped";
    case MessageType::InitialHashingDone:
      return "InitialHashingDone";
    case MessageType::Shutdown:
      return "Shutdown";
    case MessageType::IgnoreCollection:
      return "IgnoreCollection";
  }
  // Reached by a value outside the enumerators, which RawMessage can carry: 7 gives
  // "MessageType(7)".
  return fmt::format("MessageType({})", static_cast<int>(t));
}

std::string Message::TypeName() const {
  switch (type_) {
    case MessageType::CollectionDropped:
      return "CollectionDroppedMessage";
    case MessageType::Shutdown:
      return "ShutdownMessage";
    case MessageType::IgnoreCollection:
      return "IgnoreCollectionMessage";
    // InitialHashingDone has no message struct of its own and lands here as "Message(1)".
    default:
      return fmt::format("Message({})", static_cast<int>(type_));
  }
}

}  // namespace verifier::components
