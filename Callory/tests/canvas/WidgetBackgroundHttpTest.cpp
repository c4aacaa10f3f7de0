// WidgetBackgroundHttpTest.cpp - the canvas background and the colour presets
// over real HTTP on 127.0.0.1 (the engine server in both storage modes, the
// REST object and its front end, a native engine client of the owner that
// reads the engine's copy after catching up): PATCH of the background with
// its refusals, the background image upload (curl multipart) and its source
// check, and reading, setting and resetting the presets. Every change is
// answered from the engine's commit.
#include "canvas/WidgetUpdateHttpSupport.hpp"

#include <Callory/canvas/ItemJson.hpp>

#include <Fabrel/canvas/ColorPresetDefaults.hpp>
#include <Fabrel/items/AssetFile.hpp>
#include <Fabrel/items/CanvasBackground.hpp>

#include <QtCore/QJsonArray>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <functional>
#include <string>
#include <vector>

namespace WidgetBackgroundHttpTestDetail
{
  using CalloryTest::HttpReply;
  using WidgetUpdateHttpSupport::text;

  // Runs against a live engine and REST core, and checks most changes from two sides: the REST
  // answer and the engine's state as a separate native client sees it. An answer that merely
  // echoed the request, or a change that never reached the engine, therefore fails the comparison.
  class WidgetBackgroundHttpTest : public WidgetUpdateHttpSupport::WidgetChangeHttpTest
  {
  protected:
    /// Canvas A gets its background element, as a new canvas of a desktop
    /// client has one, and the REST core sees it.
    void SetUp() override
    {
      WidgetChangeHttpTest::SetUp();
      // A fatal assertion in the base SetUp returns only from that function, so without this check
      // the code below would go on with a half-built fixture.
      if (HasFatalFailure())
        return;
      const auto document = openCanvas(canvasA);
      ASSERT_TRUE(document);
      auto* background = new Fabrel::CanvasBackground();
      background->setName("background");
      // Declared outside the block so that the result outlives the transaction, which is destroyed
      // at the closing brace before the wait begins.
      Async::Future<Async::Unit> committed = Async::makeFuture();
      {
        Tandel::NodeTransaction transaction(*document);
        transaction.addNode(*background, document->documentRoot());
        committed = transaction.commit();
      }
      ASSERT_TRUE(settle(committed));
      // Settling says only that the commit finished. The failure text tells whether it succeeded,
      // and carries the reason into the test output if it did not.
      ASSERT_EQ(TestSupport::failureText(committed), "ok");
      // The commit was made through the native client, while the REST core learns of it on its own
      // path. Polling until the GET gives 200 keeps the tests from starting before the element is
      // visible over REST.
      ASSERT_TRUE(pump([&] { return restBackground().status == 200; })) << restBackground().body.constData();
    }

    /// The native client's background of canvas A once it caught up.
    Fabrel::CanvasBackground* nativeBackground()
    {
      // Catching up comes first, otherwise the read could return the state from before a change
      // that REST has already answered. The result is null if the document root is no shared
      // canvas or has no background yet. The tests fetch it anew for each read instead of keeping
      // the pointer.
      catchUp();
      auto* canvas = dynamic_cast<Fabrel::SharedCanvas*>(&openCanvas(canvasA)->documentRoot());
      return canvas ? canvas->background() : nullptr;
    }

    /// The background's JSON as the engine's copy has it.
    QJsonObject nativeBackgroundJson()
    {
      Fabrel::CanvasBackground* background = nativeBackground();
      // An empty object stands for a missing background. Two empty objects compare equal, so a
      // caller that compares before with after should first make sure that before is not empty, as
      // PatchRows does.
      if (!background)
        return {};
      auto* canvas = dynamic_cast<Fabrel::SharedCanvas*>(&openCanvas(canvasA)->documentRoot());
      // Uses the Callory serializer on the native element, so the result has the same shape as a
      // REST answer and the two can be compared as whole texts.
      return Callory::serializeCanvasElement(*background, {Torvik::TimeStamp::currentTime(), canvas}, false);
    }

    /// The REST core's background of canvas A (which opens its model).
    HttpReply restBackground() { return get(path("background"), token); }

