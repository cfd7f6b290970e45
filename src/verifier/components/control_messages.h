#pragma once
// The control messages with which a hash controller tells a component that its collection was dropped, is
// no longer verified or is being shut down. Plain values; thread-safe to copy.
#include <string>

namespace verifier::components {

enum class MessageType : int {
  CollectionDropped = 0,
  InitialHashingDone = 1,  // named, but nothing sends it and every receiver ignores it
  Shutdown = 2,
  IgnoreCollection = 3,
};
// "CollectionDropped", "InitialHashingDone", "Shutdown", "IgnoreCollection", or "MessageType(<n>)".
std::string String(MessageType t);

// A control message; the three kinds carry nothing but their type.
class Message {
 public:
  components::MessageType MessageType() const { return type_; }
  // "CollectionDroppedMessage", "ShutdownMessage", "IgnoreCollectionMessage", or "Message(<n>)".
  std::string TypeName() const;

 protected:
  explicit Message(components::MessageType t) : type_(t) {}

 private:
  components::MessageType type_;
};

struct CollectionDroppedMessage : Message {
  CollectionDroppedMessage() : Message(MessageType::CollectionDropped) {}
};
struct ShutdownMessage : Message {
  ShutdownMessage() : Message(MessageType::Shutdown) {}
};
struct IgnoreCollectionMessage : Message {
  IgnoreCollectionMessage() : Message(MessageType::IgnoreCollection) {}
};

// A message of any type, for tests of receivers that must ignore types they do not act on.
struct RawMessage : Message {
  explicit RawMessage(components::MessageType t) : Message(t) {}
};

}  // namespace verifier::components
