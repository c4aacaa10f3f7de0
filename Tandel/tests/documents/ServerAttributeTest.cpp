// ServerAttributeTest.cpp - locks, hooks and vector bounds of server attributes.
#include "support/DocumentTestSupport.hpp"

#include <Tandel/documents/ServerAttributeOperator.hpp>

#include <gtest/gtest.h>

using namespace Tandel;
using namespace TandelTest;

namespace
{
  // The vector code is a flag or-ed onto the type of the elements: a vector of integers is
  // 0x01000000 | 9 = 0x01000009.
  constexpr uint32_t AttributeTestInt = 9, AttributeTestText = 35, AttributeTestVector = 0x01000000;

  // The document is built from the server, so the server has to be declared first. The log comes
  // last and thus holds nothing from building the document.
  struct AttributeTestFixture
  {
    std::shared_ptr<DocServer> server = std::make_shared<DocServer>();
    std::shared_ptr<ServerDocument> doc = makeDocument(server);
    RecordingConnection connection{7};
    std::shared_ptr<ServerNode> item;
    LogCapture log;

    AttributeTestFixture()
    {
      item = makeNode(doc.get(), "item");
      // With false the addition is not announced to connections. The tests below pass false where
      // they expect only later calls, and true where the announcement is wanted or cleared.
      doc->rootNode()->addChildNode(item, false);
      doc->addConnection(&connection);
      // Drops whatever joining the document recorded, so each test starts with an empty list.
      connection.calls.clear();
    }
    QByteArray i32(int value) { return encodeValue(server->registry, AttributeTestInt, value); }
    QByteArray text(const QString& value) { return encodeValue(server->registry, AttributeTestText, value); }
  };
} // namespace

// A client may lock twice (the document hears both); another client is
// refused; a wrong unlocker is logged and changes nothing.
TEST(ServerAttributeLock, LockAndUnlock)
{
  AttributeTestFixture f;
  auto attribute = std::make_shared<ServerAttributeSimple>(f.doc.get(), "label", AttributeTestText);
  f.item->addChildAttribute(attribute, false);
  EXPECT_TRUE(attribute->lockToClient(3));
  EXPECT_TRUE(attribute->lockToClient(3));
  // The refused lock is not announced: the list below holds just the two calls of client 3.
  EXPECT_FALSE(attribute->lockToClient(4));
  EXPECT_EQ(f.connection.calls, QStringList({"attributeLocked label", "attributeLocked label"}));
  EXPECT_FALSE(attribute->unlockFromClient(4));
  EXPECT_EQ(attribute->lock().clientId, 3u);
  EXPECT_TRUE(f.log.contains(
    "ServerAttribute::unlockFromClient # Client trying to unlock (4) isn't the one holding the lock (3), attr label"));

  // The lock holder alone writes; the server's own id is refused too.
  EXPECT_FALSE(attribute->setSerializedValue(f.text("other"), 4));
  // The server's id gives no way around a lock, so server code that writes a locked attribute has
  // to expect false.
  EXPECT_FALSE(attribute->setSerializedValue(f.text("server"), ServerAttributeSimple::ServerClientId));
  EXPECT_TRUE(attribute->setSerializedValue(f.text("mine"), 3));
  // Equal bytes are accepted while locked and tell nobody.
  f.connection.calls.clear();
  // Client 4 does not hold the lock and was refused above with other bytes. This works because
  // equal bytes are accepted before the lock matters.
  EXPECT_TRUE(attribute->setSerializedValue(f.text("mine"), 4));
  EXPECT_TRUE(f.connection.calls.isEmpty());

  EXPECT_TRUE(attribute->unlockFromClient(3));
  // A client id of 0 means that nobody holds the lock.
  EXPECT_EQ(attribute->lock().clientId, 0u);
  EXPECT_EQ(f.connection.calls, QStringList({"attributeUnLocked label"}));

  f.log.clear();
  auto loose = std::make_shared<ServerAttributeSimple>(f.doc.get(), "loose", AttributeTestText);
  // Unlocking what was never locked fails without a message. The one above is logged because
  // another client held the lock.
  EXPECT_FALSE(loose->unlockFromClient(1));
  EXPECT_TRUE(f.log.texts().isEmpty());
}