    HttpReply patchPresets(const QByteArray& body, const QByteArray& query = {})
    {
      // The query is appended as it stands, so a caller that passes one must include the leading
      // question mark.
      return send("PATCH", "/api/v1/canvases/" + canvasA + "/color-presets" + query, token, body);
    }
    HttpReply presets() { return get("/api/v1/canvases/" + canvasA + "/color-presets", token); }

    /// The native client's preset lists, as their texts, by JSON key.
    QJsonObject nativePresets()
    {
      catchUp();
      auto* canvas = dynamic_cast<Fabrel::SharedCanvas*>(&openCanvas(canvasA)->documentRoot());
      if (!canvas)
        return {};
      // Colours are compared in their text form with eight hex digits, red, green, blue and alpha,
      // which is also what the REST answers contain.
      const auto texts = [](const std::vector<Torvik::ColorPMA>& colors) {
        QJsonArray array;
        for (const Torvik::ColorPMA& color : colors)
          array.append(Callory::colorText(color));
        return array;
      };
      // These four keys must match those of the REST answer exactly, because the tests compare the
      // whole objects. A new preset list has to be added here and to the key list in
      // PresetsSetAndReset.
      return QJsonObject{{QStringLiteral("annotation"), texts(canvas->annotationColorPresets.value())},
                         {QStringLiteral("note_background"), texts(canvas->noteBackgroundColorPresets.value())},
                         {QStringLiteral("note_text"), texts(canvas->noteTextColorPresets.value())},
                         {QStringLiteral("connector"), texts(canvas->connectorColorPresets.value())}};
    }
  };

  // One PATCH and its expected outcome. For status 200 the check is called and must be set, since
  // calling an empty std::function throws. For any other status the check is skipped and the
  // message is compared instead.
  struct BackgroundRow
  {
    const char* name;
    QByteArray body;
    int status;
    QString message;
    /// Checks the answer of a successful PATCH; refused ones must leave the
    /// background as it was.
    std::function<void(const QJsonObject& answer)> check;
  };

  // A missing key, or a value that is no object, yields an empty object, so a wrong answer shows
  // up as a failed comparison.
  QJsonObject member(const QJsonObject& json, const char* key)
  {
    return json.value(QString::fromLatin1(key)).toObject();
  }

