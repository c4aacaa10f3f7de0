#include <Attrix/Archive.hpp>

#include <Attrix/ArchiveElement.hpp>
#include <Attrix/ArchiveIterator.hpp>
#include <Attrix/XMLArchive.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QString>

#include <gtest/gtest.h>

#include <memory>

namespace
{
  using Attrix::ArchiveElement;
  using Attrix::ArchiveElementImpl;
  using Attrix::ArchiveIterator;

  // A second element implementation, to check what the handles do with an
  // element that is not an XML element.
  class PlainElement : public ArchiveElementImpl
  {
  public:
    void add(const QString& name, const QString& value) override { properties[name] = value; }
    void add(const ArchiveElementImpl&) override { ++childAdds; }
    ArchiveIterator children() const override { return ArchiveIterator(); }
    QString get() const override { return text; }
    QString get(const QString& name) const override { return properties.value(name); }
    void set(const QString& value) override { text = value; }
    QString name() const override { return tag; }
    void setName(const QString& value) override { tag = value; }

    QMap<QString, QString> properties;
    QString text;
    QString tag;
    int childAdds = 0;
  };

  // An archive that keeps nothing, to check the base class's own parts.
  class NullArchive : public Attrix::Archive
  {
  public:
    using Archive::Archive;
    ArchiveElement createElement(const QString&) override { return ArchiveElement(); }
    ArchiveElement root() const override { return ArchiveElement(); }
    void setRoot(ArchiveElement) override {}
    bool writeToFile(const QString&) const override { return false; }
    bool writeToMem(QByteArray&) const override { return false; }
    bool readFromFile(const QString&) override { return false; }
    bool readFromMem(const QByteArray&) override { return false; }
  };

  TEST(ArchiveTest, BaseCarriesOptionsAndNoDocument)
  {
    NullArchive defaults;
    EXPECT_EQ(defaults.options(), 4u);
    EXPECT_EQ(defaults.xml(), nullptr);
    NullArchive all(15);
    NullArchive copy = all;
    EXPECT_EQ(copy.options(), 15u);
  }

  // Copies of a handle share one element; a default handle is null.
  TEST(ArchiveTest, ElementHandlesShareTheElement)
  {
    EXPECT_TRUE(ArchiveElement().isNull());
    auto impl = std::make_shared<PlainElement>();
    ArchiveElement element(impl);
    ArchiveElement copy = element;
    copy.setName("n");
    copy.set("text");
    copy.add("k", "v");
    EXPECT_EQ(element.name(), "n");
    EXPECT_EQ(element.get(), "text");
    EXPECT_EQ(element.get("k"), "v");
    ArchiveElement moved = std::move(copy);
    EXPECT_FALSE(moved.isNull());
    EXPECT_EQ(moved.name(), "n");
  }

  // Adding a null child does nothing; a non-XML element has no DOM element.
  TEST(ArchiveTest, NullChildAndPlainElement)
  {
    auto impl = std::make_shared<PlainElement>();
    ArchiveElement element(impl);
    element.add(ArchiveElement());
    EXPECT_EQ(impl->childAdds, 0);
    element.add(ArchiveElement(std::make_shared<PlainElement>()));
    EXPECT_EQ(impl->childAdds, 1);
    EXPECT_EQ(element.xml(), nullptr);
    EXPECT_FALSE(element.children());

    // An XML element ignores a child of another kind.
    Attrix::XMLArchive archive;
    ArchiveElement xml = archive.createElement("x");
    EXPECT_NE(xml.xml(), nullptr);
    xml.add(element);
    EXPECT_FALSE(xml.children());
  }

  // Iterators without an implementation: false, a null element, equal to each other.
  TEST(ArchiveTest, EmptyIterator)
  {
    ArchiveIterator it;
    EXPECT_FALSE(it);
    EXPECT_TRUE((*it).isNull());
    ++it;
    EXPECT_EQ(it, ArchiveIterator());
  }
}
