// Configuration text documents: writing, reading (including hostile input),
// searching, and conversion to and from XML.

#include <Attrix/ConfigDocument.hpp>
#include <Attrix/DOMDocument.hpp>
#include <Attrix/DOMElement.hpp>

#include <TestSupport/LogCapture.hpp>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

using Attrix::ConfigDocument;
using Attrix::ConfigElement;
using Attrix::ConfigValue;

namespace
{
  // GoogleTest builds a new fixture for each test, so every test has its own folder and the
  // default name "c.cfg" cannot clash between tests. Within one test, a second file needs a name
  // of its own, or it replaces the first.
  class ConfigFiles : public testing::Test
  {
  protected:
    /// Writes text to a new file of the temporary folder and returns its path.
    std::string file(const QByteArray& text, const QString& name = QStringLiteral("c.cfg"))
    {
      const QString path = dir_.filePath(name);
      QFile f(path);
      EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
      f.write(text);
      // The returned path is usable at once, because f is closed and its data written out when it
      // goes out of scope here.
      return path.toStdString();
    }
    QByteArray contents(const std::string& path)
    {
      QFile f(QString::fromStdString(path));
      EXPECT_TRUE(f.open(QIODevice::ReadOnly));
      return f.readAll();
    }
    // Deletes the folder and everything in it when the fixture is destroyed.
    QTemporaryDir dir_;
  };

  ConfigElement block(const QString& name)
  {
    ConfigElement e;
    e.setElementName(name);
    return e;
  }

  /// A fixture tree: two top-level blocks, nesting three levels deep.
  ConfigDocument nestedDocument()
  {
    // Built from the inside out: keystone is complete before it goes into area, and area before it
    // goes into display. The tree covers the cases the tests need: a type, a value with spaces, an
    // empty block and a value that contains an equals sign.
    ConfigDocument doc;
    ConfigElement display = block(QStringLiteral("display"));
    display.setType(QStringLiteral("screen"));
    display.addValue(ConfigValue(QStringLiteral("w"), QStringLiteral("1920")));
    display.addValue(ConfigValue(QStringLiteral("h"), QStringLiteral("1080")));
    ConfigElement area = block(QStringLiteral("area"));
    area.addValue(ConfigValue(QStringLiteral("name"), QStringLiteral("left wall")));
    ConfigElement key = block(QStringLiteral("keystone"));
    key.addValue(ConfigValue(QStringLiteral("vertices"), QStringLiteral("0 0 640 0 640 480 0 480")));
    area.addElement(key);
    display.addElement(area);
    display.addElement(block(QStringLiteral("empty")));
    doc.root().addElement(display);
    ConfigElement audio = block(QStringLiteral("audio"));
    audio.addValue(ConfigValue(QStringLiteral("device"), QStringLiteral("a=b")));
    doc.root().addElement(audio);
    return doc;
  }

  // The exact text of nestedDocument(), so the two must be changed together. The root writes no
  // line of its own, its blocks are indented by two spaces, and each level adds two more. Within a
  // block the values come before the child blocks, a type follows the name after a comma, and an
  // empty block still gets both braces.
  const char* const nestedText = "  display,screen {\n"
                                 "    w=\"1920\"\n"
                                 "    h=\"1080\"\n"
                                 "    area {\n"
                                 "      name=\"left wall\"\n"
                                 "      keystone {\n"
                                 "        vertices=\"0 0 640 0 640 480 0 480\"\n"
                                 "      }\n"
                                 "    }\n"
                                 "    empty {\n"
                                 "    }\n"
                                 "  }\n"
                                 "  audio {\n"
                                 "    device=\"a=b\"\n"
                                 "  }\n";
}

TEST_F(ConfigFiles, WriteExactText)
{
  ConfigDocument doc;
  ConfigElement d = block(QStringLiteral("d"));
  d.addValue(ConfigValue(QStringLiteral("w"), QStringLiteral("1920")));
  doc.root().addElement(d);
  std::ostringstream out;
  doc.writeConfig(out);
  EXPECT_EQ(out.str(), "  d {\n    w=\"1920\"\n  }\n");

  EXPECT_EQ(ConfigDocument::getConfigText(nestedDocument().root(), 0), QString::fromUtf8(nestedText));
  // Values are trimmed when written; root values come before the blocks.
  ConfigElement root;
  root.addValue(ConfigValue(QStringLiteral("k"), QStringLiteral("  v \t")));
  root.addElement(block(QStringLiteral("b")));
  // The blanks and the tab around v are gone, while the indentation comes from the writer.
  EXPECT_EQ(ConfigDocument::getConfigText(root, 0), QStringLiteral("  k=\"v\"\n  b {\n  }\n"));
}

