// FanOutSendTest.cpp - value changes sent to many connections of one
// document: the bytes of a change are shared between connections, and each
// connection still gets its own write id and the value of the moment.
#include "support/DocConnTestSupport.hpp"

#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/sync/ServerDocumentConnection.hpp>

#include <gtest/gtest.h>

using namespace DocConnTest;
using namespace Tandel;

// Connections that opened the document at different moments number its
// attributes differently; a run of changes (two attributes with equal
// values, then a new value) reaches each one under its own write ids, in
// order, with the right value every time.
TEST(FanOutSend, EachConnectionGetsItsOwnWriteIdsAndTheCurrentValue)
{
  World world;
  ASSERT_TRUE(world.started());
  auto doc = world.makeDocument("fan-out-ids");
  auto b = addNode(doc->rootNode(), "b");
  auto bValue = addNumber(b, "value", 1);
  Client& early = world.addClient();
  auto dcEarly = early.open(doc, 1);
  world.settle();
  // Sorts before "b": the connections that open from now on number it first.
  auto a = addNode(doc->rootNode(), "a");
  auto aValue = addNumber(a, "value", 1);
  Client& late = world.addClient();
  Client& later = world.addClient();
  auto dcLate = late.open(doc, 1);
  auto dcLater = later.open(doc, 1);
  world.settle();

  const std::vector<std::pair<Client*, ServerDocumentConnection*>> clients{
    {&early, dcEarly.get()}, {&late, dcLate.get()}, {&later, dcLater.get()}};
  ASSERT_NE(dcEarly->attributeWriteId(*bValue), dcLate->attributeWriteId(*bValue));
  ASSERT_EQ(dcLate->attributeWriteId(*bValue), dcLater->attributeWriteId(*bValue));
  for (const auto& [client, dc] : clients)
    client->recorder->lines.clear();

  const uint32_t server = ServerAttributeSimple::ServerClientId;
  bValue->setSerializedValue(numberBytes(7), server);
  aValue->setSerializedValue(numberBytes(7), server);
  bValue->setSerializedValue(numberBytes(8), server);
  world.settle();

  for (const auto& [client, dc] : clients)
  {
    const QString wb = QString::number(dc->attributeWriteId(*bValue));
    const QString wa = QString::number(dc->attributeWriteId(*aValue));
    EXPECT_EQ(withoutBrackets(client->recorder->lines),
              (QStringList{"set w" + wb + " " + numberHex(7), "set w" + wa + " " + numberHex(7),
                           "set w" + wb + " " + numberHex(8)}))
      << "connection " << dc->connectionId();
  }
}
