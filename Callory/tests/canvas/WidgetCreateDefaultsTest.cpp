// WidgetCreateDefaultsTest.cpp - creating items through the real canvas model
// of the REST object on a real engine server (both storage modes): the
// defaults and fall-backs of each kind, the refusals with their codes and
// texts (nothing added by any of them), the canvas's anchor order, a table's
// cells, and the default placement of the seeded placement engine.
#include "support/ModelTestSupport.hpp"

#include <Callory/canvas/WidgetTreeModel.hpp>
#include <Callory/core/ElementTags.hpp>
#include <Callory/core/ForEachElement.hpp>

#include <Attrix/AttributeT.hpp>
#include <Attrix/AttributeTuple.hpp>
#include <Attrix/AttributeVectorContainer.hpp>
#include <Fabrel/canvas/SharedCanvas.hpp>
#include <Fabrel/items/Anchor.hpp>
#include <Fabrel/items/Asset.hpp>
#include <Fabrel/items/AssetFile.hpp>
#include <Fabrel/items/Browser.hpp>
#include <Fabrel/items/Folder.hpp>
#include <Fabrel/items/Note.hpp>
#include <Fabrel/items/RemoteDesktop.hpp>
#include <Fabrel/items/Table.hpp>
#include <Fabrel/items/VideoStream.hpp>
#include <Geomi/SizeT.hpp>
#include <Geomi/Vector2T.hpp>
#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/client/replica/NodeTransaction.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUuid>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <random>
#include <set>
#include <string>
#include <typeindex>
#include <vector>

using namespace CalloryModelTest;

namespace WidgetCreateDefaultsTestDetail
{
  /// The placement written out independently of the model: for each axis two draws a, b;
  /// u = (b * 2^21 + floor(a / 2^11)) * 2^-53; offset = u * (hi - lo) + lo
  /// with lo, hi = -/+ s / 8 in single precision; coordinate = offset + s / 2.
  Geomi::Vector2T<float> expectedPlacement(std::mt19937& engine, const Geomi::SizeT<float>& size)
  {
    auto axis = [&](float s) {
      const double a = double(engine());
      const double b = double(engine());
      const double u = std::ldexp(b * std::ldexp(1.0, 21) + std::floor(a / std::ldexp(1.0, 11)), -53);
      const double lo = double(-(s * 0.125f));
      const double hi = double(s * 0.125f);
      return float(u * (hi - lo) + lo) + s * 0.5f;
    };
    const float x = axis(size.width);
    const float y = axis(size.height);
    return {x, y};
  }

  class WidgetCreateDefaultsTest : public ModelTest
  {
  protected:
    void SetUp() override
    {
      ModelTest::SetUp();
      if (HasFatalFailure())
        return;
      remakeWithRealModels();
      const Tandel::User user = addUser();
      const QString canvasId = QString::fromUtf8(addCanvas(user.id, QStringLiteral("None")));
      owner = ownerFor(tokenOf(user), "10.9.0.7");
      ASSERT_TRUE(owner);
      model = std::dynamic_pointer_cast<Callory::WidgetTreeModel>(document(owner, user, canvasId, GCI_CANVAS));
      ASSERT_TRUE(model);
      canvas = dynamic_cast<Fabrel::SharedCanvas*>(&model->document()->documentRoot());
      ASSERT_TRUE(canvas);
    }

    void TearDown() override
    {
      model.reset();
      owner.reset();
      ModelTest::TearDown();
    }

    /// Posts `body` as a new item of `type` and waits for its one answer.
    Recorded create(const std::type_index& type, const QString& body)
    {
      Callory::Callory::VariantMap parameters;
      EXPECT_TRUE(Callory::Callory::jsonToVariantMap(body, parameters)) << body.toStdString();
      Callory::Request request;
      request.requestId = ++requestCount;
      model->createElement(request, type, parameters);
      EXPECT_TRUE(pump([&] { return !answersTo(request.requestId).empty(); })) << body.toStdString();
      const std::vector<Recorded> answers = answersTo(request.requestId);
      EXPECT_EQ(answers.size(), 1u) << body.toStdString();
      return answers.empty() ? Recorded{} : answers.front();
    }

