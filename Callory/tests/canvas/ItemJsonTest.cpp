// ItemJsonTest.cpp - the JSON form of canvas elements, pinned as golden texts
// of QJsonDocument's compact output (sorted keys, single floats widened to
// double, non-finite numbers as null), one per item kind, on real data-model
// items under a canvas root; and the rules inside it: colour texts, note
// texts, a video's playback position against a set clock, anchor indices,
// asset hashes, the annotations of an item and the text of their strokes.
#include <Callory/canvas/ItemJson.hpp>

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
#include <limits>
#include <set>
#include <type_traits>
#include <utility>
#include <vector>

namespace ItemJsonTestDetail
{
  /// The compact JSON text, as QJsonDocument writes it.
  std::string text(const QJsonObject& json) { return QJsonDocument(json).toJson(QJsonDocument::Compact).toStdString(); }

  bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

  /// A 40-digit asset hash.
  const QString hash = QStringLiteral("00112233445566778899aabbccddeeff01234567");
  const std::string hashText = hash.toStdString();

  /// A canvas root named "canvas-1" whose anchor order is 7, 42; the items
  /// of a test are its children.
  class ItemJsonTest : public testing::Test
  {
  protected:
    void SetUp() override
    {
      canvas.setName("canvas-1");
      canvas.anchorIds.assign(std::vector<int64_t>{7, 42});
    }

    /// Adds `item` under the root as `name`, placed at (1.5, -2) with size 300
    /// x 200, scale 0.1, depth 3 and pinned.
    template <typename T>
    T& add(const QByteArray& name, T* item)
    {
      canvas.addAttribute(name, item);
      if constexpr (std::is_base_of_v<Fabrel::CanvasItem, T>)
      {
        item->location() = Geomi::Vector2T<float>(1.5f, -2.0f);
        item->size() = Geomi::SizeT<float>(300.0f, 200.0f);
        item->scale() = 0.1f;
        item->depth() = 3.0f;
        item->pinned() = true;
      }
      return *item;
    }

    std::string json(Fabrel::CanvasElement& element, bool withAnnotations = false)
    {
      return text(Callory::serializeCanvasElement(element, context, withAnnotations));
    }