  // The rows run in order on one background; each checks absolute values.
  TEST_P(WidgetBackgroundHttpTest, PatchRows)
  {
    ASSERT_EQ(restBackground().status, 200);
    // The order matters. GridVisibleTextKeepsTheVisibility expects the grid still visible, so it
    // must precede EveryMember, which hides it, and GridColourAloneKeepsTheRest relies on the
    // hidden grid and the haze type that EveryMember leaves. The refused rows pair a bad member
    // with good ones, so a patch applied halfway would be noticed. The speed 1e39 is a valid
    // double but lies above the largest single-precision value, about 3.4e38.
    const BackgroundRow rows[] = {
      {"BadFitWithAValidTypeChangesNothing",
       R"({"type":"haze","background_color":"#112233","image":{"fit":"sideways"}})",
       400,
       QStringLiteral("Unsupported image fit type: sideways"),
       {}},
      {"UnknownType",
       R"({"type":"video","grid":{"visible":false}})",
       400,
       QStringLiteral("Unsupported type: video"),
       {}},
      {"HazeSpeedBeyondSinglePrecision",
       R"({"type":"haze","haze":{"speed":1e39,"scale":0.5}})",
       400,
       QStringLiteral("haze.speed must fit a single-precision number, got 1e+39"),
       {}},
      {"GridVisibleTextKeepsTheVisibility",
       R"({"grid":{"visible":"no"}})",
       200,
       {},
       [](const QJsonObject& answer) {
         // A text in place of a boolean is not refused: the request succeeds and the member keeps
         // its value.
         EXPECT_EQ(member(answer, "grid").value(QStringLiteral("visible")), QJsonValue(true)) << text(answer);
       }},
      {"HalfAlphaColour",
       R"({"background_color":"#10203080"})",
       200,
       {},
       [](const QJsonObject& answer) {
         // A partial alpha comes back digit for digit, unlike the zero alpha in the next row.
         EXPECT_EQ(answer.value(QStringLiteral("background_color")).toString(), QStringLiteral("#10203080"));
       }},
      {"ZeroAlphaColour",
       R"({"background_color":"#10203000"})",
       200,
       {},
       [](const QJsonObject& answer) {
         // With alpha 00 the red, green and blue are not kept: #10203000 reads back as #00000000.
         // A client cannot count on getting the text it sent for a fully transparent colour.
         EXPECT_EQ(answer.value(QStringLiteral("background_color")).toString(), QStringLiteral("#00000000"));
       }},
      {"EveryMember",
       R"({"type":"haze","background_color":"#abcdef","grid":{"visible":false,"color":"#ffffff"},)"
       R"("haze":{"color1":"#ff0000","color2":"#00ff0080","speed":2.5,"scale":0.5},"image":{"fit":"tile"}})",
       200,
       {},
       [](const QJsonObject& answer) {
         EXPECT_EQ(answer.value(QStringLiteral("type")).toString(), QStringLiteral("haze")) << text(answer);
         // Six digits mean an opaque colour: #abcdef is answered as #abcdefff.
         EXPECT_EQ(answer.value(QStringLiteral("background_color")).toString(), QStringLiteral("#abcdefff"));
         // Comparing the whole object also catches a member too many or too few.
         EXPECT_EQ(member(answer, "grid"),
                   (QJsonObject{{QStringLiteral("visible"), false}, {QStringLiteral("color"), "#ffffffff"}}));
         // 2.5 and 0.5 are exact in single precision, so plain equality works. A number such as
         // 0.1 has no exact binary form and could come back slightly changed.
         EXPECT_EQ(member(answer, "haze"), (QJsonObject{{QStringLiteral("color1"), "#ff0000ff"},
                                                        {QStringLiteral("color2"), "#00ff0080"},
                                                        {QStringLiteral("speed"), 2.5},
                                                        {QStringLiteral("scale"), 0.5}}));
         // The fit is stored although the type is haze, so the image settings do not depend on the
         // image type being active.
         EXPECT_EQ(member(answer, "image"), (QJsonObject{{QStringLiteral("fit"), "tile"}}));
       }},
      {"GridColourAloneKeepsTheRest",
       R"({"grid":{"color":"#000000"}})",
       200,
       {},
       [](const QJsonObject& answer) {
         // Nested objects are merged, not replaced. Only the colour was sent, and the visibility
         // stays false from the previous row. Falling back to the initial true would fail here.
         EXPECT_EQ(member(answer, "grid"),
                   (QJsonObject{{QStringLiteral("visible"), false}, {QStringLiteral("color"), "#000000ff"}}))
           << text(answer);
         EXPECT_EQ(answer.value(QStringLiteral("type")).toString(), QStringLiteral("haze"));
       }},
    };
    for (const BackgroundRow& row : rows)
    {
      SCOPED_TRACE(row.name);
      const QJsonObject before = nativeBackgroundJson();
      ASSERT_FALSE(before.isEmpty());
      const HttpReply reply = send("PATCH", path("background"), token, row.body);
      EXPECT_EQ(reply.status, row.status) << reply.body.constData();
      // Read after the reply and after catching up, so it includes the commit that the reply
      // stands for.
      const QJsonObject after = nativeBackgroundJson();
      if (row.status != 200)
      {
        EXPECT_EQ(reply.message(), row.message);
        // The complete JSON is compared, so a change to any serialized member by a refused patch
        // is found, not just to those named in the row.
        EXPECT_EQ(text(after), text(before));
        continue;
      }
      const QJsonObject answer = reply.json().object();
      row.check(answer);
      // The answer is the engine's state, which the REST core reads too.
      EXPECT_EQ(text(answer), text(after));
      // Together with the comparison above, this ties the PATCH answer, the engine's copy and a
      // fresh GET to the same state.
      EXPECT_EQ(text(restBackground().json().object()), text(after));
    }
  }

