// AssetNodeAccessorsTest.cpp - the asset node's client state, error message
// and store item, finding asset nodes through the asset container, and
// moving a container (and an element) with its children and fields.
#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/elements/AssetContainer.hpp>
#include <Tandel/elements/AssetNode.hpp>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

using Tandel::AssetContainer;
using Tandel::AssetNode;

TEST(AssetNodeAccessors, ClientStateTexts)
{
  const std::vector<std::pair<int32_t, QString>> cases = {
    {0, "Not initialized"}, {1, "Downloading"},
    {2, "Uploading"},       {3, "Waiting for other client to upload the file"},
    {4, "Ready"},           {5, "Error"},
    {6, "Unknown state"},   {-1, "Unknown state"},
  };
  for (const auto& [state, text] : cases)
    EXPECT_EQ(AssetNode::clientStateStr(state), text) << state;
}

// A new node; the error reference follows the state logic's changes; the
// item is shared, not copied; the event reports only changes.
TEST(AssetNodeAccessors, StateErrorAndItem)
{
  AssetNode node;
  EXPECT_EQ(node.clientState(), AssetNode::ClientState::NotInitialized);
  EXPECT_TRUE(node.errorMessage().isEmpty());
  EXPECT_FALSE(node.item());

  std::vector<std::tuple<AssetNode::ClientState, AssetNode::Progress, QString>> events;
  node.clientStateChanged().addListener([&](AssetNode::ClientState state, AssetNode::Progress progress, QString error) {
    events.emplace_back(state, progress, error);
  });

  const QString& error = node.errorMessage();
  node.setClientState(AssetNode::ClientState::Error, {10, 100}, QStringLiteral("Disk full"));
  EXPECT_EQ(error, QStringLiteral("Disk full"));
  EXPECT_EQ(node.clientState(), AssetNode::ClientState::Error);
  node.setClientState(AssetNode::ClientState::Error, {10, 100}, QStringLiteral("Disk full"));
  node.setClientState(AssetNode::ClientState::Downloading, {20, 100}, QString());
  EXPECT_TRUE(error.isEmpty());
  EXPECT_EQ(node.progress(), AssetNode::Progress(20, 100));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<0>(events[0]), AssetNode::ClientState::Error);
  EXPECT_EQ(std::get<2>(events[0]), QStringLiteral("Disk full"));
  EXPECT_EQ(std::get<1>(events[1]), AssetNode::Progress(20, 100));

  auto item = std::make_shared<Tandel::AssetStorageItem>();
  node.setItem(item);
  {
    auto first = node.item();
    auto second = node.item();
    EXPECT_EQ(first.get(), item.get());
    EXPECT_EQ(second.get(), item.get());
    EXPECT_EQ(item.use_count(), 4);
  }
  EXPECT_EQ(item.use_count(), 2);
}

// The container under the root's "assets", and its nodes by the hash in
// lower-case hexadecimal only.
TEST(AssetNodeAccessors, FindingNodes)
{
  const QByteArray hash = QByteArray::fromHex("ab12cd34");
  {
    Tandel::Element root;
    EXPECT_EQ(AssetContainer::of(nullptr), nullptr);
    EXPECT_EQ(AssetContainer::of(&root), nullptr);
    // An "assets" child of another class.
    root.addAttribute("assets", new Tandel::Element);
    EXPECT_EQ(AssetContainer::of(&root), nullptr);
  }
  Tandel::Element root;
  auto* container = new AssetContainer;
  root.addAttribute("assets", container);
  ASSERT_EQ(AssetContainer::of(&root), container);
  auto* node = new AssetNode;
  container->addAttribute("ab12cd34", node);
  auto* upper = new AssetNode;
  const QByteArray upperHash = QByteArray::fromHex("ef56ab78");
  container->addAttribute("EF56AB78", upper);
  container->addAttribute("0011", new Tandel::Element);

  EXPECT_EQ(container->assetNode(hash), node);
  EXPECT_EQ(container->assetNode(upperHash), nullptr);
  EXPECT_EQ(container->assetNode(QByteArray::fromHex("0011")), nullptr);
  EXPECT_EQ(container->assetNode(QByteArray::fromHex("99")), nullptr);
}

// A moved container keeps its name and its asset nodes, which name it as
// their host and are found through it by hash; the element fields move with
// it, and the container moved from is left without children.
TEST(AssetNodeAccessors, MovedContainerKeepsNameAndChildren)
{
  AssetContainer source;
  source.initName();
  const QByteArray stored = source.storedName();
  ASSERT_EQ(stored.size(), 36);
  source.setName("assets");
  auto* first = new AssetNode;
  auto* second = new AssetNode;
  source.addAttribute("ab12cd34", first);
  source.addAttribute("ef56ab78", second);
  const int64_t sourceId = source.id();
  const auto assetNodeCount = [](const AssetContainer& container) {
    int count = 0;
    for (const auto& [name, child] : container.attributes())
      count += dynamic_cast<AssetNode*>(child) ? 1 : 0;
    return count;
  };

  AssetContainer moved(std::move(source));
  EXPECT_EQ(moved.name(), QByteArray("assets"));
  EXPECT_EQ(moved.storedName(), stored);
  EXPECT_EQ(moved.id(), sourceId);
  EXPECT_EQ(moved.assetNode(QByteArray::fromHex("ab12cd34")), first);
  EXPECT_EQ(moved.assetNode(QByteArray::fromHex("ef56ab78")), second);
  EXPECT_EQ(first->host(), &moved);
  EXPECT_EQ(second->host(), &moved);
  EXPECT_EQ(assetNodeCount(moved), 2);

  EXPECT_EQ(source.assetNode(QByteArray::fromHex("ab12cd34")), nullptr);
  EXPECT_EQ(assetNodeCount(source), 0);
  EXPECT_TRUE(source.storedName().isEmpty());

  // Under a root, the moved container is the one found as "assets".
  Tandel::Element root;
  auto* placed = new AssetContainer(std::move(moved));
  root.addAttribute("assets", placed);
  ASSERT_EQ(AssetContainer::of(&root), placed);
  EXPECT_EQ(placed->assetNode(QByteArray::fromHex("ab12cd34")), first);
  EXPECT_EQ(first->host(), placed);
}

namespace
{
  class FlaggedElement : public Tandel::Element
  {
  public:
    FlaggedElement() { setFlags(3); }
    FlaggedElement(FlaggedElement&& other) : Tandel::Element(std::move(other)) {}
  };
} // namespace

// The element's flags word goes with a moved element.
TEST(AssetNodeAccessors, MovedElementKeepsItsFlags)
{
  FlaggedElement source;
  source.setName("flagged");
  FlaggedElement moved(std::move(source));
  EXPECT_EQ(moved.flags(), 3u);
  EXPECT_EQ(moved.name(), QByteArray("flagged"));
}
