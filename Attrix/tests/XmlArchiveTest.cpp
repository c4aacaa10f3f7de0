/*
 * Checks how an XML archive turns element trees into text and back, in memory and through files,
 * down to exact bytes and log texts. Most tests create elements from an archive, link them with
 * add(), hand the top one to setRoot(), and then write or read. Tests that count errors need the
 * log capture installed before the failing call and cleared between cases. The nesting limit is
 * set through static functions, outside any one archive, so the test that changes it puts it back.
 */
#include <Attrix/XMLArchive.hpp>

#include <Attrix/ArchiveElement.hpp>
#include <Attrix/DOMDocument.hpp>
#include <Attrix/DOMElement.hpp>
#include <Attrix/XMLArchiveElement.hpp>

#include <TestSupport/LogCapture.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{
  using Attrix::ArchiveElement;
  using Attrix::ArchiveIterator;
  using Attrix::DOMElement;
  using Attrix::XMLArchive;

  // Returns the archive's text. The buffer starts out filled, so writeToMem() must replace the
  // content and not append to it; for an archive without a root the result has to be empty.
  QByteArray written(const XMLArchive& archive)
  {
    QByteArray out("garbage");
    EXPECT_TRUE(archive.writeToMem(out));
    return out;
  }

  // A file that cannot be opened gives an empty array, which then fails the comparison with the
  // text that was saved.
  QByteArray readFile(const QString& path)
  {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }

  // A tree with properties, texts that need escaping, non-ASCII text and
  // several levels, as the serializers build them.
  ArchiveElement buildTree(XMLArchive& archive)
  {
    // All elements must come from the archive passed in, because add() refuses elements that
    // belong to another document.
    ArchiveElement root = archive.createElement("panel");
    root.add("type", "node");
    ArchiveElement width = archive.createElement("width");
    width.add("type", "float");
    width.set("120");
    root.add(width);
    ArchiveElement title = archive.createElement("title");
    title.add("type", "QString");
    title.add("quote", "say \"hi\" & <bye>");
    // The text ends in a two-byte and a three-byte UTF-8 sequence, so both lengths go through the
    // round trip.
    title.set(QString::fromUtf8("a < b && c > d \xc3\xa9\xe2\x82\xac"));
    root.add(title);
    ArchiveElement inner = archive.createElement("inner");
    inner.add("type", "node");
    // Has neither text nor children, which covers the short form <empty/>.
    ArchiveElement empty = archive.createElement("empty");
    inner.add(empty);
    ArchiveElement deep = archive.createElement("deep");
    deep.set("1 2 3");
    inner.add(deep);
    root.add(inner);
    return root;
  }

  // Compares two element trees: names, the given properties, texts of leaves
  // and the children in order.
  void expectSameTree(const ArchiveElement& a, const ArchiveElement& b)
  {
    // A failed ASSERT leaves only this call of the function; the callers further up the recursion
    // carry on with the next child.
    ASSERT_FALSE(a.isNull());
    ASSERT_FALSE(b.isNull());
    EXPECT_EQ(a.name(), b.name());
    // Only the properties that buildTree() uses are compared, so a new one added there must be
    // listed here too. A property missing on both sides reads as empty twice and passes.
    for (const char* property : {"type", "quote"})
    {
      EXPECT_EQ(a.get(property), b.get(property)) << property << " of " << a.name().toStdString();
    }
    EXPECT_EQ(a.get(), b.get()) << a.name().toStdString();
    ArchiveIterator ia = a.children();
    ArchiveIterator ib = b.children();
    // Stops at the end of the shorter list. The two checks after the loop then report the tree
    // that still has children left.
    for (; ia && ib; ++ia, ++ib)
    {
      expectSameTree(*ia, *ib);
    }
    EXPECT_FALSE(ia) << "more children in the first tree under " << a.name().toStdString();
    EXPECT_FALSE(ib) << "more children in the second tree under " << b.name().toStdString();
  }

  // Without a root not even the document type line is written. The default options are 4.
  TEST(XmlArchiveTest, NewArchiveWritesNothing)
  {
    XMLArchive archive;
    EXPECT_EQ(archive.options(), 4u);
    EXPECT_EQ(written(archive), QByteArray());
  }

  // The exact bytes of the file form: type line, one-space indentation, "\n".
  TEST(XmlArchiveTest, WritesExactDocumentForm)
  {
    struct Row
    {
      const char* name;
      // A plain function pointer, so the lambdas in the table must not capture anything; they work
      // only on the archive they are given.
      void (*build)(XMLArchive&);
      const char* expected;
    };
    const Row rows[] = {
      {"single empty element", [](XMLArchive& a) { a.setRoot(a.createElement("n")); }, "<!DOCTYPE zorvdoc>\n<n/>\n"},
      {"child with property and text",
       [](XMLArchive& a) {
         ArchiveElement r = a.createElement("r");
         ArchiveElement e = a.createElement("e");
         e.add("t", "x");
         // An element with text stays on one line, since whitespace added around the 5 would
         // become part of its text.
         e.set("5");
         r.add(e);
         a.setRoot(r);
       },
       "<!DOCTYPE zorvdoc>\n<r>\n <e t=\"x\">5</e>\n</r>\n"},
      {"text set to empty",
       [](XMLArchive& a) {
         ArchiveElement r = a.createElement("r");
         // Setting an empty text still counts as content: the element is written as <r></r>, while
         // an element whose text was never set becomes <r/>.
         r.set("");
         a.setRoot(r);
       },
       "<!DOCTYPE zorvdoc>\n<r></r>\n"},
      {"two levels of indentation",
       [](XMLArchive& a) {
         ArchiveElement r = a.createElement("r");
         ArchiveElement m = a.createElement("m");
         ArchiveElement l = a.createElement("l");
         l.set("v");
         m.add(l);
         r.add(m);
         a.setRoot(r);
       },
       "<!DOCTYPE zorvdoc>\n<r>\n <m>\n  <l>v</l>\n </m>\n</r>\n"},
      {"escaped text and property",
       [](XMLArchive& a) {
         ArchiveElement r = a.createElement("r");
         // In a property the double quote has to be escaped as well, because it would end the
         // value.
         r.add("p", "a\"b<c&d");
         r.set("x<y&z");
         a.setRoot(r);
       },
       "<!DOCTYPE zorvdoc>\n<r p=\"a&quot;b&lt;c&amp;d\">x&lt;y&amp;z</r>\n"},
      {"root set twice",
       [](XMLArchive& a) {
         // setRoot() appends and does not replace, so two calls leave two top-level elements. Such
         // text cannot be read back, which ParseErrorsAreReported makes use of.
         a.setRoot(a.createElement("a"));
         a.setRoot(a.createElement("b"));
       },
       "<!DOCTYPE zorvdoc>\n<a/>\n<b/>\n"},
    };
    for (const Row& row : rows)
    {
      SCOPED_TRACE(row.name);
      // Each row needs its own archive, because setRoot() would append to what the previous row
      // left.
      XMLArchive archive;
      row.build(archive);
      EXPECT_EQ(written(archive).toStdString(), std::string(row.expected));
    }
  }

  // An element tree survives writing and reading, in memory and through a file,
  // and the text written again is the same.
  TEST(XmlArchiveTest, ElementTreeRoundTrips)
  {
    XMLArchive source;
    source.setRoot(buildTree(source));
    // The reference for every later comparison: the file's bytes and both rewritten texts must
    // equal it.
    const QByteArray text = written(source);

    XMLArchive fromMemory;
    ASSERT_TRUE(fromMemory.readFromMem(text));
    expectSameTree(source.root(), fromMemory.root());
    EXPECT_EQ(written(fromMemory), text);

    // The directory is removed when this object goes out of scope, so it must live until the last
    // read from the path.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("saved.xml");
    ASSERT_TRUE(source.writeToFile(path));
    EXPECT_EQ(readFile(path), text);
    // Other options than the source's 4 make no difference here: the same tree is read and the
    // same text written.
    XMLArchive fromFile(8);
    EXPECT_EQ(fromFile.options(), 8u);
    ASSERT_TRUE(fromFile.readFromFile(path));
    expectSameTree(source.root(), fromFile.root());
    EXPECT_EQ(written(fromFile), text);
  }

  // A read replaces what the document held before.
  TEST(XmlArchiveTest, ReadReplacesContent)
  {
    XMLArchive archive;
    archive.setRoot(archive.createElement("old"));
    // If reading appended as setRoot() does, "old" would still be the root.
    ASSERT_TRUE(archive.readFromMem("<new a=\"1\"/>"));
    EXPECT_EQ(archive.root().name(), "new");
    EXPECT_EQ(archive.root().get("a"), "1");
    // The document read had no type, so none is written.
    EXPECT_EQ(written(archive), QByteArray("<new a=\"1\"/>\n"));
  }

  // Any well-formed input is read: a declaration with its encoding, another
  // document type, any indentation; the text written after it is plain UTF-8
  // without the declaration.
  TEST(XmlArchiveTest, ReadsAnyWellFormedInput)
  {
    XMLArchive archive;
    // In ISO-8859-1 the accented letter is the single byte E9; it must come out as the UTF-8 pair
    // C3 A9 in both the property and the text. The tabs and line breaks between the elements are
    // not kept, so the output has the usual one-space indentation.
    const QByteArray latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
                              "<!DOCTYPE other>\n"
                              "<root>\n\t\t<e t=\"caf\xe9\">\xe9t\xe9</e>\n</root>\n";
    ASSERT_TRUE(archive.readFromMem(latin1));
    ArchiveElement e = *archive.root().children();
    EXPECT_EQ(e.get("t"), QString::fromUtf8("caf\xc3\xa9"));
    EXPECT_EQ(e.get(), QString::fromUtf8("\xc3\xa9t\xc3\xa9"));
    EXPECT_EQ(written(archive).toStdString(),
              "<!DOCTYPE other>\n<root>\n <e t=\"caf\xc3\xa9\">\xc3\xa9t\xc3\xa9</e>\n</root>\n");
  }

  // Text made up only of whitespace does not survive a write and a read: three spaces come back as
  // an empty string.
  TEST(XmlArchiveTest, WhitespaceOnlyTextReadsBackEmpty)
  {
    XMLArchive archive;
    ArchiveElement r = archive.createElement("r");
    r.set("   ");
    archive.setRoot(r);
    XMLArchive back;
    ASSERT_TRUE(back.readFromMem(written(archive)));
    EXPECT_EQ(back.root().get(), QString());
  }

  TEST(XmlArchiveTest, ParseErrorsAreReported)
  {
    TestSupport::LogCapture log;
    XMLArchive twoRoots;
    twoRoots.setRoot(twoRoots.createElement("a"));
    twoRoots.setRoot(twoRoots.createElement("b"));
    XMLArchive back;
    EXPECT_FALSE(back.readFromMem(written(twoRoots)));
    // Has to be an ASSERT, because the next line indexes the first entry.
    ASSERT_EQ(log.texts(Torvik::Trace::ERROR).size(), 1);
    EXPECT_TRUE(log.texts(Torvik::Trace::ERROR)[0].startsWith("DOMDocument::readFromMem # Cannot parse line 3: "))
      << log.texts(Torvik::Trace::ERROR)[0].toStdString();

    // A name that is not a valid XML name is written unchanged and does not read back.
    log.clear();
    XMLArchive badName;
    // cleanElementName() would turn this name into "screen_1"; createElement() does not apply it.
    badName.setRoot(badName.createElement("screen 1"));
    EXPECT_EQ(written(badName), QByteArray("<!DOCTYPE zorvdoc>\n<screen 1/>\n"));
    EXPECT_FALSE(back.readFromMem(written(badName)));
    ASSERT_EQ(log.texts(Torvik::Trace::ERROR).size(), 1);
    EXPECT_TRUE(log.texts(Torvik::Trace::ERROR)[0].startsWith("DOMDocument::readFromMem # Cannot parse line 2: "));

    log.clear();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("broken.xml");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("<a>\n<b>\n</a>\n");
    // Closing flushes the buffered bytes, so that the archive, which opens the path itself, finds
    // the whole text.
    file.close();
    EXPECT_FALSE(back.readFromFile(path));
    ASSERT_EQ(log.texts(Torvik::Trace::ERROR).size(), 1);
    // Only the part up to the line number is compared; the wording after it is left open.
    const QString prefix = QString("DOMDocument::readFromFile # Cannot read file %1, line 3: ").arg(path);
    EXPECT_TRUE(log.texts(Torvik::Trace::ERROR)[0].startsWith(prefix))
      << log.texts(Torvik::Trace::ERROR)[0].toStdString();
  }

  // The nesting limit counts element levels only: comments, CDATA sections,
  // processing instructions, the document type, quoted attribute values and
  // empty elements open none. A deeper document is refused, from memory and
  // from a file, and the limit is a setting.
  TEST(XmlArchiveTest, NestingDepthIsLimited)
  {
    TestSupport::LogCapture log;
    const int saved = Attrix::DOMDocument::maxNestingDepth();
    // Puts the limit back on every way out, including the early return of a failed ASSERT.
    // Otherwise the small limit would apply to the tests that run afterwards.
    struct Restore
    {
      int depth;
      ~Restore() { Attrix::DOMDocument::setMaxNestingDepth(depth); }
    } restore{saved};
    EXPECT_EQ(saved, 1000);
    Attrix::DOMDocument::setMaxNestingDepth(3);
    EXPECT_EQ(Attrix::DOMDocument::maxNestingDepth(), 3);

    XMLArchive archive;
    // The real nesting is r, a, b: exactly the limit of 3. The entity value, the quoted "/>" and
    // '>', the comment, the CDATA section and the processing instruction all hold text that looks
    // like tags, and counting any unclosed <c> there would exceed the limit.
    const QByteArray within = "<?xml version=\"1.0\"?>\n<!DOCTYPE zorvdoc [ <!ENTITY x \"<a><b>\"> ]>\n"
                              "<r><a x=\"/>\" y='>'><b/><b></b><!-- <c><c> --><![CDATA[<c><c>]]><?p <c>?>"
                              "<b>t</b></a></r>\n";
    EXPECT_TRUE(archive.readFromMem(within));
    EXPECT_TRUE(log.texts(Torvik::Trace::ERROR).isEmpty()) << log.texts(Torvik::Trace::ERROR).value(0).toStdString();
    EXPECT_EQ((*(*archive.root().children()).children()).name(), "b");
    // The same as UTF-16 with a byte-order mark.
    const QString text = QString::fromUtf8(within).replace("1.0\"", "1.0\" encoding=\"UTF-16\"");
    // The mark FF FE announces little-endian units, which is what utf16() yields on a
    // little-endian host. The size is doubled below because each unit takes two bytes.
    QByteArray utf16("\xff\xfe", 2);
    utf16.append(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
    EXPECT_TRUE(archive.readFromMem(utf16));
    EXPECT_TRUE(log.texts(Torvik::Trace::ERROR).isEmpty()) << log.texts(Torvik::Trace::ERROR).value(0).toStdString();

    EXPECT_FALSE(archive.readFromMem("<r>\n<a>\n<b><c/><c>\n</c></b></a></r>"));
    ASSERT_EQ(log.texts(Torvik::Trace::ERROR).size(), 1);
    EXPECT_EQ(log.texts(Torvik::Trace::ERROR)[0].toStdString(),
              "DOMDocument::readFromMem # Cannot parse line 3: elements nested deeper than 3 levels");

    log.clear();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("deep.xml");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray("<a>").repeated(100000) + QByteArray("</a>").repeated(100000));
    file.close();
    Attrix::DOMDocument::setMaxNestingDepth(saved);
    EXPECT_FALSE(archive.readFromFile(path));
    ASSERT_EQ(log.texts(Torvik::Trace::ERROR).size(), 1);
    EXPECT_EQ(log.texts(Torvik::Trace::ERROR)[0],
              QString("DOMDocument::readFromFile # Cannot read file %1, line 1: elements nested deeper than 1000 "
                      "levels")
                .arg(path));
  }

  // The return value is the only sign of a missing file: nothing is logged at any severity. A
  // failed write, in the next test, does log an error.
  TEST(XmlArchiveTest, MissingFileFailsSilently)
  {
    TestSupport::LogCapture log;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    XMLArchive archive;
    EXPECT_FALSE(archive.readFromFile(dir.filePath("missing.xml")));
    EXPECT_TRUE(log.texts().isEmpty());
  }

  TEST(XmlArchiveTest, WriteToUnwritablePathFails)
  {
    TestSupport::LogCapture log;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    XMLArchive archive;
    archive.setRoot(archive.createElement("n"));
    // The missing folders are not created on the way.
    EXPECT_FALSE(archive.writeToFile(dir.filePath("no/such/folder/file.xml")));
    EXPECT_FALSE(log.texts(Torvik::Trace::ERROR).isEmpty());
  }

  // root() of an empty archive gives a handle that is not null itself but wraps a null DOM
  // element. Testing isNull() on the handle therefore does not reveal an empty archive;
  // xml()->isNull() does.
  TEST(XmlArchiveTest, RootOfEmptyArchiveIsNullElement)
  {
    TestSupport::LogCapture log;
    XMLArchive archive;
    ArchiveElement root = archive.root();
    ASSERT_FALSE(root.isNull());
    ASSERT_NE(root.xml(), nullptr);
    EXPECT_TRUE(root.xml()->isNull());
    // Asking for the name logs nothing, while the two get() calls and set() log one error each, in
    // the order listed below.
    EXPECT_EQ(root.name(), QString());
    EXPECT_EQ(root.get(), QString());
    EXPECT_EQ(root.get("p"), QString());
    root.set("x");
    EXPECT_EQ(log.texts(Torvik::Trace::ERROR),
              (QStringList{"DOMElement::getTextContent # can not get content of a null element",
                           "DOMElement::getAttribute # can not get attribute from a null element",
                           "DOMElement::setTextContent # can not set content of a null element"}));
    EXPECT_FALSE(root.children());
  }

  // Each character that is not allowed becomes one underscore, and an empty name becomes a single
  // one. Digits, "-" and "." are allowed later in a name but not at its start, so "-x" gives "_x"
  // while "left-wall" stays. Different inputs can meet in one name: "a b" would end up as "a_b"
  // just like "a<b".
  TEST(XmlArchiveTest, CleanElementName)
  {
    const struct
    {
      const char* in;
      const char* out;
    } rows[] = {
      {"", "_"},
      {"9lives", "_lives"},
      {"1st", "_st"},
      {"a.b-c:d_e", "a.b-c:d_e"},
      {"screen 1", "screen_1"},
      {"a<b", "a_b"},
      {"left-wall", "left-wall"},
      {"-x", "_x"},
      {".", "_"},
      {":ok", ":ok"},
      {"_9", "_9"},
      {"caf\xc3\xa9", "caf_"},
    };
    for (const auto& row : rows)
    {
      SCOPED_TRACE(row.in);
      EXPECT_EQ(XMLArchive::cleanElementName(QString::fromUtf8(row.in)), QString::fromUtf8(row.out));
    }
  }

  // Text and comment nodes are never returned as children; equally named
  // children come back in order.
  TEST(XmlArchiveTest, ChildLookupSkipsOtherNodes)
  {
    XMLArchive archive;
    ASSERT_TRUE(archive.readFromMem("<r>text<a i=\"1\"/><!-- c --><b/><a i=\"2\"/>tail<a i=\"3\"/></r>"));
    const DOMElement root = *archive.root().xml();
    // Three <a> and one <b>; the two texts and the comment are left out.
    EXPECT_EQ(root.getChildNodes().size(), 4);
    EXPECT_EQ(root.getChildNode("a").getAttribute("i"), "1");
    // Names are matched with case, and a failed lookup gives a null element.
    EXPECT_TRUE(root.getChildNode("A").isNull());
    const QList<DOMElement> as = root.selectChildNodes("a");
    ASSERT_EQ(as.size(), 3);
    for (int i = 0; i < 3; ++i)
    {
      EXPECT_EQ(as[i].getAttribute("i"), QString::number(i + 1));
    }
    // The text pieces on either side of the child elements are joined without a separator.
    EXPECT_EQ(root.getTextContent(), "texttail");
    EXPECT_TRUE(root.hasAttribute("x") == false);
    EXPECT_FALSE(DOMElement().hasAttribute("x"));
  }

  // The iterator walks a snapshot: a child added later is not visited; copies
  // share the position.
  TEST(XmlArchiveTest, IteratorWalksSnapshot)
  {
    XMLArchive archive;
    ArchiveElement root = archive.createElement("r");
    root.add(archive.createElement("a"));
    root.add(archive.createElement("b"));
    ArchiveIterator it = root.children();
    root.add(archive.createElement("c"));
    QStringList names;
    // Shares its position with the original, so the loop below moves it to the end although it is
    // never incremented itself.
    ArchiveIterator copy = it;
    for (; it; ++it)
    {
      names << (*it).name();
    }
    EXPECT_EQ(names, (QStringList{"a", "b"}));
    EXPECT_FALSE(copy);
    // Dereferencing at the end is allowed and gives a null element.
    EXPECT_TRUE((*copy).isNull());
    EXPECT_EQ(copy, it);

    ArchiveIterator first = root.children();
    ArchiveIterator second = root.children();
    // Iterators obtained separately do not share a position; they are equal while they stand at
    // the same place under the same parent.
    EXPECT_EQ(first, second);
    ++second;
    EXPECT_NE(first, second);
    ++first;
    EXPECT_EQ(first, second);
    EXPECT_NE(first, ArchiveIterator());
    EXPECT_EQ(ArchiveIterator(), ArchiveIterator());

    ArchiveIterator none = archive.createElement("leaf").children();
    EXPECT_FALSE(none);
  }

  // Iterators hold their own handle on the parent: made from handles that are
  // gone at once, they still walk, and compare at the end by the element.
  TEST(XmlArchiveTest, IteratorsOutliveTheirElementHandle)
  {
    XMLArchive archive;
    {
      ArchiveElement root = archive.createElement("r");
      root.add(archive.createElement("a"));
      archive.setRoot(root);
    }
    ArchiveIterator first = archive.root().children();
    ArchiveIterator second = archive.root().children();
    // Walks the children of <a>, which has none, so it is at its end from the start. It must still
    // differ from an iterator at the end of <r>, because the parents differ.
    ArchiveIterator other = (*archive.root().children()).children();
    EXPECT_EQ(first, second);
    EXPECT_EQ((*first).name(), "a");
    ++first;
    ++second;
    EXPECT_FALSE(first);
    EXPECT_EQ(first, second);
    EXPECT_NE(first, other);

    // The memory of a gone handle is soon reused by another element: the
    // iterator must not see that one.
    ArchiveIterator end = archive.root().children();
    const ArchiveElement reuse = archive.createElement("x");
    ++end;
    EXPECT_EQ(end, first);
  }

  // Replacing a text removes only the first text node and appends the new one.
  TEST(XmlArchiveTest, SetTextReplacesFirstTextNode)
  {
    XMLArchive archive;
    ASSERT_TRUE(archive.readFromMem("<r>one<c/>two</r>"));
    ArchiveElement root = archive.root();
    // Takes out "one" and puts "three" behind the last child, so the text read back is "two"
    // followed by "three". With at most one text node, as in the leaf below, this amounts to a
    // plain replacement.
    root.set("three");
    EXPECT_EQ(root.get(), "twothree");
    ArchiveElement leaf = archive.createElement("leaf");
    leaf.set("a");
    leaf.set("b");
    EXPECT_EQ(leaf.get(), "b");
  }

  TEST(XmlArchiveTest, RenameAndProperties)
  {
    XMLArchive archive;
    ArchiveElement e = archive.createElement("before");
    e.setName("after");
    e.add("k", "1");
    // Adding a property that exists overwrites its value; the output shows a single k.
    e.add("k", "2");
    EXPECT_EQ(e.name(), "after");
    EXPECT_EQ(e.get("k"), "2");
    EXPECT_EQ(e.get("absent"), QString());
    archive.setRoot(e);
    EXPECT_EQ(written(archive), QByteArray("<!DOCTYPE zorvdoc>\n<after k=\"2\"/>\n"));
  }

  // Copies of an archive share the document.
  TEST(XmlArchiveTest, CopiesShareDocument)
  {
    XMLArchive archive(1);
    XMLArchive copy = archive;
    EXPECT_EQ(copy.options(), 1u);
    // Both copies hand out the same document pointer, so a root set through one is seen through
    // the other.
    EXPECT_EQ(copy.xml(), archive.xml());
    copy.setRoot(copy.createElement("shared"));
    EXPECT_EQ(archive.root().name(), "shared");
  }

  // Elements of another archive are refused instead of being linked into a
  // document they do not belong to.
  TEST(XmlArchiveTest, ElementsOfAnotherArchiveAreRefused)
  {
    TestSupport::LogCapture log;
    XMLArchive mine;
    ArchiveElement root = mine.createElement("r");
    mine.setRoot(root);
    {
      XMLArchive other;
      ArchiveElement foreign = other.createElement("foreign");
      root.add(foreign);
      mine.setRoot(other.createElement("alien"));
    }
    // Neither call reports the refusal to its caller; the log is the only notice, and the document
    // keeps its single root.
    EXPECT_EQ(written(mine), QByteArray("<!DOCTYPE zorvdoc>\n<r/>\n"));
    EXPECT_EQ(log.texts(Torvik::Trace::ERROR),
              (QStringList{"DOMElement::appendChild # element <foreign> belongs to another document",
                           "DOMDocument::appendChild # element <alien> belongs to another document"}));
  }

  TEST(XmlArchiveTest, DumpInfoOutline)
  {
    XMLArchive archive;
    ArchiveElement root = archive.createElement("r");
    ArchiveElement a = archive.createElement("a");
    a.set("hello");
    root.add(a);
    ArchiveElement b = archive.createElement("b");
    // Longer than the 100 characters that the outline shows of a text.
    b.set(QString(120, 'x'));
    root.add(b);
    archive.setRoot(root);

    char* buffer = nullptr;
    size_t size = 0;
    // The stream allocates the buffer itself. Pointer and size can be relied on only after the
    // stream is closed, and the caller has to free the memory.
    FILE* stream = open_memstream(&buffer, &size);
    ASSERT_NE(stream, nullptr);
    root.xml()->dumpInfo(stream, 0);
    std::fclose(stream);
    const std::string dump(buffer, size);
    std::free(buffer);
    const std::string longText = std::string(100, 'x') + "...";
    // The root line shows the texts of both children joined: "hello" and 120 x make 125
    // characters, cut to 5 + 95 = 100 and followed by dots. Each level down is indented by two
    // more spaces.
    EXPECT_EQ(dump, "NODE <r> (2 children, 0 deep) TEXT = \"hello" + std::string(100, 'x').substr(0, 95) +
                      "...\"\n"
                      "Child 1/2\n"
                      "  NODE <a> (0 children, 1 deep) TEXT = \"hello\"\n"
                      "Child 2/2\n"
                      "  NODE <b> (0 children, 1 deep) TEXT = \"" +
                      longText + "\"\n");
  }

  TEST(XmlArchiveTest, DumpInfoOfEmptyText)
  {
    XMLArchive archive;
    char* buffer = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&buffer, &size);
    ASSERT_NE(stream, nullptr);
    // The second argument is the depth to start from: 2 gives four spaces of indentation and "2
    // deep". An empty text is shown as bare dots, so dots do not always mean that a text was cut.
    archive.createElement("e").xml()->dumpInfo(stream, 2);
    std::fclose(stream);
    EXPECT_EQ(std::string(buffer, size), "    NODE <e> (0 children, 2 deep) TEXT = \"...\"\n");
    std::free(buffer);
  }
}