  // A viewer's background change is refused by the engine; nothing changes.
  TEST_P(WidgetBackgroundHttpTest, ViewerPatchIsRefused)
  {
    ASSERT_EQ(restBackground().status, 200);
    const QJsonObject before = nativeBackgroundJson();
    const Tandel::User viewer = addUser(QStringLiteral("viewer@example.com"));
    const QByteArray viewerToken = apiToken(viewer);
    permit(viewer, Tandel::Permission::View);
    // Waits until the new permission lets the viewer read. Without it, the 403 below could come
    // from a grant that had not yet arrived instead of from the refused change.
    ASSERT_TRUE(pump([&] { return get(path("background"), viewerToken).status == 200; }));
    const HttpReply refused = send("PATCH", path("background"), viewerToken, R"({"background_color":"#ff0000"})");
    EXPECT_EQ(refused.status, 403) << refused.body.constData();
    EXPECT_EQ(refused.message(), QStringLiteral("Permission denied"));
    // Read through the owner's client, so the result does not depend on what the viewer may see.
    EXPECT_EQ(text(nativeBackgroundJson()), text(before));
  }

  // A multipart upload with "fit": "tile": the type becomes image, the fit
  // tile, the colour stays, and the uploaded file becomes the image.
  TEST_P(WidgetBackgroundHttpTest, UploadWithTileFit)
  {
    ASSERT_EQ(restBackground().status, 200);
    const QJsonObject before = nativeBackgroundJson();
    QTemporaryDir local;
    ASSERT_TRUE(local.isValid());
    const QString picture = local.filePath(QStringLiteral("picture.png"));
    const QByteArray bytes = CalloryAssetTest::pngBytes(QSize(40, 30), 3);
    {
      // The inner block closes the file, and so flushes it, before curl opens it.
      QFile file(picture);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      ASSERT_EQ(file.write(bytes), bytes.size());
    }
    QProcess curl;
    // The response body goes to a file and standard output receives only the status code, so the
    // two can be checked apart. With -s and -S together the progress display is off while errors
    // still reach standard error.
    curl.start(
      QStringLiteral("curl"),
      {QStringLiteral("-s"), QStringLiteral("-S"), QStringLiteral("-o"), local.filePath(QStringLiteral("body")),
       QStringLiteral("-w"), QStringLiteral("%{http_code}"), QStringLiteral("-H"),
       QStringLiteral("Private-Token: ") + QString::fromUtf8(token), QStringLiteral("-F"),
       QStringLiteral("data=@") + picture, QStringLiteral("-F"), QStringLiteral(R"(json={"fit":"tile"})"),
       QStringLiteral("http://127.0.0.1:%1/api/v1/canvases/%2/background").arg(port).arg(QString::fromUtf8(canvasA))});
    // QProcess notices the exit through event processing, hence the pumped wait. A curl that
    // cannot be started is also reported as not running. In that case there is no body file, and
    // opening it below stops the test.
    ASSERT_TRUE(pump([&] { return curl.state() == QProcess::NotRunning; }));
    ASSERT_EQ(curl.exitCode(), 0) << curl.readAllStandardError().toStdString();
    QFile bodyFile(local.filePath(QStringLiteral("body")));
    ASSERT_TRUE(bodyFile.open(QIODevice::ReadOnly));
    const QByteArray body = bodyFile.readAll();
    EXPECT_EQ(curl.readAllStandardOutput(), "200") << body.constData();
    const QJsonObject answer = QJsonDocument::fromJson(body).object();
    EXPECT_EQ(answer.value(QStringLiteral("type")).toString(), QStringLiteral("image")) << body.constData();
    EXPECT_EQ(member(answer, "image"), (QJsonObject{{QStringLiteral("fit"), "tile"}}));
    // The form's JSON names only the fit, so the colour must equal the one read before the upload.
    EXPECT_EQ(answer.value(QStringLiteral("background_color")), before.value(QStringLiteral("background_color")));

    // The adoption follows: the engine's copy points at the uploaded bytes.
    const QByteArray hex = CalloryAssetTest::hexOf(bytes);
    // The reply can arrive before the image is set on the element, so this polls. Each turn
    // catches up and compares the published hash with that of the bytes written above, which
    // proves the content and not just that some image is set.
    EXPECT_TRUE(pump([&] {
      Fabrel::CanvasBackground* background = nativeBackground();
      return background && background->backgroundImage().publicHashHex() == QString::fromLatin1(hex);
    }));
    // Type and fit are read again once the image is in place, to show that the later step did not
    // overwrite what the request had set.
    const QJsonObject after = nativeBackgroundJson();
    EXPECT_EQ(after.value(QStringLiteral("type")).toString(), QStringLiteral("image")) << text(after);
    EXPECT_EQ(member(after, "image"), (QJsonObject{{QStringLiteral("fit"), "tile"}}));
  }

  // The upload's own refusals, made on the model (the front end always
  // passes its own file): each changes nothing.
  TEST_P(WidgetBackgroundHttpTest, UploadRefusals)
  {
    ASSERT_EQ(restBackground().status, 200);
    QTemporaryDir local;
    ASSERT_TRUE(local.isValid());
    // The file really exists and can be read, so its refusal must come from the source check and
    // not from a failed open.
    const QString planted = local.filePath(QStringLiteral("upload"));
    {
      QFile file(planted);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write("not an upload of the request");
    }
    struct Row
    {
      const char* name;
      QByteArray body;
      int status;
      QString message;
    };
    // The missing source gives 500 where the other refusals give 400, because the source is
    // supplied by the front end and not by the client. BadFit also carries a valid colour, which
    // would show in the comparison if the request were applied in part.
    const Row rows[] = {
      {"SourceNotAnUpload", R"({"source":")" + planted.toUtf8() + R"(","fit":"fill"})", 400,
       QStringLiteral("source must be an upload of this request")},
      {"SourceOfTheSystem", R"({"source":"/etc/passwd"})", 400,
       QStringLiteral("source must be an upload of this request")},
      {"NoSource", R"({"fit":"fill"})", 500, QStringLiteral("Missing source parameter from restapi frontend")},
      {"BadFit", R"({"source":"","fit":"sideways","background_color":"#ff0000"})", 400,
       QStringLiteral("Unsupported image fit type: sideways")},
    };
    for (const Row& row : rows)
    {
      SCOPED_TRACE(row.name);
      const QJsonObject before = nativeBackgroundJson();
      const HttpReply reply = onModel(row.body, [](Callory::WidgetTreeModel& model, const Callory::Request& request,
                                                   const Callory::Callory::VariantMap& parameters) {
        // The element type selects the background. Calling the model directly lets a row choose
        // the source itself, which a request through the front end cannot do.
        model.createElement(request, typeid(Fabrel::CanvasBackground), parameters);
      });
      EXPECT_EQ(reply.status, row.status) << reply.body.constData();
      EXPECT_EQ(reply.message(), row.message);
      EXPECT_EQ(text(nativeBackgroundJson()), text(before));
    }
    // A refused source must be left where it is, neither moved away nor deleted.
    EXPECT_TRUE(QFile::exists(planted));
    // An empty source sets the type without an image.
    const HttpReply empty =
      onModel(R"({"source":"","fit":"stretch"})", [](Callory::WidgetTreeModel& model, const Callory::Request& request,
                                                     const Callory::Callory::VariantMap& p) {
        model.createElement(request, typeid(Fabrel::CanvasBackground), p);
      });
    EXPECT_EQ(empty.status, 200) << empty.body.constData();
    const QJsonObject after = nativeBackgroundJson();
    EXPECT_EQ(after.value(QStringLiteral("type")).toString(), QStringLiteral("image")) << text(after);
    EXPECT_EQ(member(after, "image"), (QJsonObject{{QStringLiteral("fit"), "stretch"}}));
  }

  // Setting presets replaces the lists named, only those; a value that is
  // no list of texts changes none.
  TEST_P(WidgetBackgroundHttpTest, PresetsSetAndReset)
  {
    const HttpReply initial = presets();
    ASSERT_EQ(initial.status, 200) << initial.body.constData();
    EXPECT_EQ(text(initial.json().object()), text(nativePresets()));
    // QJsonObject returns its keys sorted, so the expected list is alphabetical. The comparison is
    // exact, and a fifth list would fail it.
    EXPECT_EQ(initial.json().object().keys(), (QStringList{"annotation", "connector", "note_background", "note_text"}));

    struct Row
    {
      const char* name;
      QByteArray body;
      int status;
      QString message;
      /// The lists that change, with their new texts.
      QJsonObject changed;
    };
    // The rows build on each other. A single text counts as a list of one colour. One wrong list
    // refuses the whole request: AnnotationAsANumber also sends a valid connector list, which must
    // not be applied. A text that is no colour is accepted and becomes #00000000. The last row
    // empties the annotation list, which gives the reset below something to restore.
    const Row rows[] = {
      {"OnlyConnector", R"({"connector":["#ff0000"]})", 200, {}, {{"connector", QJsonArray{"#ff0000ff"}}}},
      {"NoteTextAsOneText", R"({"note_text":"#00ff0080"})", 200, {}, {{"note_text", QJsonArray{"#00ff0080"}}}},
      {"AnnotationAsANumber",
       R"({"annotation":5,"connector":["#0000ff"]})",
       400,
       QStringLiteral("annotation must be array of colors"),
       {}},
      {"ArrayWithANumber",
       R"({"note_background":["#ffffff",3]})",
       400,
       QStringLiteral("note_background must be array of colors"),
       {}},
      {"NoColourIsTransparentBlack",
       R"({"note_background":["nocolour","#123456"]})",
       200,
       {},
       {{"note_background", QJsonArray{"#00000000", "#123456ff"}}}},
      {"EmptyList", R"({"annotation":[]})", 200, {}, {{"annotation", QJsonArray{}}}},
    };
    for (const Row& row : rows)
    {
      SCOPED_TRACE(row.name);
      const QJsonObject before = nativePresets();
      const HttpReply reply = patchPresets(row.body);
      EXPECT_EQ(reply.status, row.status) << reply.body.constData();
      // Starts from the state before the request and replaces only the lists the row names. For
      // OnlyConnector the other three must stay as they were, and for a refused row the whole
      // object must.
      QJsonObject expected = before;
      for (auto it = row.changed.begin(); it != row.changed.end(); ++it)
        expected.insert(it.key(), it.value());
      const QJsonObject after = nativePresets();
      EXPECT_EQ(text(after), text(expected));
      if (row.status == 200)
        EXPECT_EQ(text(reply.json().object()), text(after));
      else
        EXPECT_EQ(reply.message(), row.message);
    }

    // Reset: the server's defaults, connectors with the annotation colours,
    // the note text presets kept.
    const QJsonObject before = nativePresets();
    // The front end has no route of its own for the reset action; the core
    // calls the model the same way.
    const auto model = ownerModel();
    // Asserted because the model is used directly in the next step.
    ASSERT_TRUE(model);
    Async::Future<QJsonValue> reset = model->resetColorPresetsToServerDefaults();
    ASSERT_TRUE(settle(reset));
    ASSERT_EQ(TestSupport::failureText(reset), "ok");
    const QJsonObject after = nativePresets();
    // The future's value is the set of lists after the reset, in the same form as a REST answer.
    EXPECT_EQ(text(reset.value().toObject()), text(after));
    EXPECT_EQ(text(presets().json().object()), text(after));
    // The expected values come from the same library that defines the defaults, so no colours are
    // written down here that would need updating with them.
    const Fabrel::ColorPresetDefaults defaults = Fabrel::effectiveColorPresetDefaults();
    QJsonArray annotationDefaults;
    for (const Torvik::ColorPMA& color : defaults.annotationPresets)
      annotationDefaults.append(Callory::colorText(color));
    QJsonArray noteDefaults;
    for (const Torvik::ColorPMA& color : defaults.noteBackgroundPresets)
      noteDefaults.append(Callory::colorText(color));
    // The annotation list was emptied above, so empty defaults would let the comparison succeed
    // even if the reset had done nothing.
    ASSERT_FALSE(annotationDefaults.isEmpty());
    EXPECT_EQ(after.value(QStringLiteral("annotation")).toArray(), annotationDefaults);
    // Connectors have no defaults of their own. The list held #ff0000ff from the first row, so
    // equality here shows that it was replaced.
    EXPECT_EQ(after.value(QStringLiteral("connector")).toArray(), annotationDefaults);
    EXPECT_EQ(after.value(QStringLiteral("note_background")).toArray(), noteDefaults);
    EXPECT_EQ(after.value(QStringLiteral("note_text")), before.value(QStringLiteral("note_text")));
    // The literal is the value set by NoteTextAsOneText, which shows that the reset keeps a
    // changed list and not merely one that already matched a default.
    EXPECT_EQ(after.value(QStringLiteral("note_text")).toArray(), (QJsonArray{"#00ff0080"}));
  }

  // Runs each test above once per storage mode, with the mode in the test's name. Without this
  // instantiation none of them would run.
  INSTANTIATE_TEST_SUITE_P(Storage, WidgetBackgroundHttpTest, CalloryTest::bothStorages(),
                           CalloryTest::storageParamName);
} // namespace WidgetBackgroundHttpTestDetail
