// AttributeActionsTest.cpp - the attribute, vector and stream actions as the
// node-sync factory makes them: which class serves which message, where the
// handler sends it, whether a per-node document takes it outside a
// transaction, and which transaction slots make a validated end fail.
#include <Tandel/messages/EngineMessagesAttribute.hpp>
#include <Tandel/messages/EngineMessagesVector.hpp>
#include <Tandel/messages/MessageReader.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/messages/MessageWriter.hpp>
#include <Tandel/sync/ServerNodeSyncAction.hpp>
#include <Tandel/sync/ServerNodeSyncActionFactory.hpp>

#include <Wendrel/BundleCore.hpp>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using namespace Tandel;

namespace
{
  struct ClassRow
  {
    MessageType type;
    const char* className;
    int32_t target;
    bool allowedOutside;
    /// Whether `validate` is the base's, which fails a validated end.
    bool baseValidate;
  };

  const ClassRow classRows[] = {
    {MESSAGE_ATTRIBUTE_SIMPLE_INTRODUCE, "Tandel::ServerActionAttributeSimpleIntroduce", 1, false, false},
    {MESSAGE_ATTRIBUTE_INTRODUCE_ONLY_ID, "Tandel::ServerActionAttributeIntroduceOnlyId", 1, true, true},
    {MESSAGE_ATTRIBUTE_SIMPLE_CHANGE, "Tandel::ServerActionAttributeSimpleChange", 1, false, false},
    {MESSAGE_ATTRIBUTE_LOCK, "Tandel::ServerActionAttributeLock", 1, true, true},
    {MESSAGE_ATTRIBUTE_UNLOCK, "Tandel::ServerActionAttributeUnlock", 1, true, true},
    {MESSAGE_ATTRIBUTE_VECTOR_INTRODUCE_FULL, "Tandel::ServerActionAttributeVectorIntroduceFull", 1, false, false},
    {MESSAGE_ATTRIBUTE_VECTOR_ELEMENT_INSERT, "Tandel::ServerActionAttributeVectorElementInsert", 1, false, true},
    {MESSAGE_ATTRIBUTE_VECTOR_ELEMENT_CHANGED, "Tandel::ServerActionAttributeVectorElementChange", 1, false, true},
    {MESSAGE_ATTRIBUTE_VECTOR_CHANGE, "Tandel::ServerActionAttributeVectorChange", 1, false, false},
    {MESSAGE_ATTRIBUTE_VECTOR_ELEMENT_ERASED, "Tandel::ServerActionAttributeVectorElementErase", 1, false, true},
    {MESSAGE_DOCUMENT_CONNECTION_ACTIVE, "Tandel::ServerActionDocumentConnectionActive", 0, true, true},
    {MESSAGE_DOCUMENT_END, "Tandel::ServerActionDocumentEnd", 1, true, true},
  };
} // namespace

// Every message has its class, target and outside-transaction flag.
TEST(AttributeActionsTest, FactoryMakesEachClass)
{
  const ServerNodeSyncActionFactory& factory = ServerNodeSyncActionFactory::instance();
  for (const ClassRow& row : classRows)
  {
    SCOPED_TRACE(row.className);
    const auto action = factory.create(row.type);
    ASSERT_TRUE(action);
    EXPECT_EQ(action->className(), QByteArray(row.className));
    EXPECT_EQ(action->target(), row.target);
    EXPECT_EQ(action->allowedOutsideTransaction(), row.allowedOutside);
  }
  // Deletions and the vector id-only introduction have no server class.
  EXPECT_FALSE(factory.hasFactory(MESSAGE_ATTRIBUTE_DELETE));
  EXPECT_FALSE(factory.hasFactory(MESSAGE_ATTRIBUTE_VECTOR_INTRODUCE_ONLY_ID));
  EXPECT_FALSE(factory.hasFactory(MESSAGE_DOCUMENT_BEGIN));
}

// A bundle of attribute messages becomes one action per message, each holding
// the fields it was sent with.
TEST(AttributeActionsTest, BundleBecomesActions)
{
  Wendrel::BundleCore bundle;
  MessageWriter writer(bundle, nullptr, ProtocolVersion_3_2_0);
  MessageAttributeSimpleChange change;
  change.attributeId = 4;
  change.value = "v";
  change.write(writer);
  MessageAttributeVectorElementErased erase;
  erase.attributeId = 5;
  erase.index = 2;
  erase.write(writer);

  MessageReader reader(bundle, nullptr, ProtocolVersion_3_2_0);
  ServerNodeSyncActionFactory::ActionList actions;
  ServerNodeSyncActionFactory::instance().addActionsToList(reader, actions);
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0]->className(), QByteArray("Tandel::ServerActionAttributeSimpleChange"));
  EXPECT_EQ(actions[1]->className(), QByteArray("Tandel::ServerActionAttributeVectorElementErase"));

  Wendrel::BundleCore again;
  MessageWriter rewriter(again, nullptr, ProtocolVersion_3_2_0);
  for (const auto& action : actions)
    action->write(rewriter);
  EXPECT_EQ(again.packet(), bundle.packet());
}
