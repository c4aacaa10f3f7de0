// ItemJsonTextTest.cpp - the element text written straight into a byte array
// (appendCanvasElementJson) against QJsonDocument's compact text of the
// element's object (serializeCanvasElement), byte for byte: a canvas of every
// element kind with and without annotations, then the parts where the two
// writers could part ways: every UTF-16 code unit in a text, unpaired
// surrogates, element names that are not plain ASCII, and numbers of every
// range (integral, fractional, tiny, huge, subnormal, non-finite, a seeded
// sample of random single floats).
#include <Callory/canvas/ItemJson.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QJsonDocument>

#include <Attrix/AttributeT.hpp>
#include <Attrix/AttributeTuple.hpp>
#include <Attrix/AttributeVectorContainer.hpp>
#include <Fabrel/canvas/SharedCanvas.hpp>
#include <Fabrel/items/Anchor.hpp>
#include <Fabrel/items/Annotation.hpp>
#include <Fabrel/items/Asset.hpp>
#include <Fabrel/items/AssetFile.hpp>
#include <Fabrel/items/Browser.hpp>
#include <Fabrel/items/CanvasBackground.hpp>
#include <Fabrel/items/Connector.hpp>
#include <Fabrel/items/Folder.hpp>
#include <Fabrel/items/FolderItem.hpp>
#include <Fabrel/items/Note.hpp>
#include <Fabrel/items/RemoteDesktop.hpp>
#include <Fabrel/items/Table.hpp>
#include <Fabrel/items/VideoOutputAnchor.hpp>
#include <Fabrel/items/VideoStream.hpp>
#include <Geomi/SizeT.hpp>
#include <Geomi/Vector2T.hpp>
#include <Geomi/Vector3T.hpp>
#include <Glimra/BezierNode.hpp>
#include <Torvik/formats/ColorPMA.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace ItemJsonTextTestDetail
{
  /// A canvas root "canvas-1" with the anchor order 7, 42.
  class ItemJsonTextTest : public testing::Test
  {
  protected:
    void SetUp() override
    {
      canvas.setName("canvas-1");
      canvas.anchorIds.assign(std::vector<int64_t>{7, 42});
    }

    template <typename T>
    T& add(const QByteArray& name, T* element, Attrix::Node* host = nullptr)
    {
      (host ? *host : canvas).addAttribute(name, element);
      return *element;
    }

    /// Both writers' texts of `element`; the new one appended after a prefix
    /// that must stay as it is.
    void expectSameText(Fabrel::CanvasElement& element, bool withAnnotations)
    {
      const QByteArray expected = QJsonDocument(Callory::serializeCanvasElement(element, context, withAnnotations))
                                    .toJson(QJsonDocument::Compact);
      QByteArray written("prefix,");
      Callory::appendCanvasElementJson(written, element, context, withAnnotations);
      ASSERT_TRUE(written.startsWith("prefix,"));
      EXPECT_EQ(written.mid(7).toStdString(), expected.toStdString())
        << "element " << element.name().toStdString() << (withAnnotations ? " with annotations" : "");
    }

    /// Every element below the root, the root first, both with and without
    /// annotations.
    void expectSameTextEverywhere()
    {
      std::vector<Fabrel::CanvasElement*> elements{&canvas};
      for (size_t i = 0; i < elements.size(); ++i)
        for (const auto& [name, child] : elements[i]->attributes())
          if (auto* element = dynamic_cast<Fabrel::CanvasElement*>(child))
            elements.push_back(element);
      EXPECT_GT(elements.size(), size_t(30));
      for (Fabrel::CanvasElement* element : elements)
        for (const bool withAnnotations : {false, true})
          expectSameText(*element, withAnnotations);
    }

    Fabrel::SharedCanvas canvas;
    Callory::ItemJsonContext context{Torvik::TimeStamp::createDHMS(20000, 0, 0, 0), &canvas};
  };

  Glimra::BezierNode node(float base)
  {
    return Glimra::BezierNode(Geomi::Vector3f(base, base + 1, base + 2), Geomi::Vector3f(base + 3, base + 4, base + 5),
                              Geomi::Vector3f(base + 6, base + 7, base + 8));
  }

  // Every element kind, in the states that change its members: each
  // element's text is the same from both writers.
  TEST_F(ItemJsonTextTest, EveryKindMatchesTheObjectText)
  {
    canvas.size() = Geomi::SizeT<float>(4000.0f, 3000.0f);
    auto& note = add("note-1", new Fabrel::Note());
    note.text() = QStringLiteral("one\r\ntwo \"quoted\" back\\slash\ttab\u00e9\u20ac\U0001F600");
    note.title() = QStringLiteral("T\u00e4tel");
    note.backgroundColor() = Torvik::ColorPMA(0.5f, 0.5f, 0.5f, 0.5f);
    note.textColor() = Torvik::ColorPMA(0.2f, 0.4f, 0.6f, 0.0f);
    note.autoTextColor() = false;
    note.location() = Geomi::Vector2T<float>(1.5f, -2.0f);
    note.size() = Geomi::SizeT<float>(300.0f, 200.0f);
    note.scale() = 0.1f;
    note.depth() = 3.0f;
    note.pinned() = true;
    auto* first = new Fabrel::Annotation();
    first->annotationPage() = 3;
    first->lineColor() = Torvik::ColorPMA(0.5f, 0.5f, 0.5f, 0.5f);
    first->points().assign(std::vector<Glimra::BezierNode>{node(1), node(10)});
    add("ann-b", first, &note);
    auto* second = new Fabrel::Annotation();
    second->depth() = 2.25f;
    add("ann-a", second, &note);

    auto& image = add("image-1", new Fabrel::ImageAsset());
    image.title() = QStringLiteral("Picture");
    image.originalFilename() = QStringLiteral("photo.png");
    auto& hashed = add("image-2", new Fabrel::ImageAsset());
    hashed.source().setValue(QStringLiteral("00112233445566778899aabbccddeeff01234567"), Attrix::Attribute::USER);
    auto& asset = add("asset-1", new Fabrel::Asset());
    asset.title() = QStringLiteral("Model");
    add("aux-1", new Fabrel::AuxPcStream());

    auto& browser = add("browser-1", new Fabrel::Browser());
    browser.source = QStringLiteral("https://example.com/a?b=c&d=<e>");
    browser.transparentMode = true;
    browser.mainFrameScrollOffset = Geomi::Vector2T<float>(0.1f, 250.0f);

    const int64_t second1 = Torvik::TimeStamp::FRACTIONS_PER_SECOND;
    for (const int state : {0, 1, 2, 7})
    {
      auto& video = add("video-" + QByteArray::number(state), new Fabrel::VideoAsset());
      video.muted() = state == 1;
      video.duration() = 61.25f;
      video.seekPosition() = 10.0f;
      video.playbackState() = Fabrel::PlaybackState(state);
      video.seekTimestamp() = context.now - Torvik::TimeStamp(second1 * 5 / 2 + 333);
    }
    auto& pdf = add("pdf-1", new Fabrel::PDFAsset());
    pdf.index() = 3.5f;
    add("pdf-ann", new Fabrel::Annotation(), &pdf).annotationPage() = 1;

    auto& anchor = add("anchor-1", new Fabrel::Anchor());
    anchor.anchorName() = QStringLiteral("Start");
    anchor.anchorId() = int64_t(42);
    add("anchor-2", new Fabrel::Anchor()).anchorId() = int64_t(99);

    auto& table = add("table-1", new Fabrel::Table(Geomi::SizeT<int>(3, 2)));
    table.title = QStringLiteral("Plan");
    table.createCells();

    add("output-1", new Fabrel::VideoOutputAnchor()).title = QStringLiteral("Wall");
    auto& ip = add("ip-1", new Fabrel::IPVideoStream());
    ip.source = QStringLiteral("rtsp://10.0.0.5/live");
    ip.hostSite = QStringLiteral("site");
    auto& share = add("share-1", new Fabrel::ScreenShareStream());
    share.source = QStringLiteral("screen:0");
    auto& rdp = add("rdp-1", new Fabrel::RdpConnection());
    rdp.connectionName = QStringLiteral("Office PC");
    rdp.contentId = QStringLiteral("a1");

    add("background", new Fabrel::CanvasBackground());
    const std::pair<int, int> backgroundStates[] = {{0, 0}, {1, 1}, {2, 2}, {9, 3}, {0, 9}};
    for (const auto& [type, fit] : backgroundStates)
    {
      auto& background =
        add("background-" + QByteArray::number(type) + "-" + QByteArray::number(fit), new Fabrel::CanvasBackground());
      background.backgroundType() = Fabrel::CanvasBackground::Type(type);
      background.backgroundImageSize() = Fabrel::CanvasBackground::FitType(fit);
      background.gridVisible() = fit % 2 == 0;
      background.effect01Speed() = 0.1f * float(fit);
    }

    auto& connector = add("connector-1", new Fabrel::Connector());
    connector.src() = QStringLiteral("note-1");
    connector.srcRelLocation() = Geomi::Vector2T<float>(0.0f, 0.3f);
    connector.srcAutoLocation() = false;
    connector.dst() = QStringLiteral("image-1");
    connector.dstTip() = Fabrel::Connector::LineTip::SolidEquilateralTriangle;
    connector.lineWidth() = 2.5f;
    auto& odd = add("connector-2", new Fabrel::Connector());
    odd.connectorType() = Fabrel::Connector::ConnectorType(77);
    odd.srcTip() = Fabrel::Connector::LineTip(77);

    auto& folder = add("uploads", new Fabrel::Folder());
    auto& entry = add("entry", new Fabrel::FolderItem(), &folder);
    add("content", new Fabrel::Note(), &entry).text() = QStringLiteral("inside");
    add("loose-annotation", new Fabrel::Annotation()).depth() = 5.0f;

    // Items below items: a note inside a note, a table inside a browser.
    add("nested-note", new Fabrel::Note(), &note).depth() = -1.0f;
    add("nested-table", new Fabrel::Table(Geomi::SizeT<int>(1, 1)), &browser);

    expectSameTextEverywhere();

    // An item with no parent element at all.
    Fabrel::VideoOutputAnchor alone;
    alone.setName("alone");
    alone.depth() = std::numeric_limits<float>::quiet_NaN();
    alone.scale() = -std::numeric_limits<float>::infinity();
    expectSameText(alone, false);
    // No canvas for the anchor indices.
    context.canvas = nullptr;
    expectSameText(anchor, false);
  }

  // Each UTF-16 code unit, 256 at a time in a note's title and as an
  // element name: unpaired surrogates, pairs formed across the run, control
  // characters, quotes and backslashes come out as QJsonDocument writes them.
  TEST_F(ItemJsonTextTest, EveryCodeUnitOfAText)
  {
    auto& note = add("n", new Fabrel::Note());
    for (int start = 0; start < 0x10000; start += 256)
    {
      QString text;
      for (int unit = start; unit < start + 256; ++unit)
        text += QChar(char16_t(unit));
      note.title() = text;
      SCOPED_TRACE(start);
      expectSameText(note, false);
    }
    const QString surrogateCases[] = {
      QString(QChar(char16_t(0xd800))),
      QString(QChar(char16_t(0xdc00))),
      QStringLiteral("a") + QChar(char16_t(0xdbff)) + QChar(char16_t(0xdbff)) + QChar(char16_t(0xdfff)),
      QString(QChar(char16_t(0xdc00))) + QChar(char16_t(0xd800)),
      QStringLiteral("\U0010FFFF\U00010000x"),
    };
    for (const QString& text : surrogateCases)
    {
      note.title() = text;
      note.text() = text + QStringLiteral("\r");
      expectSameText(note, false);
    }
    // Names: plain ASCII, with a quote, non-ASCII UTF-8, bytes that are no
    // UTF-8, a control character.
    for (const QByteArray& name : {QByteArray("plain-1"), QByteArray("q\"uote\\d"), QByteArray("gr\xc3\xbc\xc3\x9f"),
                                   QByteArray("bad\xff\xfe utf8 \xc3"), QByteArray("tab\there")})
    {
      note.setName(name);
      expectSameText(note, false);
      auto* child = new Fabrel::Table(Geomi::SizeT<int>(1, 1));
      note.addAttribute("child", child);
      child->setName(name + "-child");
      expectSameText(*child, false);
      delete child;
    }
  }

  // Numbers of every range in the members of one item: whole values up to
  // and past 2^53 and 2^64, fractions, tiny and subnormal values, negative
  // zero, non-finite values, and a seeded sample of random bit patterns.
  TEST_F(ItemJsonTextTest, NumbersOfEveryRange)
  {
    auto& item = add("x", new Fabrel::AuxPcStream());
    std::vector<float> values{0.0f,
                              -0.0f,
                              1.0f,
                              -1.0f,
                              0.1f,
                              0.5f,
                              1e-5f,
                              1e-4f,
                              123456.789f,
                              16777216.0f,
                              16777217.0f,
                              3e10f,
                              9007199254740992.0f,
                              18446744073709551616.0f,
                              1e19f,
                              -1e19f,
                              1e20f,
                              1e21f,
                              std::numeric_limits<float>::max(),
                              std::numeric_limits<float>::lowest(),
                              std::numeric_limits<float>::min(),
                              std::numeric_limits<float>::denorm_min(),
                              std::numeric_limits<float>::epsilon(),
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN()};
    for (int exponent = -45; exponent <= 38; ++exponent)
      values.push_back(std::pow(10.0f, float(exponent)));
    for (int exponent = -149; exponent <= 127; ++exponent)
    {
      values.push_back(std::ldexp(1.0f, exponent));
      values.push_back(-std::ldexp(1.0f, exponent) * 3.0f);
    }
    std::mt19937 random(20260101);
    for (int i = 0; i < 20000; ++i)
    {
      const uint32_t bits = random();
      float value = 0.0f;
      std::memcpy(&value, &bits, sizeof value);
      values.push_back(value);
    }
    for (size_t i = 0; i + 6 <= values.size(); i += 6)
    {
      item.location() = Geomi::Vector2T<float>(values[i], values[i + 1]);
      item.size() = Geomi::SizeT<float>(values[i + 2], values[i + 3]);
      item.scale() = values[i + 4];
      item.depth() = values[i + 5];
      SCOPED_TRACE(i);
      expectSameText(item, false);
      if (HasFailure())
        return;
    }
  }
} // namespace ItemJsonTextTestDetail
