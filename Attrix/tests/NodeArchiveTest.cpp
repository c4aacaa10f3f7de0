// Tests of the archive form of nodes and attributes and of the node's XML
// helpers: round trips of node trees through memory and files.

#include <Attrix/AttributeT.hpp>
#include <Attrix/Node.hpp>
#include <Attrix/Serializer.hpp>
#include <Attrix/XMLArchive.hpp>

#include <TestSupport/LogCapture.hpp>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <utility>

using Attrix::Attribute;
using Attrix::AttributeT;
using Attrix::Node;

namespace
{
  /// A small settings node with one attribute of every library type.
  class Panel : public Node
  {
  public:
    // Each attribute enrols with the panel as host under the given name, and loading matches
    // elements by these names. The values passed here, such as 1.0f for scale, sit on the default
    // layer, so a fresh panel writes none of them.
    explicit Panel(Node* host = nullptr, const QByteArray& name = "panel")
      : Node(host, name),
        width(this, "width", 0),
        title(this, "title"),
        visible(this, "visible", false),
        tags(this, "tags"),
        props(this, "props"),
        scale(this, "scale", 1.0f)
    {
    }
    QByteArray type() const override { return "panel"; }

    // The children are members here, not heap objects. C++ destroys members before the Node base,
    // so each one has to leave the host's list before the base destroys the children it still
    // holds.
    AttributeT<int64_t> width;
    AttributeT<QString> title;
    AttributeT<bool> visible;
    AttributeT<QStringList> tags;
    AttributeT<QMap<QString, QString>> props;
    AttributeT<float> scale;
  };

  /// Counts how often it is asked to serialize.
  class Counting : public Attribute
  {
  public:
    using Attribute::Attribute;
    mutable int asked = 0;
    QByteArray type() const override { return "counting"; }
    bool deserialize(const Attrix::ArchiveElement&) override { return true; }
    Attrix::ArchiveElement serialize(Attrix::Archive& archive) const override
    {
      // Counted before the base call, so the request shows even when the base returns a null
      // element.
      ++asked;
      return Attribute::serialize(archive);
    }
  };
}

TEST(NodeArchive, PlainNodeWritesNameAndType)
{
  Node n(nullptr, "n");
  Attrix::XMLArchive archive(4);
  Attrix::ArchiveElement e = n.serialize(archive);
  ASSERT_FALSE(e.isNull());
  EXPECT_EQ(e.name(), QStringLiteral("n"));
  EXPECT_EQ(e.get(QStringLiteral("type")), QStringLiteral("node"));
  EXPECT_FALSE(e.children()) << "\"id\" has no user value";

  // Writing the id puts a value on the user layer, and that alone makes the element gain a child.
  n.setId(5);
  e = n.serialize(archive);
  Attrix::ArchiveIterator it = e.children();
  ASSERT_TRUE(it);
  EXPECT_EQ((*it).name(), QStringLiteral("id"));
  EXPECT_EQ((*it).get(), QStringLiteral("5"));
  EXPECT_EQ((*it).get(QStringLiteral("type")), QStringLiteral("__int64"));
}

TEST(NodeArchive, UnnamedElements)
{
  Node n;
  Attrix::XMLArchive archive(1);
  EXPECT_EQ(n.serialize(archive).name(), QStringLiteral("Node"));
  Counting plain;
  // A plain attribute reports every layer as undefined: nothing is written.
  EXPECT_TRUE(plain.serialize(archive).isNull());
}

// "id" is the node's first child, so it is written first.
TEST(NodeArchive, ExactDocument)
{
  Node root(nullptr, "panel");
  auto* width = new AttributeT<int64_t>(&root, "width", 0);
  *width = 120;
  root.setId(77);
  QByteArray xml;
  ASSERT_TRUE(root.saveToMemoryXML(xml));
  // Compared byte for byte: the doctype line, one space of indent per level and the closing
  // newline are all part of the expected form.
  EXPECT_EQ(xml, QByteArray("<!DOCTYPE zorvdoc>\n"
                            "<panel type=\"node\">\n"
                            " <id type=\"__int64\">77</id>\n"
                            " <width type=\"__int64\">120</width>\n"
                            "</panel>\n"));
}