    /// The new item's JSON of a successful creation (a failure otherwise).
    QJsonObject created(const std::type_index& type, const QString& body)
    {
      const Recorded answer = create(type, body);
      EXPECT_FALSE(answer.isStatus) << answer.code << " " << answer.text;
      return QJsonDocument::fromJson(QByteArray::fromStdString(answer.text)).object();
    }

    /// The canvas items below the root, the root itself not counted.
    int itemCount() const
    {
      int count = 0;
      Callory::forEachElement(canvas, [&](Tandel::Element* element) {
        if (element != canvas && dynamic_cast<Fabrel::CanvasItem*>(element))
          ++count;
        return true;
      });
      return count;
    }

    template <typename Item>
    Item* inReplica(const QJsonObject& json) const
    {
      return dynamic_cast<Item*>(
        model->document()->findFirstElementByName(json.value(QStringLiteral("id")).toString().toUtf8()));
    }

    /// Whether a location lies within an eighth of `size` around its centre.
    static bool isAroundCentre(const QJsonObject& location, const Geomi::SizeT<float>& size)
    {
      const double x = location.value(QStringLiteral("x")).toDouble(-1e30);
      const double y = location.value(QStringLiteral("y")).toDouble(-1e30);
      return x >= size.width * 0.375 && x < size.width * 0.625 && y >= size.height * 0.375 && y < size.height * 0.625;
    }

    std::shared_ptr<Callory::ConnectionOwner> owner;
    std::shared_ptr<Callory::WidgetTreeModel> model;
    Fabrel::SharedCanvas* canvas = nullptr;
    int requestCount = 7000;
  };

  /// Marks in a row's texts: "@NOTE@" an existing note's id, "@ROOT@" the
  /// canvas root's id, "@NOTWIDGET@" an element of the canvas that is no item.
  struct AcceptedRow
  {
    const char* name;
    std::type_index type;
    const char* body;
    /// The members the answer must have, with these values.
    const char* expected;
    /// No usable "location": the item lands around its parent's centre.
    bool randomLocation;
  };

  struct RefusedRow
  {
    const char* name;
    std::type_index type;
    const char* body;
    /// "code message".
    const char* expected;
  };

  QString replaced(QString text, const QList<std::pair<QString, QString>>& marks)
  {
    for (const auto& [mark, value] : marks)
      text.replace(mark, value);
    return text;
  }

