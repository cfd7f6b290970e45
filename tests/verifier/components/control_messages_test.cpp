#include "verifier/components/control_messages.h"

#include <gtest/gtest.h>

namespace verifier::components {
namespace {

TEST(ControlMessages, TypesAndTheirNames) {
  EXPECT_EQ(String(MessageType::InitialHashingDone), "InitialHashingDone");
  EXPECT_EQ(String(static_cast<MessageType>(7)), "MessageType(7)");
  EXPECT_EQ(CollectionDroppedMessage().MessageType(), MessageType::CollectionDropped);
  EXPECT_EQ(ShutdownMessage().MessageType(), MessageType::Shutdown);
  EXPECT_EQ(IgnoreCollectionMessage().MessageType(), MessageType::IgnoreCollection);
  // The names a controller's refusal of a message it does not forward is written with.
  EXPECT_EQ(CollectionDroppedMessage().TypeName(), "CollectionDroppedMessage");
  EXPECT_EQ(ShutdownMessage().TypeName(), "ShutdownMessage");
  EXPECT_EQ(IgnoreCollectionMessage().TypeName(), "IgnoreCollectionMessage");
  EXPECT_EQ(RawMessage(MessageType::InitialHashingDone).TypeName(), "Message(1)");
}

}  // namespace
}  // namespace verifier::components
