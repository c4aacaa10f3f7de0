// ClientAssetNodeTest.cpp - the client state an asset node derives from the
// server's attributes and the client's copy of the asset, as a table: the
// state, its progress pair and its message, with no document connection
// (so no transfer can start and only the state logic runs).
#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/elements/AssetNode.hpp>

#include <Attrix/Attribute.hpp>
#include <Attrix/AttributeT.hpp>

#include <gtest/gtest.h>

#include <vector>

using Tandel::AssetNode;
using State = AssetNode::ClientState;

namespace
{
  // One row: server, serverReceived and uploader go into the node's attributes, localReceived and
  // verified into the client's copy, and the last three fields are what the node must derive from
  // them.
  struct ClientAssetNodeCase
  {
    const char* what;
    AssetNode::ServerState server;
    uint64_t serverReceived;
    // Written to "connection-id"; 0 means that no connection is uploading.
    uint32_t uploader;
    uint64_t localReceived;
    // True in exactly the rows whose localReceived equals Size, and both of those expect Ready.
    bool verified;
    State state;
    // Received and total bytes. The first number depends on the state: the Error rows expect the
    // client's own count (300 of 1000), the WaitingForUpload rows 0 although the server has 400,
    // and the last row the server's 200.
    AssetNode::Progress progress;
    const char* message;
  };

  // T must be exactly the attribute's value type: for another type, or a missing attribute, the
  // cast gives null and the assertion fails with the name.
  template <typename T>
  void setNumber(AssetNode& node, const char* name, T value)
  {
    auto* attribute = dynamic_cast<Attrix::AttributeT<T>*>(node.attribute(name));
    ASSERT_TRUE(attribute) << name;
    attribute->setValue(value, Attrix::Attribute::USER);
  }
} // namespace

TEST(ClientAssetNode, UpdateClientStateTable)
{
  constexpr uint64_t Size = 1000;
  const std::vector<ClientAssetNodeCase> cases = {
    {"complete here, complete on the server", AssetNode::Ready, Size, 0, Size, true, State::Ready, {Size, Size}, ""},
    {"another connection uploads", AssetNode::Receiving, 400, 77, 0, false, State::WaitingForUpload, {0, Size}, ""},
    {"the server receives from no connection",
     AssetNode::Receiving,
     400,
     0,
     0,
     false,
     State::WaitingForUpload,
     {0, Size},
     ""},
    {"on the server, missing here, nobody to fetch it",
     AssetNode::Ready,
     Size,
     0,
     300,
     false,
     State::Error,
     {300, Size},
     "Internal error"},
    {"idle on the server and not here",
     AssetNode::Idle,
     200,
     0,
     100,
     false,
     State::Error,
     {100, Size},
     "Missing asset"},
    {"complete here, the server waits for it", AssetNode::Idle, 200, 0, Size, true, State::Ready, {200, Size}, ""},
  };
  for (const auto& c : cases)
  {
    AssetNode node;
    // A node's name is its asset's public hash in hex, so 64 digits stand for 32 bytes.
    node.setName(QByteArray(64, 'a'));
    auto item = std::make_shared<Tandel::AssetStorageItem>();
    item->size = Size;
    item->receivedSize = c.localReceived;
    item->verified = c.verified;
    node.setItem(item);
    std::vector<std::tuple<State, AssetNode::Progress, QString>> events;
    node.clientStateChanged().addListener([&](State state, AssetNode::Progress progress, QString message) {
      events.emplace_back(state, progress, message);
    });
    setNumber<uint64_t>(node, "size", Size);
    setNumber<uint64_t>(node, "received-size", c.serverReceived);
    setNumber<uint32_t>(node, "connection-id", c.uploader);
    // Nothing is derived while the server has not filled the node.
    EXPECT_TRUE(events.empty()) << c.what;
    const char* names[] = {"not-initialized", "idle", "receiving", "ready"};
    // Set last, because leaving "not-initialized" is what starts the derivation; by now the item
    // and the numbers are in place, so a single event carries the final state.
    ASSERT_TRUE(node.attribute("server-state")->set(QString::fromLatin1(names[c.server])));
    // Also guards the names array, which is indexed by the enum's value and must keep its order.
    ASSERT_EQ(node.serverState(), c.server);
    EXPECT_EQ(node.clientState(), c.state) << c.what;
    EXPECT_EQ(node.progress(), c.progress) << c.what;
    EXPECT_EQ(node.errorMessage(), QString::fromLatin1(c.message)) << c.what;
    // Stops the test before events[0] is read from an empty vector.
    ASSERT_EQ(events.size(), 1u) << c.what;
    EXPECT_EQ(std::get<0>(events[0]), c.state) << c.what;
    // A change that derives the same state reports nothing again.
    node.attribute("original-filename")->set(QStringLiteral("renamed.bin"));
    EXPECT_EQ(events.size(), 1u) << c.what;
  }
}

TEST(ClientAssetNode, ServerStateTextsAndHash)
{
  // 4 and -1 lie just outside the known range 0 to 3, one on each side.
  const std::vector<std::pair<int32_t, const char*>> texts = {
    {0, "Not initialized"}, {1, "Idle"}, {2, "Receiving"}, {3, "Ready"}, {4, "Unknown state"}, {-1, "Unknown state"}};
  for (const auto& [state, text] : texts)
    EXPECT_EQ(AssetNode::serverStateStr(state), QString::fromLatin1(text)) << state;
  AssetNode node;
  // Four bytes from the literal and 28 from the 56 sevens make 32; the leading zero byte shows
  // that the conversion does not stop at a null.
  const QByteArray hash = QByteArray::fromHex("00ff10e0" + QByteArray(56, '7'));
  node.setName(hash.toHex());
  EXPECT_EQ(node.publicHashBin(), hash);
  EXPECT_EQ(node.attribute("server-state")->type(), QByteArray("enum:AssetNode::ServerState"));
}