// Hooks run before the document hears of the value; a detached host
// reaches no client.
TEST(ServerAttributeSimple, HooksAndAttachment)
{
  AttributeTestFixture f;
  // Writes into the connection's own call list, so hook and notification land in one sequence and
  // their order can be compared.
  struct Hook : ServerAttributeOperator
  {
    RecordingConnection* connection;
    int added = 0;
    void addedToAttribute(std::shared_ptr<ServerAttribute>) override { ++added; }
    void valueSetSimple(ServerAttributeSimple&) override { connection->calls << "hook"; }
  };
  auto hook = std::make_shared<Hook>();
  // The pointer has no initial value and must be set before the first value is, since
  // valueSetSimple() reads through it.
  hook->connection = &f.connection;
  auto attribute = std::make_shared<ServerAttributeSimple>(f.doc.get(), "count", AttributeTestInt);
  attribute->addOperator(hook);
  EXPECT_EQ(hook->added, 1);
  f.item->addChildAttribute(attribute, true);
  // Adding the attribute with true was announced, and that call is not part of the order checked
  // next.
  f.connection.calls.clear();
  EXPECT_TRUE(attribute->setSerializedValue(f.i32(5), 1));
  EXPECT_EQ(f.connection.calls, QStringList({"hook", "attributeSimpleChanged count"}));
  EXPECT_TRUE(attribute->valueHasBeenSet());
  EXPECT_EQ(attribute->asVariant().toInt(), 5);

  // Never added to the root, so its attribute takes the value but has no path to the connections.
  auto detached = makeNode(f.doc.get(), "detached");
  auto other = std::make_shared<ServerAttributeSimple>(f.doc.get(), "count", AttributeTestInt);
  detached->addChildAttribute(other, true);
  f.connection.calls.clear();
  EXPECT_TRUE(other->setSerializedValue(f.i32(1), 1));
  EXPECT_TRUE(f.connection.calls.isEmpty());

  // Bytes that do not decode are not a valid value.
  EXPECT_FALSE(attribute->isValid(QByteArray("ab")));
  // The call before it only tested the two bytes, where an integer takes four. The stored 5 is
  // untouched.
  EXPECT_TRUE(attribute->isValid());
}

// Every vector operation checks sizes, indexes and counts; what does not
// fit is refused and leaves values and count in agreement.
TEST(ServerAttributeVector, Bounds)
{
  AttributeTestFixture f;
  auto numbers =
    std::make_shared<ServerAttributeVectorContainer>(f.doc.get(), "numbers", AttributeTestVector | AttributeTestInt);
  f.item->addChildAttribute(numbers, false);
  const QByteArray one = f.i32(1), two = f.i32(2);
  struct Row
  {
    const char* name;
    // The closures capture by reference and run later, in the loop, so the container and the
    // encoded values must outlive the rows.
    std::function<bool()> change;
    bool applied;
    uint32_t count;
  };
  // All rows work on one container, so their order matters and each count builds on the row
  // before. Starting empty, the values go to 1, then 1 2 by an insert at index 1, which equals the
  // size and so appends, then 2 1 2 by setValues, 1 2 after erasing the first, and none at the
  // end. The largest 64-bit index is there because adding one to it wraps to 0, the huge count
  // because four bytes times it no longer fits 32 bits.
  const std::vector<Row> rows = {
    {"insert into empty", [&] { return numbers->elementInsert(0, one, 0); }, true, 1},
    {"insert past the end", [&] { return numbers->elementInsert(5, two, 0); }, false, 1},
    {"insert an empty element", [&] { return numbers->elementInsert(0, QByteArray(), 0); }, false, 1},
    {"insert two elements as one", [&] { return numbers->elementInsert(0, one + two, 0); }, false, 1},
    {"insert a short element", [&] { return numbers->elementInsert(0, "ab", 0); }, false, 1},
    {"append", [&] { return numbers->elementInsert(1, two, 0); }, true, 2},
    {"change out of range", [&] { return numbers->elementChange(2, one, 0); }, false, 2},
    {"change huge index", [&] { return numbers->elementChange(~uint64_t(0), one, 0); }, false, 2},
    {"change with a wrong size", [&] { return numbers->elementChange(0, one + one, 0); }, false, 2},
    {"erase out of range", [&] { return numbers->elementErase(2, 0); }, false, 2},
    {"values not of the count", [&] { return numbers->setValues(one + two, 3, 0); }, false, 2},
    {"count without values", [&] { return numbers->setValues(QByteArray(), 4, 0); }, false, 2},
    {"values with count 0", [&] { return numbers->setValues(one, 0, 0); }, false, 2},
    {"huge count", [&] { return numbers->setValues(one, 0xffffffffu, 0); }, false, 2},
    {"values of the count", [&] { return numbers->setValues(two + one + two, 3, 0); }, true, 3},
    {"erase first", [&] { return numbers->elementErase(0, 0); }, true, 2},
    {"erase all", [&] { return numbers->elementErase(0, 0) && numbers->elementErase(0, 0); }, true, 0},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    // The change runs here, once per row, and the two checks after it see its result. Refused rows
    // repeat the count of the row before.
    EXPECT_EQ(row.change(), row.applied);
    EXPECT_EQ(numbers->size(), row.count);
    // An encoded integer takes four bytes, so a count of 3 means 12 bytes. This catches a change
    // that updates only one of the two.
    EXPECT_EQ(numbers->values().size(), int(row.count) * 4);
  }
  // Empty results for every index once the last element went.
  EXPECT_TRUE(numbers->at(0).isEmpty());
  EXPECT_FALSE(numbers->elementAsVariant(0).isValid());
  // Twelve rows are refused but only nine errors are logged, so a refusal does not always mean an
  // error. A new row may change this number.
  EXPECT_EQ(f.log.texts(Torvik::Trace::ERROR).size(), 9) << f.log.texts().join('\n').toStdString();
}