    Fabrel::SharedCanvas canvas;
    Callory::ItemJsonContext context{Torvik::TimeStamp::createDHMS(20000, 0, 0, 0), &canvas};
  };
  // A note: its colours with alpha 00 (written from the stored components), 80
  // (white at half opacity) and ff, and a text whose CR LF becomes two LF.
  TEST_F(ItemJsonTest, Note)
  {
    auto& note = add("n1", new Fabrel::Note());
    note.text() = QStringLiteral("one\r\ntwo\rthree");
    note.title() = QStringLiteral("T\u00e4tel");
    note.backgroundColor() = Torvik::ColorPMA(0.5f, 0.5f, 0.5f, 0.5f);
    note.textColor() = Torvik::ColorPMA(0.2f, 0.4f, 0.6f, 0.0f);
    note.autoTextColor() = false;
    EXPECT_EQ(json(note),
              R"({"auto_text_color":false,"background_color":"#ffffff80","depth":3,"id":"n1","location":{"x":1.5,)"
              R"("y":-2},"parent_id":"canvas-1","pinned":true,"scale":0.10000000149011612,"size":{"height":200,)"
              R"("width":300},"state":"normal","text":"one\n\ntwo\nthree","text_color":"#33669900",)"
              R"("title":"Tätel","widget_type":"Note"})");

    note.backgroundColor() = Torvik::ColorPMA(0.2274509817f, 0.6666666865f, 0.2039215714f, 1.0f);
    EXPECT_TRUE(contains(json(note), R"("background_color":"#3aaa34ff")")) << json(note);
  }

  // The colour text: divided by alpha above the single-precision epsilon, then
  // clamped; at or below it the stored components are written as they are.
  TEST(ItemJsonColor, ColorText)
  {
    struct Row
    {
      Torvik::ColorPMA stored;
      const char* text;
    };
    const float epsilon = std::numeric_limits<float>::epsilon();
    for (const Row& row : std::vector<Row>{
           {{0.5f, 0.5f, 0.5f, 0.5f}, "#ffffff80"},
           {{1.0f, 1.0f, 1.0f, 1.0f}, "#ffffffff"},
           {{0.0f, 0.0f, 0.0f, 0.0f}, "#00000000"},
           {{0.2f, 0.4f, 0.6f, 0.0f}, "#33669900"},
           {{0.2f, 0.4f, 0.6f, epsilon}, "#33669900"},
           {{0.8f, 0.2f, 0.1f, 0.5f}, "#ff663380"},
           {{-0.5f, 2.0f, 0.25f, 1.0f}, "#00ff40ff"},
           {{0.0f, 0.0f, 0.0f, 2.0f}, "#000000ff"},
           // Non-finite components from a peer count as 0.
           {{std::numeric_limits<float>::quiet_NaN(), 0.5f, 0.5f, 1.0f}, "#008080ff"},
           {{0.5f, 0.5f, 0.5f, std::numeric_limits<float>::quiet_NaN()}, "#80808000"},
           {{0.5f, 0.5f, 0.5f, std::numeric_limits<float>::infinity()}, "#000000ff"},
         })
    {
      EXPECT_EQ(Callory::colorText(row.stored), QString::fromLatin1(row.text))
        << row.stored.red() << " " << row.stored.green() << " " << row.stored.blue() << " " << row.stored.alpha();
    }
  }

  TEST_F(ItemJsonTest, ImageWithAndWithoutHash)
  {
    auto& image = add("i1", new Fabrel::ImageAsset());
    image.title() = QStringLiteral("Picture");
    image.originalFilename() = QStringLiteral("photo.png");
    EXPECT_EQ(json(image),
              R"({"depth":3,"hash":"","id":"i1","location":{"x":1.5,"y":-2},"original_filename":"photo.png",)"
              R"("parent_id":"canvas-1","pinned":true,"scale":0.10000000149011612,"size":{"height":200,)"
              R"("width":300},"state":"normal","title":"Picture","widget_type":"Image"})");
    // The value the server gives the attribute once the asset is stored.
    image.source().setValue(hash, Attrix::Attribute::USER);
    EXPECT_TRUE(contains(json(image), R"("hash":")" + hashText + "\"")) << json(image);
  }

  // An asset of the generic class shows the image members; an auxiliary-PC
  // stream only the common ones.
  TEST_F(ItemJsonTest, GenericAssetAndAuxPcStream)
  {
    auto& asset = add("a1", new Fabrel::Asset());
    asset.title() = QStringLiteral("Model");
    asset.source().setValue(hash, Attrix::Attribute::USER);
    EXPECT_EQ(json(asset),
              R"({"depth":3,"hash":")" + hashText +
                R"(","id":"a1","location":{"x":1.5,"y":-2},"original_filename":"","parent_id":"canvas-1",)"
                R"("pinned":true,"scale":0.10000000149011612,"size":{"height":200,"width":300},"state":"normal",)"
                R"("title":"Model","widget_type":"Asset"})");

