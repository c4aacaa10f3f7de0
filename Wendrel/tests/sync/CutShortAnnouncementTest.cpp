// A peer announces a new attribute whose value is cut short: the receiving
// side creates nothing for it, and a later update of that symbol is skipped
// instead of being written into the attribute that was thrown away.
#include <Wendrel/BundleController.hpp>
#include <Wendrel/Connection.hpp>
#include <Wendrel/RemoteNode.hpp>

#include <Attrix/AttributeT.hpp>

#include <TestSupport/LogCapture.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace
{
  using Wendrel::Bundle;

  struct CollectingConnection : Wendrel::Connection
  {
    std::vector<Bundle> sent;
    void send(const std::vector<Bundle>& bundles) override { sent.insert(sent.end(), bundles.begin(), bundles.end()); }
    std::vector<Bundle> take() { return std::exchange(sent, {}); }
  };

  struct SyncSide
  {
    Wendrel::RemoteNode node;
    std::shared_ptr<CollectingConnection> connection = std::make_shared<CollectingConnection>();
    std::shared_ptr<Wendrel::BundleController> controller;

    SyncSide()
    {
      Wendrel::BundleControllerParams params;
      params.connection = connection;
      params.createMissingAttributes = true;
      controller = Wendrel::BundleController::create(node, params);
    }
  };

  /// Every path below `node`, depth first, nodes before their children.
  void collectPaths(const Attrix::Node& node, const QByteArray& prefix, QStringList& out)
  {
    for (const auto& [name, attribute] : node.attributes())
    {
      const QByteArray path = prefix.isEmpty() ? name : prefix + '/' + name;
      out << QString::fromUtf8(path);
      if (auto* child = dynamic_cast<const Attrix::Node*>(attribute))
        collectPaths(*child, path, out);
    }
  }

  QStringList treeOf(const Attrix::Node& node)
  {
    QStringList paths;
    collectPaths(node, QByteArray(), paths);
    return paths;
  }

  /// The bundle without the last `drop` payload bytes, its length word fixed.
  Bundle cutShort(const Bundle& bundle, int drop)
  {
    QByteArray bytes = bundle.packet();
    bytes.chop(drop);
    const uint32_t length = uint32_t(bytes.size()) - Bundle::HEADER_SIZE;
    std::memcpy(bytes.data(), &length, 4);
    return Bundle(bytes);
  }

  uint32_t typeOf(const Bundle& bundle) { return bundle.header()[1]; }
}

// The handshake with its load-module entries, the symbols and the announcement
// of a float whose value lacks bytes; then an update of that float. Nothing is
// created at the announced path, the update changes nothing, and the receiver
// goes on taking later announcements.
TEST(CutShortAnnouncement, LaterUpdateIsSkipped)
{
  struct Case
  {
    const char* path;
    int drop;
  } cases[] = {
    {"x", 2},
    {"x", 4},
    {"deep/er/x", 2},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.path);
    SCOPED_TRACE(c.drop);
    TestSupport::LogCapture log;
    SyncSide sender;
    auto* value = new Attrix::AttributeT<float>();
    ASSERT_TRUE(sender.node.addDeepAttribute(c.path, value));
    *value = 1.5f;
    sender.controller->update();
    const std::vector<Bundle> first = sender.connection->take();
    // Handshake, symbols, the announcement, the "initialized" event.
    ASSERT_EQ(first.size(), 4u);
    ASSERT_EQ(typeOf(first[2]), 2u);

    SyncSide receiver;
    receiver.controller->update();
    receiver.connection->take();
    const QStringList before = treeOf(receiver.node);
    receiver.controller->process({first[0], first[1], cutShort(first[2], c.drop)});
    EXPECT_TRUE(log.contains("Failed to process bundle of type type 2"));
    EXPECT_EQ(receiver.node.attribute(c.path), nullptr);
    EXPECT_EQ(treeOf(receiver.node), before);

    *value = 2.5f;
    sender.controller->update();
    const std::vector<Bundle> update = sender.connection->take();
    ASSERT_EQ(update.size(), 1u);
    ASSERT_EQ(typeOf(update[0]), 3u);
    receiver.controller->process(update);
    EXPECT_EQ(receiver.node.attribute(c.path), nullptr);
    EXPECT_EQ(treeOf(receiver.node), before);

    // A whole announcement of another attribute still arrives.
    auto* other = new Attrix::AttributeT<float>();
    ASSERT_TRUE(sender.node.addDeepAttribute("y", other));
    *other = 4.0f;
    sender.controller->update();
    receiver.controller->process(sender.connection->take());
    auto* arrived = dynamic_cast<Attrix::AttributeT<float>*>(receiver.node.attribute("y"));
    ASSERT_NE(arrived, nullptr);
    EXPECT_EQ(arrived->value(), 4.0f);
  }
}