// Written and read back (twice over), the fixture tree comes back whole,
// except the depths, which reading sets.
TEST_F(ConfigFiles, RoundTripThroughFile)
{
  const std::string path = dir_.filePath(QStringLiteral("round.cfg")).toStdString();
  ASSERT_TRUE(nestedDocument().writeConfigFile(path.c_str()));
  EXPECT_EQ(contents(path), QByteArray(nestedText));

  ConfigDocument read;
  ASSERT_TRUE(read.readConfigFile(path.c_str()));
  // Writes over the file just read, so the second reading sees what the reader understood and not
  // the text of the original tree.
  ASSERT_TRUE(read.writeConfigFile(path.c_str()));
  ConfigDocument again;
  ASSERT_TRUE(again.readConfigFile(path.c_str()));
  EXPECT_EQ(ConfigDocument::getConfigText(again.root(), 0), QString::fromUtf8(nestedText));

  ASSERT_EQ(again.root().childCount(), 2);
  const ConfigElement& display = again.root().child(0);
  EXPECT_EQ(display.elementName(), QStringLiteral("display"));
  EXPECT_EQ(display.type(), QStringLiteral("screen"));
  // The root is level 0, so display is 1, area 2 and keystone 3. A value has the depth of the
  // block that holds it.
  EXPECT_EQ(display.depth(), 1);
  EXPECT_EQ(display.child(0).child(0).depth(), 3);
  EXPECT_EQ(display.child(0).child(0).value(0).depth(), 3);
  EXPECT_EQ(again.root().child(1).getConfigValueSafe(QStringLiteral("device")).value(), QStringLiteral("a=b"));

  // Reading the same file again appends its blocks once more.
  ASSERT_TRUE(again.readConfigFile(path.c_str()));
  // Reading does not clear the document first: the two blocks present plus two from the file make
  // 4. A caller who wants only the file's content needs an empty document.
  EXPECT_EQ(again.root().childCount(), 4);
}

TEST_F(ConfigFiles, ReadingRules)
{
  ConfigDocument doc;
  // Each line tests one rule: a value outside any block is dropped, "just words" has no equals
  // sign and is skipped, indentation does not matter, and a block still open at the end of the
  // file is not added to the tree.
  ASSERT_TRUE(doc.readConfigFile(file("stray=\"outside\"\n"
                                      "  a {  \r\n"
                                      "\tq=\"say \"hi\"\"\r\n"
                                      "   b {\n"
                                      "k=x=y\n"
                                      "just words\n"
                                      "}\n"
                                      "c , kind {\n"
                                      "}\n"
                                      "}\n"
                                      "unfinished {\n"
                                      "v=\"1\"\n")
                                   .c_str()));
  ASSERT_EQ(doc.root().childCount(), 1);
  const ConfigElement& a = doc.root().child(0);
  EXPECT_EQ(a.elementName(), QStringLiteral("a"));
  EXPECT_EQ(a.valueCount(), 1);
  // Quotes become spaces; Windows line ends read like plain ones.
  EXPECT_EQ(a.value(0).value(), QStringLiteral("say  hi"));
  ASSERT_EQ(a.childCount(), 2);
  EXPECT_EQ(a.child(0).elementName(), QStringLiteral("b"));
  // Only the first equals sign separates key and value, and the value needs no quotes.
  EXPECT_EQ(a.child(0).getConfigValueSafe(QStringLiteral("k")).value(), QStringLiteral("x=y"));
  EXPECT_EQ(a.child(1).elementName(), QStringLiteral("c"));
  // The blanks around the comma belong neither to the name nor to the type.
  EXPECT_EQ(a.child(1).type(), QStringLiteral("kind"));
  EXPECT_EQ(doc.root().valueCount(), 0);

  // The two lookups report a missing key differently: this one returns a value with an empty key,
  // and the next returns a null pointer that must be checked before use.
  EXPECT_EQ(a.getConfigValueSafe(QStringLiteral("none")).key(), QString());
  EXPECT_EQ(doc.root().child(0).getConfigValue(QStringLiteral("none")), nullptr);
  ASSERT_NE(doc.root().child(0).getConfigValue(QStringLiteral("q")), nullptr);
}

