// ReplicaStrokeLinkTest.cpp - the replica's link for vectors of stroke nodes
// (Glimra::BezierNode): the type code and the 36 little-endian bytes of
// each node in every message the replica sends, and the server's element
// operations applied without an echo.
#include "client/replica/ReplicaTestSupport.hpp"

#include <Glimra/BezierNode.hpp>

using namespace ReplicaTest;

namespace
{
  class Stroke : public Element
  {
  public:
    Attrix::AttributeVectorContainer<Glimra::BezierNode> points{this, "points"};
  };

  Glimra::BezierNode replicaStrokeLinkNode(float base)
  {
    return Glimra::BezierNode(Geomi::Vector3f(base, base + 1, 0.5f), Geomi::Vector3f(base + 2, base + 3, 0.5f),
                              Geomi::Vector3f(base + 4, base + 5, 0.5f));
  }

  // The wire bytes of node(1) and node(10): nine little-endian floats,
  // control-in, point, control-out.
  const char* const Node1 = "0000803f000000400000003f00004040000080400000003f0000a0400000c0400000003f";
  const char* const Node10 = "00002041000030410000003f00004041000050410000003f00006041000070410000003f";

  QByteArray bytesOf(const char* hex) { return QByteArray::fromHex(hex); }
} // namespace

// A stroke's nodes go out whole at the upload under the stroke type code
// 0x1000035, 36 bytes a node; inserts, changes, erases and replacements then
// go out one message each with the node's bytes.
TEST(ReplicaStrokeLink, NodesTravelAsTheirThirtySixBytes)
{
  Fixture f;
  f.factory->registerElementType<Stroke>("stroke");
  auto* stroke = new Stroke();
  stroke->points.assign(std::vector<Glimra::BezierNode>{replicaStrokeLinkNode(1), replicaStrokeLinkNode(10)});
  f.replica->documentRoot()->addAttribute("stroke-1", stroke);
  {
    TestSupport::LogCapture log;
    f.replica->setState(ConnectionStateConnected);
    EXPECT_FALSE(log.contains(Torvik::Trace::ERROR, "Could not create valid de/serializer"));
  }
  const std::vector<std::string> sent = f.link->texts();
  // The board w1, the note w2 and its size a3, then the stroke w4 and its
  // nodes a5.
  const std::vector<std::string> uploaded = {
    "23 w4 h1 stroke stroke-1",
    std::string("106 a5 h4 points c2 t1000035 ") + Node1 + Node10,
  };
  ASSERT_GE(sent.size(), 3 + uploaded.size());
  EXPECT_EQ(std::vector<std::string>(sent.begin() + 3, sent.begin() + 3 + long(uploaded.size())), uploaded);
  f.replica->receiveDocumentEnd();
  f.link->sent.clear();

  stroke->points.insert(2, replicaStrokeLinkNode(1));
  stroke->points.change(0, replicaStrokeLinkNode(10));
  stroke->points.erase(1);
  stroke->points.assign(std::vector<Glimra::BezierNode>{replicaStrokeLinkNode(1)});
  stroke->points.assign(std::vector<Glimra::BezierNode>{});
  const std::vector<std::string> edits = {
    std::string("108 a5 i2 ") + Node1,
    std::string("109 a5 i0 ") + Node10,
    "111 a5 i1",
    std::string("110 a5 c1 ") + Node1,
    "110 a5 c0 ",
  };
  EXPECT_EQ(f.link->texts(), edits);
}

// The server's operations on a stroke change the nodes without sending
// anything back: a node that moved by less than 2^-23 in every component
// is no change, one that moved by 1e-6 is; bytes that are not one node (35
// or 37) and indexes out of range warn and change nothing.
TEST(ReplicaStrokeLink, ServerOperationsApplyWithoutEcho)
{
  Fixture f;
  f.factory->registerElementType<Stroke>("stroke");
  auto* stroke = new Stroke();
  f.replica->documentRoot()->addAttribute("stroke-1", stroke);
  f.connect();
  auto monitor =
    f.replica->objectMap().findAttributeMonitorById(uint64_t(reinterpret_cast<uintptr_t>(&stroke->points)));
  ASSERT_NE(monitor, nullptr);
  AttributeMonitorVectorContainer* points = monitor->asVectorContainer();
  ASSERT_NE(points, nullptr);
  EXPECT_EQ(points->typeId(), 0x1000035u);
  int changes = 0;
  stroke->points.eventListenerList().addListener(Attrix::AttributeEvent::Mask(Attrix::AttributeEvent::ELEMENT_CHANGED),
                                                 [&](Attrix::AttributeEvent) { ++changes; });

  points->receiveVectorChange(bytesOf(Node1) + bytesOf(Node10), 2);
  EXPECT_EQ(stroke->points.value(),
            (std::vector<Glimra::BezierNode>{replicaStrokeLinkNode(1), replicaStrokeLinkNode(10)}));
  EXPECT_TRUE(points->wholeContentReceived());
  points->receiveElementInsert(1, bytesOf(Node1));
  points->receiveElementErase(0);
  EXPECT_EQ(stroke->points.value(),
            (std::vector<Glimra::BezierNode>{replicaStrokeLinkNode(1), replicaStrokeLinkNode(10)}));

  // Each of the nine components by turn: within 2^-23 no change, 1e-6 one.
  for (size_t component = 0; component < 9; ++component)
  {
    SCOPED_TRACE(component);
    auto moved = [&](float by) {
      std::array<float, 9> c = replicaStrokeLinkNode(1).components();
      c[component] += by;
      Glimra::BezierNode n;
      n.setComponents(c);
      return n.toBytes();
    };
    const int before = changes;
    points->receiveElementChange(0, moved(1e-8f));
    EXPECT_EQ(changes, before);
    points->receiveElementChange(0, moved(1e-6f));
    EXPECT_EQ(changes, before + 1);
    points->receiveElementChange(0, bytesOf(Node1));
    EXPECT_EQ(stroke->points.value().front(), replicaStrokeLinkNode(1));
  }
  {
    TestSupport::LogCapture log;
    points->receiveElementInsert(0, bytesOf(Node1).left(35));
    points->receiveElementChange(0, bytesOf(Node1) + QByteArray(1, '\0'));
    points->receiveElementInsert(3, bytesOf(Node1));
    points->receiveElementErase(2);
    points->receiveVectorChange(bytesOf(Node1), 2);
    EXPECT_TRUE(log.contains(Torvik::Trace::WARNING, "receiveElementInsert # invalid index 0, vector size: 2"));
    EXPECT_TRUE(log.contains(Torvik::Trace::WARNING, "receiveElementChange # invalid index 0, vector size: 2"));
    EXPECT_TRUE(log.contains(Torvik::Trace::WARNING, "receiveElementInsert # invalid index 3, vector size: 2"));
    EXPECT_TRUE(log.contains(Torvik::Trace::WARNING, "receiveElementErase # invalid index 2, vector size: 2"));
    EXPECT_TRUE(log.contains(Torvik::Trace::WARNING, "receiveVectorChange # 2 elements in 36 bytes"));
  }
  EXPECT_EQ(stroke->points.value(),
            (std::vector<Glimra::BezierNode>{replicaStrokeLinkNode(1), replicaStrokeLinkNode(10)}));
  EXPECT_TRUE(f.link->sent.empty()) << f.link->texts().front();
}