    auto& aux = add("x1", new Fabrel::AuxPcStream());
    aux.title = QStringLiteral("not shown");
    aux.source = QStringLiteral("not shown");
    EXPECT_EQ(json(aux), R"({"depth":3,"id":"x1","location":{"x":1.5,"y":-2},"parent_id":"canvas-1","pinned":true,)"
                         R"("scale":0.10000000149011612,"size":{"height":200,"width":300},"state":"normal",)"
                         R"("widget_type":"AuxPcStream"})");
  }

  TEST_F(ItemJsonTest, Pdf)
  {
    auto& pdf = add("p1", new Fabrel::PDFAsset());
    pdf.title() = QStringLiteral("Slides");
    pdf.originalFilename() = QStringLiteral("deck.pdf");
    pdf.index() = 3.0f;
    EXPECT_EQ(json(pdf),
              R"({"depth":3,"hash":"","id":"p1","index":3,"location":{"x":1.5,"y":-2},)"
              R"("original_filename":"deck.pdf","parent_id":"canvas-1","pinned":true,"scale":0.10000000149011612,)"
              R"("size":{"height":200,"width":300},"state":"normal","title":"Slides","widget_type":"Pdf"})");
  }

  // A playing video 2.5 s after its seek, by the set clock: seek position 10
  // gives 12.5.
  TEST_F(ItemJsonTest, PlayingVideo)
  {
    auto& video = add("v1", new Fabrel::VideoAsset());
    video.title() = QStringLiteral("Clip");
    video.originalFilename() = QStringLiteral("clip.mp4");
    video.source().setValue(hash, Attrix::Attribute::USER);
    video.muted() = true;
    video.duration() = 61.25f;
    video.seekPosition() = 10.0f;
    video.playbackState() = Fabrel::PlaybackState::Playing;
    video.seekTimestamp() = context.now - Torvik::TimeStamp(Torvik::TimeStamp::FRACTIONS_PER_SECOND * 5 / 2);
    EXPECT_EQ(json(video),
              R"({"depth":3,"duration":61.25,"hash":")" + hashText +
                R"(","id":"v1","location":{"x":1.5,"y":-2},"muted":true,"original_filename":"clip.mp4",)"
                R"("parent_id":"canvas-1","pinned":true,"playback_position":12.5,"playback_state":"PLAYING",)"
                R"("scale":0.10000000149011612,"size":{"height":200,"width":300},"state":"normal","title":"Clip",)"
                R"("widget_type":"Video"})");
  }

  // The playback position by state and elapsed time: only a playing video
  // moves; the elapsed time counts whole milliseconds, truncated toward zero.
  TEST_F(ItemJsonTest, PlaybackPositionByState)
  {
    auto& video = add("v2", new Fabrel::VideoAsset());
    video.seekPosition() = 10.0f;
    const int64_t second = Torvik::TimeStamp::FRACTIONS_PER_SECOND;
    struct Row
    {
      const char* what;
      int state;
      int64_t elapsed;
      float position;
      const char* stateText;
    };
    for (const Row& row : std::vector<Row>{
           {"playing 2.5 s", 1, second * 5 / 2, 12.5f, "PLAYING"},
           {"playing 2.5 s and 0.9 ms", 1, second * 5 / 2 + second * 9 / 10000, 12.5f, "PLAYING"},
           {"playing, seek 1.5 s ahead", 1, -second * 3 / 2, 8.5f, "PLAYING"},
           {"playing, no time passed", 1, 0, 10.0f, "PLAYING"},
           {"paused 2.5 s", 2, second * 5 / 2, 10.0f, "PAUSED"},
           {"stopped an hour", 0, second * 3600, 10.0f, "STOPPED"},
           {"unknown state", 7, second * 5 / 2, 10.0f, "UNKNOWN"},
         })
    {
      SCOPED_TRACE(row.what);
      video.playbackState() = Fabrel::PlaybackState(row.state);
      video.seekTimestamp() = context.now - Torvik::TimeStamp(row.elapsed);
      EXPECT_EQ(Callory::playbackPosition(video, context.now), row.position);
      const QJsonObject object = Callory::serializeCanvasElement(video, context, false);
      EXPECT_EQ(object.value(QStringLiteral("playback_position")).toDouble(), double(row.position));
      EXPECT_EQ(object.value(QStringLiteral("playback_state")).toString(), QString::fromLatin1(row.stateText));
    }
  }

  // A seek time stamp from a peer far enough in the past that the elapsed
  // time does not fit the time stamp's 64 bits: the elapsed time saturates at
  // the largest span instead of wrapping around to a negative one.
  TEST_F(ItemJsonTest, PlaybackPositionOfAnExtremeSeekTimestamp)
  {
    auto& video = add("v3", new Fabrel::VideoAsset());
    video.seekPosition() = 10.0f;
    video.playbackState() = Fabrel::PlaybackState::Playing;
    video.seekTimestamp() = Torvik::TimeStamp(std::numeric_limits<int64_t>::min());
    // The milliseconds of the largest time stamp, truncated toward zero.
    const int64_t largestMilliseconds = Torvik::TimeStamp(std::numeric_limits<int64_t>::max()).milliseconds();
    EXPECT_EQ(largestMilliseconds, int64_t(549755813887999));
    const float expected = float(largestMilliseconds) / 1000.0f + 10.0f;
    EXPECT_EQ(Callory::playbackPosition(video, context.now), expected);
    // The other way a stamp far in the future gives a large negative span,
    // which fits.
    video.seekTimestamp() = Torvik::TimeStamp(std::numeric_limits<int64_t>::max());
    const int64_t elapsed = (context.now - Torvik::TimeStamp(std::numeric_limits<int64_t>::max())).milliseconds();
    EXPECT_EQ(Callory::playbackPosition(video, context.now), float(elapsed) / 1000.0f + 10.0f);
    EXPECT_LT(Callory::playbackPosition(video, context.now), 0.0f);
  }

  TEST_F(ItemJsonTest, Browser)
  {
    auto& browser = add("b1", new Fabrel::Browser());
    browser.source = QStringLiteral("https://example.com/a?b=c");
    browser.title = QStringLiteral("Example");
    browser.transparentMode = true;
    browser.mainFrameScrollOffset = Geomi::Vector2T<float>(0.1f, 250.0f);
    EXPECT_EQ(json(browser),
              R"({"depth":3,"id":"b1","location":{"x":1.5,"y":-2},)"
              R"("main_frame_scroll_offset":{"x":0.10000000149011612,"y":250},"parent_id":"canvas-1",)"
              R"("pinned":true,"scale":0.10000000149011612,"size":{"height":200,"width":300},"state":"normal",)"
              R"("title":"Example","transparent_mode":true,"url":"https://example.com/a?b=c",)"
              R"("widget_type":"Browser"})");
  }

  // An anchor's index in the canvas's anchor order; -1 when it is missing from
  // it, or when there is no canvas to look in.
  TEST_F(ItemJsonTest, AnchorIndex)
  {
    auto& anchor = add("an1", new Fabrel::Anchor());
    anchor.anchorName() = QStringLiteral("Start");
    anchor.anchorId() = int64_t(42);
    EXPECT_EQ(json(anchor),
              R"({"anchor_index":1,"anchor_name":"Start","depth":3,"id":"an1","location":{"x":1.5,"y":-2},)"
              R"("parent_id":"canvas-1","pinned":true,"scale":0.10000000149011612,"size":{"height":200,)"
              R"("width":300},"state":"normal","widget_type":"Anchor"})");
    anchor.anchorId() = int64_t(99);
    EXPECT_EQ(json(anchor),
              R"({"anchor_index":-1,"anchor_name":"Start","depth":3,"id":"an1","location":{"x":1.5,"y":-2},)"
              R"("parent_id":"canvas-1","pinned":true,"scale":0.10000000149011612,"size":{"height":200,)"
              R"("width":300},"state":"normal","widget_type":"Anchor"})");
    EXPECT_EQ(Callory::getAnchorIndex(&canvas, 7), 0);
    EXPECT_EQ(Callory::getAnchorIndex(&canvas, 42), 1);
    EXPECT_EQ(Callory::getAnchorIndex(&canvas, 0), -1);
    EXPECT_EQ(Callory::getAnchorIndex(nullptr, 42), -1);
    // The first entry of a repeated id.
    canvas.anchorIds.assign(std::vector<int64_t>{5, 42, 42});
    EXPECT_EQ(Callory::getAnchorIndex(&canvas, 42), 1);
  }

  // A table of 3 columns and 2 rows and its cells, which sit below the table.
  TEST_F(ItemJsonTest, TableAndCells)
  {
    auto& table = add("t1", new Fabrel::Table(Geomi::SizeT<int>(3, 2)));
    table.title = QStringLiteral("Plan");
    table.createCells();
    EXPECT_EQ(json(table), R"({"depth":3,"grid_size":{"columns":3,"rows":2},"id":"t1","location":{"x":1.5,"y":-2},)"
                           R"("parent_id":"canvas-1","pinned":true,"scale":0.10000000149011612,"size":{"height":200,)"
                           R"("width":300},"state":"normal","title":"Plan","widget_type":"Table"})");

    std::set<std::pair<int, int>> positions;
    Fabrel::TableCell* first = nullptr;
    for (const auto& [name, child] : table.attributes())
      if (auto* cell = dynamic_cast<Fabrel::TableCell*>(child))
      {
        const QJsonObject object = Callory::serializeCanvasElement(*cell, context, false);
        EXPECT_EQ(object.value(QStringLiteral("widget_type")).toString(), QStringLiteral("TableCell"));
        EXPECT_EQ(object.value(QStringLiteral("parent_id")).toString(), QStringLiteral("t1"));
        positions.emplace(object.value(QStringLiteral("column")).toInt(-1),
                          object.value(QStringLiteral("row")).toInt(-1));
        if (!first)
          first = cell;
      }
    EXPECT_EQ(positions, (std::set<std::pair<int, int>>{{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}, {2, 1}}));

    ASSERT_TRUE(first);
    first->setName("c1");
    first->cellIndex = Geomi::Vector2T<int>(2, 1);
    first->location() = Geomi::Vector2T<float>(0.0f, 0.0f);
    first->size() = Geomi::SizeT<float>(1.0f, 0.5f);
    first->scale() = 1.0f;
    first->pinned() = false;
    // A new cell's depth, 0.01, on the user layer.
    EXPECT_EQ(json(*first),
              R"({"column":2,"depth":0.009999999776482582,"id":"c1","location":{"x":0,"y":0},"parent_id":"t1",)"
              R"("pinned":false,"row":1,"scale":1,"size":{"height":0.5,"width":1},"state":"normal",)"
              R"("widget_type":"TableCell"})");
  }

  // Video inputs: a screen share and an IP video show "source", "host-id" and
  // "title".
  TEST_F(ItemJsonTest, VideoInputsAndIpVideo)
  {
    auto& share = add("s1", new Fabrel::ScreenShareStream());
    share.source = QStringLiteral("screen:0");
    share.hostSite = QStringLiteral("host-7");
    share.title = QStringLiteral("Laptop");
    share.floatingHostView = QStringLiteral("not shown");
    EXPECT_EQ(json(share),
              R"({"depth":3,"host-id":"host-7","id":"s1","location":{"x":1.5,"y":-2},"parent_id":"canvas-1",)"
              R"("pinned":true,"scale":0.10000000149011612,"size":{"height":200,"width":300},"source":"screen:0",)"
              R"("state":"normal","title":"Laptop","widget_type":"VideoInput"})");

    auto& ip = add("ip1", new Fabrel::IPVideoStream());
    ip.source = QStringLiteral("rtsp://10.0.0.5/live");
    ip.hostSite = QStringLiteral("");
    ip.title = QStringLiteral("Camera");
    EXPECT_EQ(json(ip),
              R"({"depth":3,"host-id":"","id":"ip1","location":{"x":1.5,"y":-2},"parent_id":"canvas-1",)"
              R"("pinned":true,"scale":0.10000000149011612,"size":{"height":200,"width":300},)"
              R"("source":"rtsp://10.0.0.5/live","state":"normal","title":"Camera","widget_type":"IpVideo"})");
  }

  TEST_F(ItemJsonTest, RemoteDesktopAndVideoOutputAnchor)
  {
    auto& rdp = add("r1", new Fabrel::RdpConnection());
    rdp.connectionName = QStringLiteral("Office PC");
    rdp.hostSite = QStringLiteral("site-2");
    rdp.contentId = QStringLiteral("a1");
    rdp.title = QStringLiteral("Desk");
    EXPECT_EQ(json(rdp),
              R"({"connection-name":"Office PC","content-id":"a1","depth":3,"host-id":"site-2","id":"r1",)"
              R"("location":{"x":1.5,"y":-2},"parent_id":"canvas-1","pinned":true,"scale":0.10000000149011612,)"
              R"("size":{"height":200,"width":300},"state":"normal","title":"Desk","widget_type":"RdpConnection"})");

    auto& output = add("o1", new Fabrel::VideoOutputAnchor());
    output.title = QStringLiteral("Wall");
    EXPECT_EQ(json(output),
              R"({"depth":3,"id":"o1","location":{"x":1.5,"y":-2},"parent_id":"canvas-1","pinned":true,)"
              R"("scale":0.10000000149011612,"size":{"height":200,"width":300},"state":"normal","title":"Wall",)"
              R"("widget_type":"VideoOutputAnchor"})");
  }

  // The canvas root (no parent element), an item without a parent, and a
  // non-finite number written as null.
  TEST_F(ItemJsonTest, RootParentlessItemAndNonFiniteNumber)
  {
    canvas.size() = Geomi::SizeT<float>(4000.0f, 3000.0f);
    EXPECT_EQ(json(canvas),
              R"({"depth":0,"id":"canvas-1","location":{"x":0,"y":0},"parent_id":"","pinned":false,"scale":1,)"
              R"("size":{"height":3000,"width":4000},"state":"normal","widget_type":"SharedCanvas"})");

    Fabrel::VideoOutputAnchor alone;
    alone.setName("alone");
    alone.depth() = std::numeric_limits<float>::quiet_NaN();
    alone.scale() = std::numeric_limits<float>::infinity();
    alone.size() = Geomi::SizeT<float>(900.0f, 600.0f);
    EXPECT_EQ(json(alone),
              R"({"depth":null,"id":"alone","location":{"x":0,"y":0},"parent_id":"","pinned":false,"scale":null,)"
              R"("size":{"height":600,"width":900},"state":"normal","title":"","widget_type":"VideoOutputAnchor"})");
  }

  // Elements that are no canvas items: an annotation and a folder show only
  // "widget_type" and "state".
  TEST_F(ItemJsonTest, ElementsThatAreNoItems)
  {
    auto& annotation = add("an", new Fabrel::Annotation());
    annotation.depth() = 5.0f;
    EXPECT_EQ(json(annotation, true), R"({"state":"normal","widget_type":"Annotation"})");
    auto& folder = add("f", new Fabrel::Folder());
    EXPECT_EQ(json(folder), R"({"state":"normal","widget_type":"Folder"})");
  }

  // The background's members: its class defaults, then set values (alpha 80
  // and 00, and a fit and type outside the known values, which leave "type"
  // out and "image" empty).
  TEST_F(ItemJsonTest, Background)
  {
    auto& background = add("background", new Fabrel::CanvasBackground());
    EXPECT_EQ(json(background),
              R"({"background_color":"#25242dff","grid":{"color":"#525160ff","visible":true},)"
              R"("haze":{"color1":"#000000ff","color2":"#165ad0ff","scale":8,"speed":0.5},"image":{"fit":"fit"},)"
              R"("state":"normal","type":"solid_color","widget_type":"CanvasBackground"})");

    background.backgroundType() = Fabrel::CanvasBackground::Type::Effect01;
    background.backgroundColor() = Torvik::ColorPMA(0.5f, 0.5f, 0.5f, 0.5f);
    background.backgroundImageSize() = Fabrel::CanvasBackground::FitType::Tile;
    background.gridVisible() = false;
    background.gridColor() = Torvik::ColorPMA(0.2f, 0.4f, 0.6f, 0.0f);
    background.effect01Speed() = 0.1f;
    background.effect01Scale() = 2.0f;
    EXPECT_EQ(json(background),
              R"({"background_color":"#ffffff80","grid":{"color":"#33669900","visible":false},)"
              R"("haze":{"color1":"#000000ff","color2":"#165ad0ff","scale":2,"speed":0.10000000149011612},)"
              R"("image":{"fit":"tile"},"state":"normal","type":"haze","widget_type":"CanvasBackground"})");

    background.backgroundType() = Fabrel::CanvasBackground::Type(9);
    background.backgroundImageSize() = Fabrel::CanvasBackground::FitType(9);
    const std::string odd = json(background);
    EXPECT_FALSE(contains(odd, R"("type")")) << odd;
    EXPECT_TRUE(contains(odd, R"("image":{})")) << odd;
  }

  // A connector: no item members, its own id, type, line and two ends.
  TEST_F(ItemJsonTest, Connector)
  {
    auto& connector = add("k1", new Fabrel::Connector());
    connector.src() = QStringLiteral("n1");
    connector.srcRelLocation() = Geomi::Vector2T<float>(0.0f, 0.3f);
    connector.srcAutoLocation() = false;
    connector.srcTip() = Fabrel::Connector::LineTip::None;
    connector.dst() = QStringLiteral("n2");
    connector.dstRelLocation() = Geomi::Vector2T<float>(0.5f, 1.0f);
    connector.dstAutoLocation() = true;
    connector.dstTip() = Fabrel::Connector::LineTip::SolidEquilateralTriangle;
    connector.lineColor() = Torvik::ColorPMA(0.5f, 0.5f, 0.5f, 0.5f);
    connector.lineWidth() = 2.5f;
    EXPECT_EQ(json(connector),
              R"({"dst":{"auto_location":true,"id":"n2","rel_location":{"x":0.5,"y":1},)"
              R"("tip":"solid-equilateral-triangle"},"id":"k1","line_color":"#ffffff80","line_width":2.5,)"
              R"("src":{"auto_location":false,"id":"n1","rel_location":{"x":0,"y":0.30000001192092896},)"
              R"("tip":"none"},"state":"normal","type":"curve","widget_type":"Connector"})");
  }

  // The annotations of an item, when asked for: one object with points per
  // annotation child, in child order, other children passed over; "page" only
  // above 0.
  TEST_F(ItemJsonTest, ItemWithAnnotations)
  {
    auto& pdf = add("p2", new Fabrel::PDFAsset());
    auto* first = new Fabrel::Annotation();
    first->depth() = 1.0f;
    first->annotationPage() = 3;
    first->lineColor() = Torvik::ColorPMA(0.5f, 0.5f, 0.5f, 0.5f);
    first->points().assign(std::vector<Glimra::BezierNode>{
      Glimra::BezierNode(Geomi::Vector3f(1, 2, 3), Geomi::Vector3f(4, 5, 6), Geomi::Vector3f(7, 8, 9))});
    pdf.addAttribute("ann-b", first);
    pdf.addAttribute("note-inside", new Fabrel::Note());
    auto* second = new Fabrel::Annotation();
    second->depth() = 2.0f;
    second->annotationPage() = 0;
    second->lineColor() = Torvik::ColorPMA(0.0f, 0.0f, 0.0f, 1.0f);
    pdf.addAttribute("ann-a", second);

    EXPECT_EQ(json(pdf, true), R"({"annotations":[{"depth":1,"id":"ann-b","line_color":"#ffffff80","page":3,)"
                               R"("points":"AACAPwAAAEAAAEBAAACAQAAAoEAAAMBAAADgQAAAAEEAABBB"},)"
                               R"({"depth":2,"id":"ann-a","line_color":"#000000ff","points":""}],)"
                               R"("depth":3,"hash":"","id":"p2","index":0,"location":{"x":1.5,"y":-2},)"
                               R"("original_filename":"","parent_id":"canvas-1","pinned":true,)"
                               R"("scale":0.10000000149011612,"size":{"height":200,"width":300},"state":"normal",)"
                               R"("title":"","widget_type":"Pdf"})");
    // Without the flag there is no "annotations" member; an item without
    // annotations has an empty array.
    EXPECT_FALSE(Callory::serializeCanvasElement(pdf, context, false).contains(QStringLiteral("annotations")));
    auto& plain = add("n9", new Fabrel::Note());
    EXPECT_TRUE(contains(json(plain, true), R"("annotations":[])")) << json(plain, true);

    // The annotation object itself, with and without points.
    EXPECT_EQ(text(Callory::serializeAnnotation(*first, false)),
              R"({"depth":1,"id":"ann-b","line_color":"#ffffff80","page":3})");
  }

  // The points text: nine little-endian floats per node, end to end, in
  // Base64; a single node alone gives the same text as a list of one.
  TEST(ItemJsonPoints, PointsText)
  {
    const Glimra::BezierNode half(Geomi::Vector3f(0.5f, 0.5f, 0.5f), Geomi::Vector3f(0.5f, 0.5f, 0.5f),
                                  Geomi::Vector3f(0.5f, 0.5f, 0.5f));
    const Glimra::BezierNode counted(Geomi::Vector3f(10, 11, 12), Geomi::Vector3f(13, 14, 15),
                                     Geomi::Vector3f(16, 17, 18));
    EXPECT_EQ(Callory::serializeAnnotationPoints({}), QString());
    EXPECT_EQ(Callory::serializeAnnotationPoints({half, counted}),
              QStringLiteral("AAAAPwAAAD8AAAA/AAAAPwAAAD8AAAA/AAAAPwAAAD8AAAA/"
                             "AAAgQQAAMEEAAEBBAABQQQAAYEEAAHBBAACAQQAAiEEAAJBB"));
    EXPECT_EQ(Callory::serializeAnnotationPoint(counted), Callory::serializeAnnotationPoints({counted}));
    EXPECT_EQ(QByteArray::fromBase64(Callory::serializeAnnotationPoint(counted).toLatin1()).size(), 36);
  }
} // namespace ItemJsonTestDetail