TEST(NodeArchive, NonSerializableChildIsNeverAsked)
{
  Node n(nullptr, "n");
  auto* c = new Counting(&n, "c");
  // The parent has to check this flag before calling serialize(); checking the returned element
  // would come too late, since the count rises on entry.
  c->setSerializable(false);
  QByteArray xml;
  ASSERT_TRUE(n.saveToMemoryXML(xml));
  EXPECT_EQ(c->asked, 0);
}

TEST(NodeArchive, TreeRoundTripThroughMemory)
{
  Node root(nullptr, "root");
  auto* panel = new Panel(&root);
  panel->width = 640;
  // Non-ASCII letters and markup characters must survive encoding and escaping. Likewise "b c" and
  // "y z" below hold a space that must not split them.
  panel->title = QStringLiteral("Größe <&>");
  panel->visible = true;
  panel->tags = QStringList{"a", "b c"};
  panel->props = QMap<QString, QString>{{"k", "v"}, {"x", "y z"}};
  panel->scale = 0.5f;
  auto* nested = new Panel(panel, "nested");
  nested->width = -3;
  panel->setId(1234);

  QByteArray xml;
  ASSERT_TRUE(root.saveToMemoryXML(xml));

  // An element without a matching child makes loading fail, so the copy needs the same tree up
  // front: panel, then nested inside it. The root's own name may differ, as it is taken from the
  // document.
  Node copy(nullptr, "whatever");
  auto* panel2 = new Panel(&copy);
  auto* nested2 = new Panel(panel2, "nested");
  ASSERT_TRUE(copy.loadFromMemoryXML(xml));
  EXPECT_EQ(copy.name(), QByteArray("root"));
  EXPECT_EQ(panel2->width.value(), 640);
  EXPECT_EQ(panel2->title.value(), QStringLiteral("Größe <&>"));
  EXPECT_TRUE(panel2->visible.value());
  EXPECT_EQ(panel2->tags.value(), (QStringList{"a", "b c"}));
  EXPECT_EQ(panel2->props.value(), (QMap<QString, QString>{{"k", "v"}, {"x", "y z"}}));
  EXPECT_FLOAT_EQ(panel2->scale.value(), 0.5f);
  EXPECT_EQ(nested2->width.value(), -3);
  EXPECT_EQ(panel2->id(), 1234);
  EXPECT_EQ(panel2->width.currentLayer(), Attribute::USER) << "restored values land on the user layer";

  // Writing the copy gives the same document.
  QByteArray again;
  ASSERT_TRUE(copy.saveToMemoryXML(again));
  // Equal text also shows that loading put nothing extra on the user layer: a default such as
  // nested's empty title would otherwise appear as a new element.
  EXPECT_EQ(again, xml);
}

TEST(NodeArchive, FileRoundTrip)
{
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath(QStringLiteral("panel.xml"));
  Panel panel;
  panel.title = QStringLiteral("saved");
  ASSERT_TRUE(panel.saveToFileXML(path));
  Panel loaded;
  ASSERT_TRUE(loaded.loadFromFileXML(path));
  EXPECT_EQ(loaded.title.value(), QStringLiteral("saved"));

  TestSupport::LogCapture log;
  EXPECT_FALSE(loaded.loadFromFileXML(dir.filePath(QStringLiteral("missing.xml"))));
  EXPECT_FALSE(panel.saveToFileXML(dir.filePath(QStringLiteral("no/such/dir/x.xml"))));
  EXPECT_TRUE(log.texts(Torvik::Trace::ERROR)
                .contains(QStringLiteral("Node::saveToFileXML # object failed to serialize (%1)")
                            .arg(dir.filePath(QStringLiteral("no/such/dir/x.xml")))));
}