// Hostile input: stray closing braces, unbalanced blocks and very deep
// nesting neither stop nor break reading.
TEST_F(ConfigFiles, HostileInput)
{
  TestSupport::LogCapture log;
  ConfigDocument doc;
  // The file begins with two closing braces and has another one between the blocks. At the root
  // there is nothing to close, so none of them may move the reader above it.
  ASSERT_TRUE(doc.readConfigFile(file("}\n}\nfirst {\nx=\"1\"\n}\n}\nsecond {\n}\n").c_str()));
  // The stray lines are ignored: both blocks complete.
  ASSERT_EQ(doc.root().childCount(), 2);
  EXPECT_EQ(doc.root().child(1).elementName(), QStringLiteral("second"));

  QByteArray deep;
  // Far more levels than maxDepth, so that the limit, and not the size of the input, decides how
  // deep the tree becomes.
  constexpr int levels = 100000;
  for (int i = 0; i < levels; ++i)
    deep += "n {\nv=\"" + QByteArray::number(i) + "\"\n";
  for (int i = 0; i < levels; ++i)
    deep += "}\n";
  // This block shows that the closing braces of the dropped levels are matched too: it must end up
  // directly under the root and not inside the deep chain.
  deep += "after {\n}\n";
  ConfigDocument deepDoc;
  ASSERT_TRUE(deepDoc.readConfigFile(file(deep, QStringLiteral("deep.cfg")).c_str()));
  ASSERT_EQ(deepDoc.root().childCount(), 2);
  int depth = 0;
  // Follows the first child down to the last block that was kept. The walk starts on the first
  // block, so a chain of n blocks takes n - 1 steps, and the expected maxDepth - 1 means that
  // exactly maxDepth blocks were kept.
  for (const ConfigElement* e = &deepDoc.root().child(0); e->childCount() > 0; e = &e->child(0))
    ++depth;
  EXPECT_EQ(depth, ConfigDocument::maxDepth - 1);
  EXPECT_EQ(deepDoc.root().child(1).elementName(), QStringLiteral("after"));
  // One message for the whole file, not one for each dropped level. This has to be checked before
  // the missing file below adds an error of its own.
  EXPECT_EQ(log.texts(Torvik::Trace::ERROR).size(), 1);
  EXPECT_TRUE(log.texts(Torvik::Trace::ERROR).value(0).contains(QStringLiteral("nested deeper than 128 levels")));

  ConfigDocument missing;
  EXPECT_FALSE(missing.readConfigFile(dir_.filePath(QStringLiteral("nope.cfg")).toUtf8().constData()));
  EXPECT_TRUE(log.texts(Torvik::Trace::ERROR)
                .last()
                .startsWith(QStringLiteral("ConfigDocument::readConfigFile # failed to open '")));
}

// Writing into a folder that does not exist fails, logs, and leaves nothing.
TEST_F(ConfigFiles, FailedWriteIsReported)
{
  TestSupport::LogCapture log;
  const std::string target = dir_.filePath(QStringLiteral("missing/sub/x.cfg")).toStdString();
  // The parent folders are not created on demand, so the write fails and returns false.
  EXPECT_FALSE(nestedDocument().writeConfigFile(target.c_str()));
  EXPECT_FALSE(QFile::exists(QString::fromStdString(target)));
  // The file writer names its own cause first.
  ASSERT_FALSE(log.texts(Torvik::Trace::ERROR).isEmpty());
  EXPECT_EQ(
    log.texts(Torvik::Trace::ERROR).last(),
    QStringLiteral("ConfigDocument::writeConfigFile # failed to write '%1'").arg(QString::fromStdString(target)));
}