  // Each kind's defaults, values of the wrong type falling back to them, the
  // values a request gives, and the keys that apply only to some kinds.
  TEST_P(WidgetCreateDefaultsTest, EachKindTakesItsDefaultsAndTheGivenValues)
  {
    const QJsonObject parentNote = created(typeid(Fabrel::Note), QStringLiteral(R"({"location":{"x":1,"y":2}})"));
    const QString noteId = parentNote.value(QStringLiteral("id")).toString();
    const QString rootId = QString::fromUtf8(canvas->name());
    ASSERT_FALSE(noteId.isEmpty());
    const QList<std::pair<QString, QString>> marks = {{QStringLiteral("@NOTE@"), noteId},
                                                      {QStringLiteral("@ROOT@"), rootId}};
    const Geomi::SizeT<float> rootSize = canvas->size().value();

    const AcceptedRow rows[] = {
      {"note defaults", typeid(Fabrel::Note), "{}",
       R"({"size":{"width":300,"height":300},"scale":1,"pinned":false,"depth":0,"background_color":"#ffffffff",)"
       R"("auto_text_color":true,"text":"","title":"","parent_id":"@ROOT@","widget_type":"Note"})",
       true},
      {"note wrong types fall back", typeid(Fabrel::Note),
       R"({"scale":"2","pinned":"true","depth":"3","size":{"width":5},"location":{"x":10},"text":7,"title":false,)"
       R"("background_color":12})",
       R"({"size":{"width":300,"height":300},"scale":1,"pinned":false,"depth":0,"background_color":"#ffffffff",)"
       R"("text":"","title":""})",
       true},
      {"note given values", typeid(Fabrel::Note),
       R"({"location":{"x":10,"y":-20},"scale":2,"depth":4,"pinned":true,"title":"T","text":"hi",)"
       R"("background_color":"#102030","size":{"width":50,"height":60}})",
       R"({"location":{"x":10,"y":-20},"scale":2,"depth":4,"pinned":true,"title":"T","text":"hi",)"
       R"("background_color":"#102030ff","size":{"width":50,"height":60}})",
       false},
      {"note text colour, automatic off", typeid(Fabrel::Note), R"({"text_color":"#ff0000","auto_text_color":false})",
       R"({"text_color":"#ff0000ff","auto_text_color":false})", true},
      {"note text colour alone", typeid(Fabrel::Note), R"({"text_color":"#00ff00"})",
       R"({"text_color":"#00ff00ff","auto_text_color":false})", true},
      {"note automatic off without a colour", typeid(Fabrel::Note), R"({"auto_text_color":false})",
       R"({"auto_text_color":true})", true},
      {"note under another item", typeid(Fabrel::Note), R"({"parent_id":"@NOTE@"})", R"({"parent_id":"@NOTE@"})",
       false},
      {"image keeps its class size", typeid(Fabrel::ImageAsset), R"({"title":"P","original_filename":"p.png"})",
       R"({"size":{"width":100,"height":100},"title":"P","original_filename":"p.png","hash":"","widget_type":"Image"})",
       true},
      {"image given size", typeid(Fabrel::ImageAsset), R"({"size":{"width":640,"height":480}})",
       R"({"size":{"width":640,"height":480}})", true},
      {"browser address", typeid(Fabrel::Browser), R"({"url":"https://a.example/"})",
       R"({"url":"https://a.example/","size":{"width":1200,"height":800},"transparent_mode":false,"title":""})", true},
      {"browser Url after an empty url", typeid(Fabrel::Browser), R"({"url":"","Url":"https://b.example/"})",
       R"({"url":"https://b.example/"})", true},
      {"browser default address", typeid(Fabrel::Browser), R"({"url":5,"transparent_mode":true})",
       R"({"url":"about:blank","transparent_mode":true})", true},
      {"browser empty Url", typeid(Fabrel::Browser), R"({"Url":""})", R"({"url":""})", true},
      {"browser title is not taken", typeid(Fabrel::Browser), R"({"title":"Web"})", R"({"title":""})", true},
      {"video playing", typeid(Fabrel::VideoAsset), R"({"playback_state":"PLAYING","seek_position":3})",
       R"({"playback_state":"PLAYING","size":{"width":100,"height":100}})", true},
      {"video state compared exactly", typeid(Fabrel::VideoAsset), R"({"playback_state":"playing"})",
       R"({"playback_state":"STOPPED","playback_position":0})", true},
      {"pdf default page", typeid(Fabrel::PDFAsset), "{}", R"({"index":1,"widget_type":"Pdf"})", true},
      {"pdf page", typeid(Fabrel::PDFAsset), R"({"index":3})", R"({"index":3})", true},
      {"anchor at the root whatever its parent", typeid(Fabrel::Anchor), R"({"parent_id":"@NOTE@"})",
       R"({"parent_id":"@ROOT@","anchor_name":"New anchor","size":{"width":1200,"height":800}})", true},
      {"anchor name", typeid(Fabrel::Anchor), R"({"anchor_name":"Start","title":"no"})", R"({"anchor_name":"Start"})",
       true},
      {"video input keeps its class size", typeid(Fabrel::ScreenShareStream),
       R"({"source":"s-1","host-id":"h-1","size":{"width":5,"height":5},"title":"V"})",
       R"({"source":"s-1","host-id":"h-1","title":"V","size":{"width":800,"height":450},"widget_type":"VideoInput"})",
       true},
      {"ip video", typeid(Fabrel::IPVideoStream), R"({"source":"rtsp://camera.example/1"})",
       R"({"source":"rtsp://camera.example/1","size":{"width":800,"height":450},"title":""})", true},
      {"ip video title", typeid(Fabrel::IPVideoStream), R"({"source":"rtsp://c/2","title":"Cam"})",
       R"({"title":"Cam"})", true},
      {"remote desktop", typeid(Fabrel::RdpConnection), R"({"connection-name":"desk"})",
       R"({"connection-name":"desk","size":{"width":1920,"height":1080},"title":""})", true},
      {"table without grid", typeid(Fabrel::Table), "{}",
       R"({"grid_size":{"columns":2,"rows":2},"size":{"width":900,"height":600}})", true},
      {"table empty grid", typeid(Fabrel::Table), R"({"grid_size":{}})", R"({"grid_size":{"columns":2,"rows":2}})",
       true},
      {"table grid 0 x 5", typeid(Fabrel::Table), R"({"grid_size":{"columns":0,"rows":5},"title":"Plan"})",
       R"({"grid_size":{"columns":1,"rows":5},"title":"Plan"})", true},
      {"table grid of the largest side", typeid(Fabrel::Table), R"({"grid_size":{"columns":100,"rows":1}})",
       R"({"grid_size":{"columns":100,"rows":1}})", true},
    };
    for (const AcceptedRow& row : rows)
    {
      SCOPED_TRACE(row.name);
      const QJsonObject json = created(row.type, replaced(QString::fromLatin1(row.body), marks));
      ASSERT_FALSE(json.isEmpty());
      const QJsonObject expected =
        QJsonDocument::fromJson(replaced(QString::fromLatin1(row.expected), marks).toUtf8()).object();
      ASSERT_FALSE(expected.isEmpty());
      for (auto it = expected.begin(); it != expected.end(); ++it)
        EXPECT_EQ(json.value(it.key()), it.value())
          << it.key().toStdString() << " in " << QJsonDocument(json).toJson(QJsonDocument::Compact).toStdString();
      const QString parentId = json.value(QStringLiteral("parent_id")).toString();
      const Geomi::SizeT<float> parentSize = parentId == noteId ? Geomi::SizeT<float>(300.0f, 300.0f) : rootSize;
      if (row.randomLocation || parentId == noteId)
      {
        EXPECT_TRUE(isAroundCentre(json.value(QStringLiteral("location")).toObject(), parentSize))
          << QJsonDocument(json).toJson(QJsonDocument::Compact).toStdString();
      }
      // The answer shows the replica's item.
      auto* item = inReplica<Fabrel::CanvasItem>(json);
      ASSERT_TRUE(item);
      EXPECT_EQ(std::type_index(typeid(*item)), row.type);
      EXPECT_EQ(QString::fromUtf8(item->host() ? item->host()->name() : QByteArray()), parentId);
    }
  }

  // The cells of a new table: one per position of its grid, below it.
  TEST_P(WidgetCreateDefaultsTest, TableHasOneCellPerPosition)
  {
    const QJsonObject json = created(typeid(Fabrel::Table), QStringLiteral(R"({"grid_size":{"columns":0,"rows":5}})"));
    auto* table = inReplica<Fabrel::Table>(json);
    ASSERT_TRUE(table);
    std::set<std::pair<int, int>> cells;
    for (const auto& [name, child] : table->attributes())
      if (auto* cell = dynamic_cast<Fabrel::TableCell*>(child))
        cells.emplace(cell->cellIndex.value().x, cell->cellIndex.value().y);
    EXPECT_EQ(cells, (std::set<std::pair<int, int>>{{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}}));
    EXPECT_EQ(table->rowHeights.value().size(), 5u);
    EXPECT_EQ(table->columnWidths.value(), std::vector<float>{1.0f});
  }

  // Every refusal answers once with its code and text, and adds nothing: the
  // item count grows by exactly the one creation made after them all.
  TEST_P(WidgetCreateDefaultsTest, RefusalsAnswerTheirStatusAndAddNothing)
  {
    // A folder of the canvas: an element that is no item.
    auto* folder = new Fabrel::Folder();
    folder->initName();
    const QByteArray folderId = folder->name();
    Async::Future<Async::Unit> committed = Async::makeFuture();
    {
      Tandel::NodeTransaction transaction(*model->document());
      transaction.addNode(*folder, *canvas);
      committed = transaction.commit();
    }
    ASSERT_TRUE(settle(committed));
    ASSERT_EQ(outcomeOf(committed), "ok");
    const Tandel::Element* notWidget = model->document()->findFirstElementByName(folderId);
    ASSERT_TRUE(notWidget);
    const QList<std::pair<QString, QString>> marks = {
      {QStringLiteral("@NOTWIDGET@"), QString::fromUtf8(notWidget->name())}};
    const RefusedRow rows[] = {
      {"note colour conflict", typeid(Fabrel::Note), R"({"text_color":"#fff","auto_text_color":true})",
       "5 Can't set color when text color selection is automatic"},
      {"parent unknown", typeid(Fabrel::Note), R"({"parent_id":"nothing-here"})",
       "3 There's no node with ID nothing-here in the document"},
      {"parent is no item", typeid(Fabrel::Note), R"({"parent_id":"@NOTWIDGET@"})",
       "3 Node with ID @NOTWIDGET@ is not a widget"},
      {"any-item route", typeid(Fabrel::AnyWidget), "{}", "4 WidgetType * is not supported"},
      {"video input without anything", typeid(Fabrel::ScreenShareStream), "{}", "4 source parameter is mandatory"},
      {"video input without source", typeid(Fabrel::ScreenShareStream), R"({"host-id":"h"})",
       "4 source parameter is mandatory"},
      {"video input without host", typeid(Fabrel::ScreenShareStream), R"({"source":"s"})",
       "4 host-id parameter is mandatory"},
      {"video input empty host", typeid(Fabrel::ScreenShareStream), R"({"source":"s","host-id":""})",
       "4 host-id can't be empty"},
      {"video input empty source", typeid(Fabrel::ScreenShareStream), R"({"source":"","host-id":""})",
       "4 source can't be empty"},
      {"ip video source not a text", typeid(Fabrel::IPVideoStream), R"({"source":5})", "4 source can't be empty"},
      {"ip video without source", typeid(Fabrel::IPVideoStream), "{}", "4 source parameter is mandatory"},
      {"remote desktop without name", typeid(Fabrel::RdpConnection), "{}", "4 connection-name parameter is mandatory"},
      {"remote desktop empty name", typeid(Fabrel::RdpConnection), R"({"connection-name":""})",
       "4 connection-name can't be empty"},
      {"image source a server file", typeid(Fabrel::ImageAsset), R"({"source":"/etc/passwd"})",
       "4 source must be an upload of this request"},
      {"pdf source relative", typeid(Fabrel::PDFAsset), R"({"source":"upload"})",
       "4 source must be an upload of this request"},
      {"video source climbing out", typeid(Fabrel::VideoAsset),
       R"({"source":"/tmp/zorv-restapi-frontend-x/../../etc/passwd"})", "4 source must be an upload of this request"},
      {"table beyond the largest side", typeid(Fabrel::Table), R"({"grid_size":{"columns":101,"rows":2}})",
       "4 grid_size may have at most 100 columns and 100 rows"},
      {"table of a huge grid", typeid(Fabrel::Table), R"({"grid_size":{"columns":2,"rows":1e12}})",
       "4 grid_size may have at most 100 columns and 100 rows"},
    };
    const int before = itemCount();
    for (const RefusedRow& row : rows)
    {
      SCOPED_TRACE(row.name);
      const Recorded answer = create(row.type, replaced(QString::fromLatin1(row.body), marks));
      EXPECT_TRUE(answer.isStatus);
      EXPECT_EQ(std::to_string(answer.code) + " " + answer.text,
                replaced(QString::fromLatin1(row.expected), marks).toStdString());
    }
    // Sent after every refusal on the same connection: had one of them sent a
    // transaction, its item would be there once this one is.
    const QJsonObject last = created(typeid(Fabrel::Note), QStringLiteral("{}"));
    ASSERT_TRUE(inReplica<Fabrel::Note>(last));
    EXPECT_EQ(itemCount(), before + 1);
  }

  /// A folder directly in the temporary folder named like the front end's
  /// upload folders, mode 0700, removed with its content at the end.
  class PlantedUploadFolder
  {
  public:
    PlantedUploadFolder()
      : m_path(QDir(QDir::tempPath())
                 .absoluteFilePath(QStringLiteral("zorv-restapi-frontend-x") +
                                   QUuid::createUuid().toString(QUuid::Id128).left(12)))
    {
      EXPECT_TRUE(QDir().mkdir(m_path)) << m_path.toStdString();
      EXPECT_EQ(::chmod(QFile::encodeName(m_path).constData(), 0700), 0);
    }
    ~PlantedUploadFolder() { QDir(m_path).removeRecursively(); }
    PlantedUploadFolder(const PlantedUploadFolder&) = delete;
    PlantedUploadFolder& operator=(const PlantedUploadFolder&) = delete;

    [[nodiscard]] const QString& path() const { return m_path; }
    [[nodiscard]] QString upload() const { return m_path + QStringLiteral("/upload"); }

  private:
    QString m_path;
  };

  // A look-alike upload folder whose "upload" is a link to another file is
  // refused and adds nothing; a real upload file (a regular file "upload" of
  // this user in a fresh 0700 folder) becomes the image's stored asset, and
  // its folder is removed once it is stored.
  TEST_P(WidgetCreateDefaultsTest, OnlyARealUploadFileIsASource)
  {
    const QTemporaryDir elsewhere;
    ASSERT_TRUE(elsewhere.isValid());
    const QString secret = elsewhere.filePath(QStringLiteral("secret"));
    const QByteArray secretBytes = "a file of the server that no request may adopt";
    {
      QFile file(secret);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(secretBytes);
    }
    const PlantedUploadFolder linked;
    ASSERT_EQ(::symlink(QFile::encodeName(secret).constData(), QFile::encodeName(linked.upload()).constData()), 0);
    const int before = itemCount();
    for (const QString& source : {linked.upload(), linked.path(), secret})
    {
      SCOPED_TRACE(source.toStdString());
      const Recorded refused =
        create(typeid(Fabrel::ImageAsset), QString::fromUtf8(QJsonDocument(QJsonObject{{"source", source}}).toJson()));
      EXPECT_TRUE(refused.isStatus);
      EXPECT_EQ(std::to_string(refused.code) + " " + refused.text, "4 source must be an upload of this request");
    }

    const QByteArray data = "the bytes of a real upload";
    const PlantedUploadFolder genuine;
    {
      QFile file(genuine.upload());
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(data);
    }
    const QJsonObject json =
      created(typeid(Fabrel::ImageAsset),
              QString::fromUtf8(QJsonDocument(QJsonObject{{"source", genuine.upload()}, {"title", "Real"}}).toJson()));
    auto* image = inReplica<Fabrel::ImageAsset>(json);
    ASSERT_TRUE(image);
    const QString hash =
      QString::fromLatin1(Tandel::AssetStorage::publicHash(Tandel::AssetStorage::privateHashData(data)).toHex());
    EXPECT_TRUE(pump([&] { return image->source().publicHashHex() == hash; }))
      << image->source().publicHashHex().toStdString();
    EXPECT_TRUE(pump([&] { return !QFileInfo::exists(genuine.path()); }));
    EXPECT_TRUE(pump([&] { return !model->hasUploadingAssets(); }));
    EXPECT_EQ(itemCount(), before + 1);
    // The link and the file it names stayed as they were.
    EXPECT_TRUE(QFileInfo(linked.upload()).isSymLink());
    QFile file(secret);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), secretBytes);
  }

  // A new anchor joins the canvas's anchor order in the transaction that adds
  // it, after the zero ids there were dropped.
  TEST_P(WidgetCreateDefaultsTest, AnchorIsAppendedToTheAnchorOrderWithoutZeroIds)
  {
    Async::Future<Async::Unit> committed = Async::makeFuture();
    {
      Tandel::NodeTransaction transaction(*model->document());
      transaction.setVectorAttributeValue(canvas->anchorIds, std::vector<int64_t>{0, 77, 0});
      committed = transaction.commit();
    }
    ASSERT_TRUE(settle(committed));
    ASSERT_EQ(outcomeOf(committed), "ok");
    ASSERT_TRUE(pump([&] { return canvas->anchorIds.value() == std::vector<int64_t>{0, 77, 0}; }));

    const QJsonObject json = created(typeid(Fabrel::Anchor), QStringLiteral(R"({"anchor_name":"A"})"));
    auto* anchor = inReplica<Fabrel::Anchor>(json);
    ASSERT_TRUE(anchor);
    const int64_t id = anchor->anchorId().value();
    EXPECT_NE(id, 0);
    EXPECT_NE(id, 77);
    EXPECT_EQ(canvas->anchorIds.value(), (std::vector<int64_t>{77, id}));
    EXPECT_EQ(json.value(QStringLiteral("anchor_index")).toInt(-2), 1);
  }

  // The placement engine's draws as the formula gives them, within an eighth
  // of the parent's size around its centre over 10,000 draws, and four draws
  // per created item whether or not it has a location.
  TEST_P(WidgetCreateDefaultsTest, PlacementFollowsTheSeededEngine)
  {
    const Geomi::SizeT<float> size(800.0f, 600.0f);
    Callory::CalloryTestAccess::seedPlacement(20261219u);
    std::mt19937 reference(20261219u);
    float minX = 1e9f;
    float maxX = -1e9f;
    float minY = 1e9f;
    float maxY = -1e9f;
    int mismatches = 0;
    for (int i = 0; i < 10000; ++i)
    {
      const Geomi::Vector2T<float> drawn = Callory::CalloryTestAccess::defaultLocation(size);
      const Geomi::Vector2T<float> expected = expectedPlacement(reference, size);
      if (drawn.x != expected.x || drawn.y != expected.y)
        ++mismatches;
      ASSERT_GE(drawn.x, 300.0f) << i;
      ASSERT_LT(drawn.x, 500.0f) << i;
      ASSERT_GE(drawn.y, 225.0f) << i;
      ASSERT_LT(drawn.y, 375.0f) << i;
      minX = std::min(minX, drawn.x);
      maxX = std::max(maxX, drawn.x);
      minY = std::min(minY, drawn.y);
      maxY = std::max(maxY, drawn.y);
    }
    EXPECT_EQ(mismatches, 0);
    // Spread over the whole range, not bunched around the centre.
    EXPECT_LT(minX, 302.0f);
    EXPECT_GT(maxX, 498.0f);
    EXPECT_LT(minY, 227.0f);
    EXPECT_GT(maxY, 373.0f);

    // Items on the canvas: the one with a location still takes its four draws.
    const Geomi::SizeT<float> rootSize = canvas->size().value();
    Callory::CalloryTestAccess::seedPlacement(5u);
    std::mt19937 items(5u);
    const Geomi::Vector2T<float> first = expectedPlacement(items, rootSize);
    (void)expectedPlacement(items, rootSize);
    const Geomi::Vector2T<float> third = expectedPlacement(items, rootSize);
    const QJsonObject a = created(typeid(Fabrel::Note), QStringLiteral("{}"));
    const QJsonObject b = created(typeid(Fabrel::Note), QStringLiteral(R"({"location":{"x":1,"y":1}})"));
    const QJsonObject c = created(typeid(Fabrel::Browser), QStringLiteral("{}"));
    const auto at = [](const QJsonObject& json) {
      const QJsonObject location = json.value(QStringLiteral("location")).toObject();
      return std::pair{location.value(QStringLiteral("x")).toDouble(), location.value(QStringLiteral("y")).toDouble()};
    };
    EXPECT_EQ(at(a), (std::pair{double(first.x), double(first.y)}));
    EXPECT_EQ(at(b), (std::pair{1.0, 1.0}));
    EXPECT_EQ(at(c), (std::pair{double(third.x), double(third.y)}));
  }

  // A video made playing plays from its seek position from now on: its
  // position is the seek position plus the little time since the creation
  // (without a seek stamp it counted from the epoch, decades).
  TEST_P(WidgetCreateDefaultsTest, AVideoMadePlayingCountsItsPositionFromNow)
  {
    const QJsonObject json =
      created(typeid(Fabrel::VideoAsset), QStringLiteral(R"({"playback_state":"PLAYING","seek_position":3})"));
    ASSERT_FALSE(json.isEmpty());
    const double position = json.value(QStringLiteral("playback_position")).toDouble(-1);
    EXPECT_GE(position, 3.0);
    EXPECT_LT(position, 3.0 + 600.0);
  }

  INSTANTIATE_TEST_SUITE_P(Storage, WidgetCreateDefaultsTest,
                           testing::Values(TandelTest::ServerStorage::Files, TandelTest::ServerStorage::Postgres),
                           storageParam);
} // namespace WidgetCreateDefaultsTestDetail