TEST(NodeArchive, UnknownChildFailsButTheRestLoads)
{
  TestSupport::LogCapture log;
  Panel panel;
  // The unknown element stands before width, so a loader that stopped at its first failure would
  // leave width at 0 instead of 9.
  const QByteArray xml = "<!DOCTYPE zorvdoc>\n<panel type=\"panel\">\n <bogus>1</bogus>\n"
                         " <width type=\"__int64\">9</width>\n</panel>\n";
  EXPECT_FALSE(panel.loadFromMemoryXML(xml));
  EXPECT_EQ(panel.width.value(), 9);
  ASSERT_EQ(log.texts(Torvik::Trace::ERROR).size(), 1);
  EXPECT_TRUE(log.texts(Torvik::Trace::ERROR)[0].startsWith(QStringLiteral("Node::deserialize # (")));
  EXPECT_TRUE(log.texts(Torvik::Trace::ERROR)[0].endsWith(QStringLiteral(") readElement failed for element 'bogus'")));
}

TEST(NodeArchive, BrokenDocumentIsRefused)
{
  TestSupport::LogCapture log;
  Panel panel;
  EXPECT_FALSE(panel.loadFromMemoryXML("<panel><width>"));
  // The layer is checked because the value could not tell: width is 0 by default, and a 0 written
  // by a half-done load would look the same.
  EXPECT_EQ(panel.width.currentLayer(), Attribute::DEFAULT);
}

// A document nested far deeper than the limit is refused before parsing,
// with one error, instead of exhausting the stack.
TEST(NodeArchive, DeepDocumentIsRefused)
{
  TestSupport::LogCapture log;
  Panel panel;
  QByteArray xml = "<panel>\n";
  xml += QByteArray("<a>").repeated(100000) + QByteArray("</a>").repeated(100000) + "</panel>\n";
  EXPECT_FALSE(panel.loadFromMemoryXML(xml));
  EXPECT_EQ(panel.width.currentLayer(), Attribute::DEFAULT);
  ASSERT_EQ(log.texts(Torvik::Trace::ERROR).size(), 1);
  EXPECT_EQ(log.texts(Torvik::Trace::ERROR)[0].toStdString(),
            "DOMDocument::readFromMem # Cannot parse line 2: elements nested deeper than 1000 levels");
}

TEST(NodeArchive, CopyValues)
{
  Panel from(nullptr, "source");
  Panel to(nullptr, "target");
  from.width = 10;
  // This layer lies above the user layer, so the source itself reads 3, yet the target must stay
  // at its default of 1.
  from.scale.setValue(3.0f, Attribute::ABOVE_USER);
  to.title = QStringLiteral("kept");
  const int64_t targetId = to.id();
  ASSERT_TRUE(Node::copyValues(from, to));
  EXPECT_EQ(to.width.value(), 10);
  EXPECT_EQ(to.title.value(), QStringLiteral("kept")) << "not in the source's user layer";
  EXPECT_FLOAT_EQ(to.scale.value(), 1.0f) << "only user-layer values are copied";
  // Both ids are generated defaults, not user values, so the target keeps its own although it
  // takes over the source's name.
  EXPECT_EQ(to.id(), targetId);
  EXPECT_EQ(to.name(), QByteArray("source"));
}

TEST(NodeArchive, TagName)
{
  // The tag is the bare class name: the namespace and the template arguments are dropped, and a
  // standard pair of ints becomes "pair" the same way.
  EXPECT_EQ(Attrix::Serializer::tagName(typeid(AttributeT<int64_t>)), QStringLiteral("AttributeT"));
  EXPECT_EQ(Attrix::Serializer::tagName(typeid(bool)), QStringLiteral("bool"));
  EXPECT_EQ(Attrix::Serializer::tagName(typeid(std::pair<int, int>)), QStringLiteral("pair"));
}