// Texts carry their own length: elements of different sizes live side by
// side, and a length word that lies is refused.
TEST(ServerAttributeVector, TextElements)
{
  AttributeTestFixture f;
  const QByteArray a = f.text("a"), longer = f.text("a longer text");
  auto tags = std::make_shared<ServerAttributeVectorContainer>(f.doc.get(), "tags", a + longer, 2,
                                                               AttributeTestVector | AttributeTestText);
  ASSERT_EQ(tags->size(), 2u);
  EXPECT_EQ(tags->elementAsVariant(1).toString(), QStringLiteral("a longer text"));
  // The new element is longer than the old one, so the bytes of the element behind it have to
  // move.
  EXPECT_TRUE(tags->elementChange(0, longer, 0));
  QByteArray lying = a;
  // The first byte belongs to the length word. It now claims far more text than the single letter
  // that follows.
  lying[0] = char(100);
  EXPECT_FALSE(tags->elementInsert(0, lying, 0));
  // The bytes hold two complete elements, so a count of 3 runs out of data at the third.
  EXPECT_FALSE(tags->setValues(a + longer, 3, 0));
  EXPECT_EQ(tags->size(), 2u);

  // The same bytes with a count that does not fit leave the container empty.
  f.log.clear();
  auto broken = std::make_shared<ServerAttributeVectorContainer>(f.doc.get(), "tags", a + longer, 3,
                                                                 AttributeTestVector | AttributeTestText);
  EXPECT_EQ(broken->size(), 0u);
  // A constructor has no result to return, so the error in the log is the only sign besides the
  // empty container.
  EXPECT_EQ(f.log.texts(Torvik::Trace::ERROR).size(), 1);
}

// A client's change is applied only while no other client holds the lock;
// the other clients hear of it, the changing one does not.
TEST(ServerAttributeVector, LockAndFanOut)
{
  AttributeTestFixture f;
  // Declared after the fixture and so destroyed before it, while the document it was added to
  // still exists.
  RecordingConnection second{8};
  f.doc->addConnection(&second);
  auto numbers =
    std::make_shared<ServerAttributeVectorContainer>(f.doc.get(), "numbers", AttributeTestVector | AttributeTestInt);
  f.item->addChildAttribute(numbers, false);
  ASSERT_TRUE(numbers->elementInsert(0, f.i32(1), 0));
  // The lock goes by client id, and 7 is the id of the fixture's connection.
  ASSERT_TRUE(numbers->lockToClient(7));
  EXPECT_FALSE(numbers->elementChange(0, f.i32(2), 8));
  EXPECT_EQ(numbers->elementAsVariant(0).toInt(), 1);
  // The lock decides whether the change is applied, the acting connection who is left out when it
  // is announced. Both have to stand for client 7 here.
  f.doc->setActingConnection(&f.connection);
  f.connection.calls.clear();
  // The lock was announced as well, so both lists are emptied before the change.
  second.calls.clear();
  EXPECT_TRUE(numbers->elementChange(0, f.i32(3), 7));
  EXPECT_TRUE(f.connection.calls.isEmpty());
  EXPECT_EQ(second.calls, QStringList({"attributeVectorElementChanged numbers 0"}));
}

TEST(ServerAttributeTypes, ComparableAndVector)
{
  ServerAttributeTypeDefinition integer;
  integer.type = 9;
  EXPECT_TRUE(integer.isComparableType(9));
  // The relation holds in one direction only: a definition of type 9 accepts 47, but one of type
  // 47 does not accept 9.
  EXPECT_TRUE(integer.isComparableType(47));
  ServerAttributeTypeDefinition enumeration;
  enumeration.type = 47;
  EXPECT_FALSE(enumeration.isComparableType(9));
  ServerAttributeTypeDefinition color;
  color.type = 2;
  EXPECT_TRUE(color.isComparableType(48));
  EXPECT_FALSE(color.isComparableType(3));
  ServerAttributeTypeDefinition vector;
  vector.type = 0x80000003;
  EXPECT_TRUE(vector.isVectorType());
  EXPECT_FALSE(color.isVectorType());
  const uint64_t first = ServerAttribute::generateId();
  // Ids come from a counter. The exact step of one holds as long as nothing else takes an id
  // between the two calls.
  EXPECT_EQ(ServerAttribute::generateId(), first + 1);
}