TEST(ConfigDocument, Searches)
{
  ConfigDocument doc = nestedDocument();
  // Searches the whole tree, not just the top level: keystone lies three levels down.
  ConfigElement* key = doc.getConfigElement(QStringLiteral("keystone"));
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->valueCount(), 1);
  // The form with two arguments finds the block that holds this key with this value. Comparing
  // addresses shows that the result points into the document itself and not to a copy, so it is
  // usable only as long as that block exists.
  EXPECT_EQ(doc.getConfigElement(QStringLiteral("name"), QStringLiteral("left wall")), &doc.root().child(0).child(0));
  EXPECT_EQ(doc.getConfigElement(QStringLiteral("w"), QStringLiteral("1920")), &doc.root().child(0));
  EXPECT_EQ(doc.getConfigElement(QStringLiteral("nothing")), nullptr);

  // A child with its parent's name is found first.
  ConfigDocument same;
  // Both blocks are called x, so only the order of the search decides which is returned: children
  // are examined before the block that contains them.
  ConfigElement outer = block(QStringLiteral("x"));
  ConfigElement inner = block(QStringLiteral("x"));
  inner.addValue(ConfigValue(QStringLiteral("inner"), QStringLiteral("1")));
  outer.addElement(inner);
  same.root().addElement(outer);
  EXPECT_EQ(same.getConfigElement(QStringLiteral("x")), &same.root().child(0).child(0));

  // Copying an element copies its whole subtree, so clearing the copy leaves the document's two
  // blocks in place.
  ConfigElement copy = doc.root();
  copy.clear();
  EXPECT_EQ(copy.childCount(), 0);
  EXPECT_EQ(doc.root().childCount(), 2);
}

// To XML and back: blocks become elements with children, values elements
// with text; an element without children comes back as a value.
TEST(ConfigDocument, XmlConversion)
{
  // The unique_ptr takes over the document that createDocument returns, and deletes it at the end
  // of the test.
  std::unique_ptr<Attrix::DOMDocument> xml(Attrix::DOMDocument::createDocument());
  Attrix::DOMElement top = xml->createElement(QStringLiteral("config"));
  xml->appendChild(top);
  const ConfigDocument doc = nestedDocument();
  // The root has no name of its own, so its content is added below the existing element top.
  Attrix::convert(*xml, top, doc.root());

  QByteArray text;
  ASSERT_TRUE(xml->writeToMem(text));
  EXPECT_TRUE(text.contains("<display>"));
  // The block's type, "screen", is not carried over to XML.
  EXPECT_FALSE(text.contains("screen"));
  EXPECT_TRUE(text.contains("<w>1920</w>"));
  EXPECT_TRUE(text.contains("<vertices>0 0 640 0 640 480 0 480</vertices>"));

  Attrix::DOMElement typed = xml->createElement(QStringLiteral("extra"));
  // In the other direction a "type" attribute is read, which is why this element is built by hand.
  // It also needs a child, because without one it would come back as a value and have no type.
  typed.setAttribute(QStringLiteral("type"), QStringLiteral("t"));
  Attrix::DOMElement leaf = xml->createElement(QStringLiteral("k"));
  leaf.setTextContent(QStringLiteral("v"));
  typed.appendChild(leaf);
  top.appendChild(typed);

  ConfigElement back;
  // Placed in the target beforehand to show that the conversion replaces the old content and does
  // not add to it.
  back.addValue(ConfigValue(QStringLiteral("stale"), QStringLiteral("gone")));
  Attrix::convert(back, top);
  EXPECT_EQ(back.elementName(), QStringLiteral("config"));
  EXPECT_EQ(back.getConfigValue(QStringLiteral("stale")), nullptr);
  // display and audio from the document, plus the "extra" element added by hand.
  ASSERT_EQ(back.childCount(), 3);
  ConfigElement& display = back.child(0);
  EXPECT_EQ(display.elementName(), QStringLiteral("display"));
  EXPECT_EQ(display.getConfigValueSafe(QStringLiteral("h")).value(), QStringLiteral("1080"));
  EXPECT_EQ(display.child(0).child(0).getConfigValueSafe(QStringLiteral("vertices")).value(),
            QStringLiteral("0 0 640 0 640 480 0 480"));
  // The childless block "empty" became a value with empty text.
  EXPECT_EQ(display.childCount(), 1);
  // So a round trip through XML does not preserve empty blocks: code that looks for "empty" as a
  // child afterwards will not find it.
  EXPECT_NE(display.getConfigValue(QStringLiteral("empty")), nullptr);
  EXPECT_EQ(back.child(1).getConfigValueSafe(QStringLiteral("device")).value(), QStringLiteral("a=b"));
  EXPECT_EQ(back.child(2).type(), QStringLiteral("t"));
}
