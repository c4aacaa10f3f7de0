// WidgetUpdateHttpTest.cpp - item PATCH over real HTTP on 127.0.0.1 (the
// engine server in both storage modes, the REST object and its front end):
// items made by a native engine client of the canvas's owner, patched
// through the REST routes, and the outcome read from the answer and from the
// native client's replica once it has caught up (flush). The answer comes
// from the engine's commit, so a viewer's change, a refused key and a lock
// another connection holds all reach the caller, and the item stays as the
// engine keeps it.
#include "canvas/WidgetUpdateHttpSupport.hpp"

#include <Callory/canvas/ItemJson.hpp>
#include <Callory/core/ElementTags.hpp>

#include <Attrix/AttributeTuple.hpp>
#include <Fabrel/items/Anchor.hpp>
#include <Fabrel/items/Asset.hpp>
#include <Fabrel/items/Browser.hpp>
#include <Fabrel/items/CanvasBackground.hpp>
#include <Fabrel/items/Note.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/foldertree/PermissionManager.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>

#include <TestSupport/LogCapture.hpp>

#include <QtCore/QJsonArray>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace WidgetUpdateHttpTestDetail
{
  using CalloryTest::HttpReply;
  using WidgetUpdateHttpSupport::text;
  using WidgetUpdateHttpTest = WidgetUpdateHttpSupport::WidgetChangeHttpTest;

  /// One PATCH of one item, with what the answer and the native replica
  /// must show.
  struct PatchRow
  {
    // Names the row in the failure trace, as all rows run inside one test.
    const char* name;
    /// Makes the items; returns the id of the one patched. Runs with the
    /// test fixture.
    std::function<QByteArray(WidgetUpdateHttpTest&, std::vector<QByteArray>& others)> setup;
    /// The route below the canvas, followed by "/" and the id.
    QByteArray route;
    /// The body; "%1" is replaced by the first other item's id.
    QByteArray body;
    // Also picks how the answer is checked: on 200 the body must equal the item's JSON, on another
    // status its "msg" must equal `message`. `check` runs in both cases.
    int status;
    /// The "msg" of an error answer.
    QString message;
    /// Checks the answer (an item JSON on 200) and the native item after
    /// the native client caught up.
    std::function<void(const QJsonObject& answer, Fabrel::CanvasItem& item, WidgetUpdateHttpTest&,
                       const std::vector<QByteArray>& others)>
      check;
  };

  // Takes doubles because JSON numbers are doubles. Callers pass floats, which widen without loss,
  // so 200.0f gives exactly 200.
  QJsonObject sizeJson(double width, double height)
  {
    return QJsonObject{{QStringLiteral("width"), width}, {QStringLiteral("height"), height}};
  }

  // Gives a row its `setup` for an item of type `T` with a given size. The item is made when the
  // setup runs, not when the table is built, so each storage mode gets an item of its own.
  template <typename T>
  std::function<QByteArray(WidgetUpdateHttpTest&, std::vector<QByteArray>&)> sized(float width, float height)
  {
    // Width and height are captured by value, because the closure sits in the static table long
    // after this call has returned.
    return [width, height](WidgetUpdateHttpTest& test, std::vector<QByteArray>&) {
      auto* item = new T();
      item->size() = Geomi::SizeT<float>(width, height);
      return test.addItem(item);
    };
  }

  // Checks one size in two places. The answer is compared as a JSON object, without tolerance, so
  // expected sizes should be exact in single precision, as 320 by 180 is; the native item is
  // compared with the usual float tolerance.
  void expectSize(const QJsonObject& answer, Fabrel::CanvasItem& item, float width, float height)
  {
    EXPECT_EQ(answer.value(QStringLiteral("size")).toObject(), sizeJson(width, height)) << text(answer);
    EXPECT_FLOAT_EQ(item.size().value().width, width);
    EXPECT_FLOAT_EQ(item.size().value().height, height);
  }

  // The setup for rows that need no other item. It leaves `others` empty, so such a row can't use
  // "%1" in its body, and the text "before" and the depth 1 are what its checks compare against.
  QByteArray plainNote(WidgetUpdateHttpTest& test, std::vector<QByteArray>&)
  {
    return test.addItem(test.newNote(QStringLiteral("before")));
  }

  // The table is built on the first call and then shared by the runs for all storage modes, so
  // rows hold no state: a setup gets the fixture and `others` as arguments. Within one run the
  // rows work on the same canvas and no items are removed, so a row that depends on its
  // neighbours, as "auto_raise" does, has to reckon with what earlier rows left there.
  const std::vector<PatchRow>& patchRows()
  {
    static const std::vector<PatchRow> rows = {
      {"ImageRouteFitsTheAspect",
       sized<Fabrel::ImageAsset>(200, 100),
       "images",
       R"({"size":{"width":400,"height":100}})",
       200,
       {},
       [](const QJsonObject& answer, Fabrel::CanvasItem& item, WidgetUpdateHttpTest&, const std::vector<QByteArray>&) {
         // The request is fitted into the item's 2:1 shape: 400/200 gives a factor of 2, 100/100 a
         // factor of 1, and the smaller one wins, so 200 by 100 stays as it was.
         expectSize(answer, item, 200, 100);
       }},
      {"GenericRouteTakesTheSizeAsItComes",
       sized<Fabrel::ImageAsset>(200, 100),
       "widgets",
       R"({"size":{"width":400,"height":100}})",
       200,
       {},
       [](const QJsonObject& answer, Fabrel::CanvasItem& item, WidgetUpdateHttpTest&, const std::vector<QByteArray>&) {
         // Same item and body as the row before, but made on the model with the generic kind,
         // where no aspect is kept: the width doubles and the height stays.
         expectSize(answer, item, 400, 100);
       }},
      {"VideoRouteFitsATallerRequest",
       sized<Fabrel::VideoAsset>(160, 90),
       "videos",
       R"({"size":{"width":320,"height":320}})",
       200,
       {},
       [](const QJsonObject& answer, Fabrel::CanvasItem& item, WidgetUpdateHttpTest&, const std::vector<QByteArray>&) {
         // The factors are 320/160 = 2 and 320/90 = 3.56; the smaller one gives 320 by 180, so the
         // requested height is not reached.
         expectSize(answer, item, 320, 180);
       }},
      {"ZeroSizeIsIgnored",
       sized<Fabrel::ImageAsset>(200, 100),
       "images",
       R"({"size":{"width":0,"height":100},"scale":3})",
       200,
       {},
       [](const QJsonObject& answer, Fabrel::CanvasItem& item, WidgetUpdateHttpTest&, const std::vector<QByteArray>&) {
         // A zero dimension is no error: the size stays, the answer is still 200 and the scale in
         // the same body is applied.
         expectSize(answer, item, 200, 100);
         EXPECT_FLOAT_EQ(item.scale().value(), 3);
       }},
      {"AutoRaiseWinsOverDepth",
       [](WidgetUpdateHttpTest& test, std::vector<QByteArray>& others) {
         // The note at depth 7 is there to be overtaken. The patched one starts at 2 and asks for
         // 3, so a result of 3 would mean that "depth" had won.
         others.push_back(test.addItem(test.newNote(QStringLiteral("high"), 7)));
         return test.addItem(test.newNote(QStringLiteral("low"), 2));
       },
       "notes",
       R"({"depth":3,"auto_raise":true})",
       200,
       {},
       [](const QJsonObject& answer, Fabrel::CanvasItem& item, WidgetUpdateHttpTest&, const std::vector<QByteArray>&) {
         // One above the highest item: 7 + 1 = 8. This holds as long as no earlier row leaves an
         // item deeper than 7 on the canvas.
         EXPECT_EQ(answer.value(QStringLiteral("depth")).toDouble(), 8.0) << text(answer);
         EXPECT_FLOAT_EQ(item.depth().value(), 8);
       }},
      {"DepthBelowOneKeepsTheKeysBefore", plainNote, "notes",
       R"({"location":{"x":5,"y":6},"depth":0.5,"scale":2,"text":"never"})", 400,
       QStringLiteral("Depth must be >= 1, got 0.5"),
       [](const QJsonObject&, Fabrel::CanvasItem& item, WidgetUpdateHttpTest&, const std::vector<QByteArray>&) {
         // A 400 doesn't mean that nothing happened: the location was handled before the depth was
         // refused and is kept, while the scale and the text, which come after it, are not
         // applied.
         EXPECT_FLOAT_EQ(item.location().value().x, 5);
         EXPECT_FLOAT_EQ(item.location().value().y, 6);
         EXPECT_FLOAT_EQ(item.depth().value(), 1);
         EXPECT_FLOAT_EQ(item.scale().value(), 1);
         EXPECT_EQ(dynamic_cast<Fabrel::Note&>(item).text().value(), QStringLiteral("before"));
       }},
      {"GenericRouteAppliesOnlyTheCommonKeys",
       plainNote,
       "widgets",
       R"({"text":"changed","scale":2,"pinned":true})",
       200,
       {},
       [](const QJsonObject& answer, Fabrel::CanvasItem& item, WidgetUpdateHttpTest&, const std::vector<QByteArray>&) {
         // The text belongs to notes and is skipped without an error on the generic kind; the
         // scale and the pinned state are common to items and apply.
         EXPECT_EQ(answer.value(QStringLiteral("text")).toString(), QStringLiteral("before")) << text(answer);
         EXPECT_EQ(dynamic_cast<Fabrel::Note&>(item).text().value(), QStringLiteral("before"));
         EXPECT_FLOAT_EQ(item.scale().value(), 2);
         EXPECT_TRUE(item.pinned().value());
       }},
      {"PinnedTextUnpins",
       [](WidgetUpdateHttpTest& test, std::vector<QByteArray>&) {
         Fabrel::Note* note = test.newNote(QStringLiteral("pinned"));
         // Starts pinned, so that the change to false can be seen.
         note->pinned() = true;
         return test.addItem(note);
       },
       "notes",
       R"({"pinned":"yes"})",
       200,
       {},
       [](const QJsonObject& answer, Fabrel::CanvasItem& item, WidgetUpdateHttpTest&, const std::vector<QByteArray>&) {
         // A text is not a boolean, but here the key still counts and reads as false.
         // "transparent_mode" in the browser row behaves differently: there a text leaves the
         // value alone.
         EXPECT_EQ(answer.value(QStringLiteral("pinned")), QJsonValue(false)) << text(answer);
         EXPECT_FALSE(item.pinned().value());
       }},
      {"NoteKeysAndTextColour",
       plainNote,
       "notes",
       R"({"text":"after","title":"T","background_color":"#ff000080","text_color":"#00ff00","auto_text_color":false})",
       200,
       {},
       [](const QJsonObject& answer, Fabrel::CanvasItem& item, WidgetUpdateHttpTest&, const std::vector<QByteArray>&) {
         auto& note = dynamic_cast<Fabrel::Note&>(item);
         EXPECT_EQ(note.text().value(), QStringLiteral("after"));
         EXPECT_EQ(note.title().value(), QStringLiteral("T"));
         // Colours are answered with their alpha, so eight digits come back as sent, while
         // "#00ff00" below comes back with "ff" added for opaque.
         EXPECT_EQ(answer.value(QStringLiteral("background_color")).toString(), QStringLiteral("#ff000080"))
           << text(answer);
         EXPECT_EQ(answer.value(QStringLiteral("text_color")).toString(), QStringLiteral("#00ff00ff"));
         EXPECT_EQ(answer.value(QStringLiteral("auto_text_color")), QJsonValue(false));
         EXPECT_FALSE(note.autoTextColor().value());
       }},
      {"TextColourWithAutomaticColourIsAConflict", plainNote, "notes",
       R"({"text":"kept","title":"T2","background_color":"nocolour","text_color":"#00ff00","auto_text_color":true})",
       409, QStringLiteral("Can't set color when text color selection is automatic"),
       [](const QJsonObject&, Fabrel::CanvasItem& item, WidgetUpdateHttpTest&, const std::vector<QByteArray>&) {
         // As with the depth row, the keys handled before the refusal stay: the text, the title
         // and the background are changed although the answer is 409.
         auto& note = dynamic_cast<Fabrel::Note&>(item);
         EXPECT_EQ(note.text().value(), QStringLiteral("kept"));
         EXPECT_EQ(note.title().value(), QStringLiteral("T2"));
         // Not a colour: opaque black.
         EXPECT_EQ(Callory::colorText(note.backgroundColor().value()), QStringLiteral("#000000ff"));
         EXPECT_TRUE(note.autoTextColor().value());
       }},
      {"PdfIndexBelowZero",
       [](WidgetUpdateHttpTest& test, std::vector<QByteArray>&) { return test.addItem(new Fabrel::PDFAsset()); },
       "pdfs", R"({"title":"Doc","index":-1.5})", 400, QStringLiteral("PDF index must be >= 0, got -1.5"),
       [](const QJsonObject&, Fabrel::CanvasItem& item, WidgetUpdateHttpTest&, const std::vector<QByteArray>&) {
         // The title comes before the refused index and is kept.
         EXPECT_EQ(dynamic_cast<Fabrel::PDFAsset&>(item).title().value(), QStringLiteral("Doc"));
       }},
      {"ParentUnderItselfIsRefused",
       [](WidgetUpdateHttpTest& test, std::vector<QByteArray>& others) {
         // The outer note has to be known first, since the inner one is added under the native
         // client's element for it. The outer note is the one patched: "%1" in the body becomes
         // the inner id, and "%0" in the message the outer id.
         const QByteArray outer = test.addItem(test.newNote(QStringLiteral("outer")));
         auto* inner = test.newNote(QStringLiteral("inner"));
         others.push_back(test.addItem(inner, test.native(outer)));
         return outer;
       },
       "notes", R"({"parent_id":"%1","location":{"x":9,"y":9}})", 400,
       QStringLiteral("Node with ID %0 can't be moved under itself"),
       [](const QJsonObject&, Fabrel::CanvasItem& item, WidgetUpdateHttpTest&, const std::vector<QByteArray>&) {
         // The host is still the canvas root, and the location sent along was not applied either:
         // unlike a refused depth, a refused parent stops the change before the location.
         EXPECT_TRUE(dynamic_cast<Fabrel::SharedCanvas*>(item.host()));
         EXPECT_FLOAT_EQ(item.location().value().x, 0);
       }},
      {"ParentIsTheItemItself", plainNote, "notes", R"({"parent_id":"%0"})", 400,
       QStringLiteral("Node with ID %0 can't be moved under itself"),
       [](const QJsonObject&, Fabrel::CanvasItem& item, WidgetUpdateHttpTest&, const std::vector<QByteArray>&) {
         // "%0" in the body becomes the item's own id, so this is the shortest possible cycle.
         EXPECT_TRUE(dynamic_cast<Fabrel::SharedCanvas*>(item.host()));
       }},
      {"ParentMovesTheItem",
       [](WidgetUpdateHttpTest& test, std::vector<QByteArray>& others) {
         // The new parent goes into `others`, which puts its id in place of "%1" in the body and
         // lets the check compare against it.
         others.push_back(test.addItem(test.newNote(QStringLiteral("new parent"))));
         return test.addItem(test.newNote(QStringLiteral("moved")));
       },
       "notes",
       R"({"parent_id":"%1","location":{"x":1,"y":2}})",
       200,
       {},
       [](const QJsonObject& answer, Fabrel::CanvasItem& item, WidgetUpdateHttpTest&,
          const std::vector<QByteArray>& others) {
         EXPECT_EQ(answer.value(QStringLiteral("parent_id")).toString().toUtf8(), others.at(0)) << text(answer);
         // Guards the dereference on the next line. An ASSERT in a check leaves just that lambda;
         // the loop over the rows goes on.
         ASSERT_TRUE(item.host());
         EXPECT_EQ(item.host()->name(), others.at(0));
         EXPECT_FLOAT_EQ(item.location().value().y, 2);
       }},
      {"EmptyParentMovesToTheTop",
       [](WidgetUpdateHttpTest& test, std::vector<QByteArray>&) {
         const QByteArray outer = test.addItem(test.newNote(QStringLiteral("outer")));
         // Returns the inner note, which starts below the outer one, so that a move to the top is
         // a real change.
         return test.addItem(test.newNote(QStringLiteral("inner")), test.native(outer));
       },
       "notes",
       R"({"parent_id":""})",
       200,
       {},
       [](const QJsonObject&, Fabrel::CanvasItem& item, WidgetUpdateHttpTest&, const std::vector<QByteArray>&) {
         // An empty "parent_id" stands for the canvas root and is not looked up as an id, unlike
         // the unknown id in the next row, which gives 404.
         EXPECT_TRUE(dynamic_cast<Fabrel::SharedCanvas*>(item.host()));
       }},
      {"UnknownParent", plainNote, "notes", R"({"parent_id":"nope","scale":4})", 404,
       QStringLiteral("There is no node with ID nope in the document"),
       [](const QJsonObject&, Fabrel::CanvasItem& item, WidgetUpdateHttpTest&, const std::vector<QByteArray>&) {
         // The unknown parent is refused before the scale is set.
         EXPECT_FLOAT_EQ(item.scale().value(), 1);
       }},
      {"BodyWithoutKnownKeysAnswersTheItem",
       plainNote,
       "notes",
       R"({"hash":"x","id":"y"})",
       200,
       {},
       [](const QJsonObject& answer, Fabrel::CanvasItem& item, WidgetUpdateHttpTest&, const std::vector<QByteArray>&) {
         // "id" and "hash" in a body are not changes: the item keeps its id, and the answer is the
         // whole item, as after a change.
         EXPECT_EQ(answer.value(QStringLiteral("id")).toString().toUtf8(), item.name()) << text(answer);
         EXPECT_EQ(answer.value(QStringLiteral("text")).toString(), QStringLiteral("before"));
       }},
      {"BrowserTextIsNoBoolean",
       [](WidgetUpdateHttpTest& test, std::vector<QByteArray>&) {
         auto* browser = new Fabrel::Browser();
         // Starts as true, because a text wrongly read as false would otherwise go unnoticed.
         browser->transparentMode = true;
         return test.addItem(browser);
       },
       "browsers",
       R"({"transparent_mode":"no","url":"https://example.com/"})",
       200,
       {},
       [](const QJsonObject&, Fabrel::CanvasItem& item, WidgetUpdateHttpTest&, const std::vector<QByteArray>&) {
         auto& browser = dynamic_cast<Fabrel::Browser&>(item);
         // The text leaves the mode as it was, and the "url" in the same body still applies.
         EXPECT_TRUE(browser.transparentMode.value());
         EXPECT_EQ(browser.source.value(), QStringLiteral("https://example.com/"));
       }},
    };
    return rows;
  }

  // Each row: the answer and the engine's copy after the native client
  // caught up.
  TEST_P(WidgetUpdateHttpTest, PatchRows)
  {
    for (const PatchRow& row : patchRows())
    {
      SCOPED_TRACE(row.name);
      std::vector<QByteArray> others;
      const QByteArray id = row.setup(*this, others);
      // An empty id means that the setup failed. Going on would patch a path without an id, so the
      // whole test ends here.
      ASSERT_FALSE(id.isEmpty());
      QByteArray body = row.body;
      // "%0" is the patched item and "%1" the first other one. The placeholders are filled in here
      // because ids exist only once the setup has run.
      body.replace("%0", id);
      // A row without other items has no first one to take; calling `front()` on the empty vector
      // would be undefined.
      if (!others.empty())
        body.replace("%1", others.front());
      const HttpReply reply = patchItem(row.route, id, body);
      EXPECT_EQ(reply.status, row.status) << reply.body.constData();
      if (row.status != 200)
      {
        // Only "%0" is filled in for the message, so an expected message can't name the other
        // item.
        EXPECT_EQ(reply.message(), QString(row.message).replace(QStringLiteral("%0"), QString::fromUtf8(id)));
      }
      // The answer can arrive before the native client has the change. Reading the item without
      // this flush could show the old values.
      catchUp();
      // Looked up by id after catching up, as the setup hands back an id and not a pointer.
      Fabrel::CanvasItem* item = native(id);
      ASSERT_TRUE(item);
      // On an error this is the object with "msg", and the checks of the error rows leave it
      // unused.
      const QJsonObject answer = reply.json().object();
      row.check(answer, *item, *this, others);
      if (row.status == 200)
      {
        // The answer is the item's JSON as the engine's copy has it.
        auto* canvas = dynamic_cast<Fabrel::SharedCanvas*>(&openCanvas(canvasA)->documentRoot());
        // Texts can be compared because QJsonObject keeps its keys sorted: equal objects give
        // equal text, whatever the order in which the keys were set, and a failure prints both in
        // full.
        EXPECT_EQ(text(answer),
                  text(Callory::serializeCanvasElement(*item, {Torvik::TimeStamp::currentTime(), canvas}, false)));
      }
    }
  }

  // Values that are no location, size, depth or scale are left out with
  // their log line (module "Callory", error); the other keys still apply.
  TEST_P(WidgetUpdateHttpTest, InvalidValuesAreIgnoredWithTheirLogLines)
  {
    // "%1" means two things here: in `body` it is the id of the shared parent note, in `logLine`
    // the id of the patched note. The line for a negative size has no id, so nothing is replaced
    // in it.
    struct Row
    {
      const char* name;
      // Each body carries a text of exactly two characters, different in each row, which shows
      // that the rest of the body was applied; the check below cuts out just two characters.
      QByteArray body;
      QString logLine;
    };
    const Row rows[] = {
      {"LocationWithAText", R"({"location":{"x":"a","y":1},"text":"t1"})",
       QStringLiteral("Ignoring invalid Location change request for node ID %1")},
      {"SizeWithoutHeight", R"({"size":{"width":5},"text":"t2"})",
       QStringLiteral("Ignoring invalid Size change request for node ID %1")},
      {"NegativeSize", R"({"size":{"width":-5,"height":10},"text":"t3"})",
       QStringLiteral("Ignoring invalid size (zero/negative dimension) for widget")},
      {"DepthAsAText", R"({"depth":"deep","text":"t4"})",
       QStringLiteral("Ignoring invalid Depth change request for node ID %1")},
      {"ScaleAsAText", R"({"scale":"big","text":"t5"})",
       QStringLiteral("Ignoring invalid Scale change request for node ID %1")},
      {"ParentWithoutLocation", R"({"parent_id":"%1","text":"t6"})",
       QStringLiteral("Reparenting widget %1 without location — coordinates will be interpreted relative to new "
                      "parent")},
    };
    // One parent serves all rows, though just the last one names it.
    const QByteArray parent = addItem(newNote(QStringLiteral("parent")));
    for (const Row& row : rows)
    {
      SCOPED_TRACE(row.name);
      const QByteArray id = addItem(newNote(QStringLiteral("before")));
      // Made after the note exists and anew for each row, so that the capture spans the PATCH and
      // not the making of the item.
      TestSupport::LogCapture log;
      QByteArray body = row.body;
      body.replace("%1", parent);
      const HttpReply reply = patch("notes/" + id, body);
      ASSERT_EQ(reply.status, 200) << reply.body.constData();
      EXPECT_TRUE(
        log.contains(Torvik::Trace::ERROR, QString(row.logLine).replace(QStringLiteral("%1"), QString::fromUtf8(id))))
        << log.texts().join('\n').toStdString();
      catchUp();
      auto* note = native<Fabrel::Note>(id);
      ASSERT_TRUE(note);
      // The search string is 8 characters long, so the expected text starts 8 after its position:
      // for the first row that gives "t1".
      EXPECT_EQ(note->text().value(), QString::fromUtf8(body.mid(body.indexOf("\"text\":\"") + 8, 2)));
      // All four values are checked in each row, not just the one it sends. For the row that
      // changes the parent, this shows that the old coordinates are kept as they are.
      EXPECT_FLOAT_EQ(note->location().value().x, 0);
      EXPECT_FLOAT_EQ(note->size().value().width, 300);
      EXPECT_FLOAT_EQ(note->depth().value(), 1);
      EXPECT_FLOAT_EQ(note->scale().value(), 1);
    }
  }

  // Numbers that a single-precision attribute cannot hold are answered 400
  // naming the field, for an update and a creation, before anything is
  // recorded; a float's largest value itself is taken.
  TEST_P(WidgetUpdateHttpTest, NumbersBeyondSinglePrecisionAreRefused)
  {
    // `message` is expected from both the PATCH and the POST. `name` is more than a label: the
    // loop compares it with "anchor index" to treat that row differently.
    struct Row
    {
      const char* name;
      QByteArray body;
      QString message;
    };
    // All values are finite as doubles, and 3.5e38 lies just above the largest float, about
    // 3.4028e38. The depth of -1e300 is also below 1, but the range is checked first, as its
    // message shows.
    const Row rows[] = {
      {"scale", R"({"text":"never","scale":1e39})", "scale must fit a single-precision number, got 1e+39"},
      {"depth", R"({"depth":-1e300,"text":"never"})", "depth must fit a single-precision number, got -1e+300"},
      {"location", R"({"location":{"x":1,"y":3.5e38}})", "location.y must fit a single-precision number, got 3.5e+38"},
      {"size", R"({"size":{"width":1e39,"height":5},"scale":2})",
       "size.width must fit a single-precision number, got 1e+39"},
      {"anchor index", R"({"anchor_index":1e40})", "anchor_index must fit a single-precision number, got 1e+40"},
    };
    // One note takes all the refused updates, so the checks after the loop cover every row at
    // once: a single value let through would show there.
    const QByteArray id = addItem(newNote(QStringLiteral("before")));
    for (const Row& row : rows)
    {
      SCOPED_TRACE(row.name);
      // The last row sends "anchor_index" to a note, which has no such key, and is still refused:
      // an update checks the number whatever the kind of item.
      const HttpReply updated = patch("notes/" + id, row.body);
      EXPECT_EQ(updated.status, 400) << updated.body.constData();
      EXPECT_EQ(updated.message(), row.message);
      const HttpReply created = send("POST", path("notes"), token, row.body);
      // A creation doesn't look at this key, so the same number that stops the update is no
      // obstacle here.
      if (QByteArray(row.name) == "anchor index")
      {
        // Not a key of a creation: the note is made.
        EXPECT_EQ(created.status, 200) << created.body.constData();
        continue;
      }
      EXPECT_EQ(created.status, 400) << created.body.constData();
      EXPECT_EQ(created.message(), row.message);
    }
    catchUp();
    auto* note = native<Fabrel::Note>(id);
    ASSERT_TRUE(note);
    // These are the values the note was made with. The text "never" stands before the bad scale in
    // its body, so it would be here if keys were applied before all numbers had been checked.
    EXPECT_EQ(note->text().value(), QStringLiteral("before"));
    EXPECT_FLOAT_EQ(note->scale().value(), 1);
    EXPECT_FLOAT_EQ(note->depth().value(), 1);
    EXPECT_FLOAT_EQ(note->location().value().y, 0);
    EXPECT_FLOAT_EQ(note->size().value().width, 300);

    // The largest float written as a double. It pins the limit as inclusive.
    const HttpReply largest = patch("notes/" + id, R"({"scale":3.4028234663852886e38})");
    ASSERT_EQ(largest.status, 200) << largest.body.constData();
    catchUp();
    // Compared exactly, since a float comparison with tolerance would also accept a neighbouring
    // value.
    EXPECT_EQ(note->scale().value(), std::numeric_limits<float>::max());
  }

  // A "parent_id" naming an element that is no item is refused before
  // anything changes.
  TEST_P(WidgetUpdateHttpTest, ParentThatIsNoItemIsRefused)
  {
    // Added by hand, because `addItem` takes canvas items and a background isn't one. The name set
    // here is the id that the PATCH uses below.
    auto* background = new Fabrel::CanvasBackground();
    background->setName("background");
    const auto document = openCanvas(canvasA);
    ASSERT_TRUE(document);
    // Declared outside the block so that the future outlives the transaction, which ends before
    // the wait begins.
    Async::Future<Async::Unit> committed = Async::makeFuture();
    {
      Tandel::NodeTransaction transaction(*document);
      transaction.addNode(*background, document->documentRoot());
      committed = transaction.commit();
    }
    ASSERT_TRUE(settle(committed));
    // `addItem` waits until the REST core's copy has the note, which was committed after the
    // background.
    const QByteArray id = addItem(newNote(QStringLiteral("stays")));
    const HttpReply refused = patch("notes/" + id, R"({"parent_id":"background","text":"moved"})");
    EXPECT_EQ(refused.status, 404) << refused.body.constData();
    // An unknown id is answered 404 as well, so it is the message that shows that the element was
    // found and turned down for its type.
    EXPECT_EQ(refused.message(), QStringLiteral("Node with ID background is not a widget"));
    catchUp();
    EXPECT_EQ(native<Fabrel::Note>(id)->text().value(), QStringLiteral("stays"));
  }

  // The patched text reaches another engine client.
  TEST_P(WidgetUpdateHttpTest, PatchedNoteTextReachesTheNativeReplica)
  {
    const QByteArray id = addItem(newNote(QStringLiteral("before")));
    const HttpReply reply = patch("notes/" + id, R"({"text":"from REST"})");
    // The change is looked for in three places: in this answer, in the native replica and in a
    // later GET, so an answer that merely echoes the body would not pass.
    ASSERT_EQ(reply.status, 200) << reply.body.constData();
    EXPECT_EQ(reply.json().object().value(QStringLiteral("text")).toString(), QStringLiteral("from REST"));
    catchUp();
    auto* note = native<Fabrel::Note>(id);
    ASSERT_TRUE(note);
    EXPECT_EQ(note->text().value(), QStringLiteral("from REST"));
    EXPECT_EQ(get(path("notes/" + id), token).json().object().value(QStringLiteral("text")).toString(),
              QStringLiteral("from REST"));
  }

  // A viewer is refused before anything is recorded; an editor who became a
  // viewer after opening the canvas is refused by the engine.
  TEST_P(WidgetUpdateHttpTest, ViewersChangeNothing)
  {
    const QByteArray id = addItem(newNote(QStringLiteral("stays")));
    const Tandel::User viewer = addUser(QStringLiteral("viewer@example.com"));
    const QByteArray viewerToken = apiToken(viewer);
    permit(viewer, Tandel::Permission::View);
    // Waits until the new permission takes effect for this token; a PATCH sent earlier might be
    // refused for lack of access and not for being view-only.
    ASSERT_TRUE(pump([&] { return get(path("notes/" + id), viewerToken).status == 200; }));
    const HttpReply refused = patch("notes/" + id, R"({"text":"viewer"})", viewerToken);
    EXPECT_EQ(refused.status, 403) << refused.body.constData();
    // Both refusals in this test are 403. The message tells them apart: this one comes from the
    // REST side, "Permission denied" below from the engine.
    EXPECT_EQ(refused.message(), QStringLiteral("View-only users cannot modify widgets"));

    const Tandel::User editor = addUser(QStringLiteral("editor@example.com"));
    const QByteArray editorToken = apiToken(editor);
    permit(editor, Tandel::Permission::Edit);
    // This read opens the canvas while the editor may still edit. Without it, the PATCH below
    // would be the first request and would meet the canvas as a viewer, which is the case already
    // tested above.
    ASSERT_TRUE(pump([&] { return get(path("notes/" + id), editorToken).status == 200; }));
    // `permit` waits until the level is written, so the engine knows the new level when the PATCH
    // arrives.
    permit(editor, Tandel::Permission::View);
    const HttpReply engineRefused = patch("notes/" + id, R"({"text":"editor","scale":5})", editorToken);
    EXPECT_EQ(engineRefused.status, 403) << engineRefused.body.constData();
    EXPECT_EQ(engineRefused.message(), QStringLiteral("Permission denied"));

    catchUp();
    auto* note = native<Fabrel::Note>(id);
    ASSERT_TRUE(note);
    EXPECT_EQ(note->text().value(), QStringLiteral("stays"));
    EXPECT_FLOAT_EQ(note->scale().value(), 1);
    // The owner's token shows what the server kept. The editor's token reads the copy through
    // which the refused change was made, which must have gone back to the old values.
    for (const QByteArray& caller : {token, editorToken})
    {
      const QJsonObject json = get(path("notes/" + id), caller).json().object();
      EXPECT_EQ(json.value(QStringLiteral("text")).toString(), QStringLiteral("stays")) << text(json);
      EXPECT_EQ(json.value(QStringLiteral("scale")).toDouble(), 1.0);
    }
  }

  // An attribute another connection holds locked: the engine's refusal is
  // the answer and the whole PATCH is left out.
  TEST_P(WidgetUpdateHttpTest, LockedAttributeIsRefusedByTheEngine)
  {
    // The lock is taken by the native client. The REST core works on a copy of its own, so to the
    // engine the PATCH comes from someone else, even though both act for the owner.
    const QByteArray id = addItem(newNote(QStringLiteral("locked")));
    const auto document = openCanvas(canvasA);
    auto* note = native<Fabrel::Note>(id);
    ASSERT_TRUE(note);
    // Long enough that the lock doesn't run out while the test is working.
    document->setLockTimeout(3600);
    document->setLock(note->text(), true, Torvik::TimeStamp::currentTime());
    // The lock counts once it has been granted, not when it is asked for. A PATCH sent before that
    // could still go through.
    ASSERT_TRUE(pump([&] { return document->lockStatus(note->text()) == Tandel::AttributeLockedByMe; }));

    const HttpReply refused = patch("notes/" + id, R"({"text":"over the lock","scale":2})");
    EXPECT_EQ(refused.status, 400) << refused.body.constData();
    EXPECT_EQ(refused.message(), QStringLiteral("Attribute is locked"));
    catchUp();
    EXPECT_EQ(note->text().value(), QStringLiteral("locked"));
    // Just the text is locked, yet the scale is left out too: the changes of one PATCH succeed or
    // fail together in the engine.
    EXPECT_FLOAT_EQ(note->scale().value(), 1);
    const QJsonObject json = get(path("notes/" + id), token).json().object();
    EXPECT_EQ(json.value(QStringLiteral("text")).toString(), QStringLiteral("locked")) << text(json);

    // Once released, the same PATCH goes through.
    document->setLock(note->text(), false, Torvik::TimeStamp::currentTime());
    // The release takes time as well; without this wait the second PATCH could still meet the
    // lock.
    ASSERT_TRUE(pump([&] { return document->lockStatus(note->text()) == Tandel::AttributeUnlocked; }));
    catchUp();
    const HttpReply accepted = patch("notes/" + id, R"({"text":"over the lock","scale":2})");
    EXPECT_EQ(accepted.status, 200) << accepted.body.constData();
    catchUp();
    EXPECT_EQ(note->text().value(), QStringLiteral("over the lock"));
  }

  // "anchor_index" moves the anchor in the canvas's order; an index at the
  // end or below 0 changes nothing.
  TEST_P(WidgetUpdateHttpTest, AnchorIndexReordersTheAnchors)
  {
    // Runs parallel to `anchorIds`: position i holds the item id of the anchor whose own number is
    // `anchorIds[i]`. The items are addressed by the first, the canvas's order lists the second.
    std::vector<QByteArray> ids;
    std::vector<int64_t> anchorIds = {101, 102, 103};
    for (size_t i = 0; i < anchorIds.size(); ++i)
    {
      auto* anchor = new Fabrel::Anchor();
      anchor->anchorId() = anchorIds[i];
      anchor->anchorName() = QStringLiteral("A%1").arg(i);
      auto* canvas = dynamic_cast<Fabrel::SharedCanvas*>(&openCanvas(canvasA)->documentRoot());
      ASSERT_TRUE(canvas);
      // The order up to and including this anchor: {101}, then {101, 102}, then {101, 102, 103}.
      const std::vector<int64_t> order(anchorIds.begin(), anchorIds.begin() + long(i) + 1);
      // The new order is set in the transaction that adds the anchor, so no client sees an order
      // naming an anchor that isn't there yet, or an anchor missing from the order.
      ids.push_back(addItem(anchor, nullptr, [&](Tandel::NodeTransaction& transaction) {
        transaction.setVectorAttributeValue(canvas->anchorIds, order);
      }));
    }
    // Catches up before each read, so the order is the one after the latest PATCH.
    auto order = [&] {
      catchUp();
      return dynamic_cast<Fabrel::SharedCanvas&>(openCanvas(canvasA)->documentRoot()).anchorIds.value();
    };
    // The rows below build on this starting order.
    ASSERT_EQ(order(), anchorIds);

    // `anchor` is an index into `ids` and `anchorIds`, not a position in the current order; 2
    // means anchor 103 wherever it stands.
    struct Row
    {
      const char* name;
      size_t anchor;
      QByteArray body;
      std::vector<int64_t> expected;
    };
    // The rows build on each other, so their sequence matters. Moving 103 to 0 gives {103, 101,
    // 102}; moving 101 to 2.9, cut to 2, gives {103, 102, 101}. The remaining three leave that as
    // it is: 3 equals the count, -1 is below 0, and 102 is already at 1.
    const Row rows[] = {
      {"last to first", 2, R"({"anchor_index":0})", {103, 101, 102}},
      {"middle to the end, truncated", 0, R"({"anchor_index":2.9})", {103, 102, 101}},
      {"index of the count", 1, R"({"anchor_index":3})", {103, 102, 101}},
      {"negative", 2, R"({"anchor_index":-1})", {103, 102, 101}},
      {"already there", 1, R"({"anchor_index":1,"anchor_name":"renamed"})", {103, 102, 101}},
    };
    for (const Row& row : rows)
    {
      SCOPED_TRACE(row.name);
      const HttpReply reply = patch("anchors/" + ids[row.anchor], row.body);
      ASSERT_EQ(reply.status, 200) << reply.body.constData();
      EXPECT_EQ(order(), row.expected);
      // The answer has to give the real position, not the requested one: after asking for 3,
      // anchor 102 is still answered as 1.
      const auto position = std::find(row.expected.begin(), row.expected.end(), anchorIds[row.anchor]);
      EXPECT_EQ(reply.json().object().value(QStringLiteral("anchor_index")).toInt(),
                int(position - row.expected.begin()))
        << reply.body.constData();
    }
    // The rename was sent with an index that changed nothing, and it still applies.
    EXPECT_EQ(native<Fabrel::Anchor>(ids[1])->anchorName().value(), QStringLiteral("renamed"));
  }

  // Pausing a playing video keeps the position it reached; pausing with a
  // position takes that one.
  TEST_P(WidgetUpdateHttpTest, PausingAVideoFreezesItsPosition)
  {
    // Playing since 1000 seconds ago from position 2: about 1002 seconds now.
    const Torvik::TimeStamp started =
      Torvik::TimeStamp(Torvik::TimeStamp::currentTime().value() - (int64_t(1000) << 24));
    auto* video = new Fabrel::VideoAsset();
    video->playbackState() = Fabrel::PlaybackState::Playing;
    // The position belongs to the time in `seekTimestamp`; while playing, the current one is this
    // plus the time since then.
    video->seekPosition() = 2.0f;
    video->seekTimestamp() = started;
    const QByteArray id = addItem(video);

    // Time stamps count in steps of 1/2^24 second, hence the division. `before` and `after`
    // enclose the moment at which the pause was handled, so the test needs no fixed duration.
    const double before = double(Torvik::TimeStamp::currentTime().value() - started.value()) / double(1 << 24);
    const HttpReply paused = patch("videos/" + id, R"({"playback_state":"PAUSED"})");
    const double after = double(Torvik::TimeStamp::currentTime().value() - started.value()) / double(1 << 24);
    ASSERT_EQ(paused.status, 200) << paused.body.constData();
    const QJsonObject json = paused.json().object();
    EXPECT_EQ(json.value(QStringLiteral("playback_state")).toString(), QStringLiteral("PAUSED"));
    const double position = json.value(QStringLiteral("playback_position")).toDouble();
    // The reached position is the time since the start plus the 2 seconds it started from. The
    // slack of 0.01 covers rounding: near 1002 a float moves in steps of about 0.00006.
    EXPECT_GE(position, before + 2 - 0.01) << text(json);
    EXPECT_LE(position, after + 2 + 0.01) << text(json);
    catchUp();
    auto* nativeVideo = native<Fabrel::VideoAsset>(id);
    ASSERT_TRUE(nativeVideo);
    EXPECT_FLOAT_EQ(nativeVideo->seekPosition().value(), float(position));
    EXPECT_EQ(nativeVideo->playbackState().value(), Fabrel::PlaybackState::Paused);
    // Frozen: a later read shows the same position.
    EXPECT_EQ(get(path("videos/" + id), token).json().object().value(QStringLiteral("playback_position")).toDouble(),
              position);

    const HttpReply playing = patch("videos/" + id, R"({"playback_state":"PLAYING"})");
    ASSERT_EQ(playing.status, 200);
    catchUp();
    // Playing goes on from the frozen position: the stored value stays, and does not start again
    // from 0 or 2.
    EXPECT_FLOAT_EQ(nativeVideo->seekPosition().value(), float(position));
    // By now the video has played on from about 1002, so an answer of 5 can come only from the
    // body.
    const HttpReply positioned = patch("videos/" + id, R"({"playback_state":"PAUSED","playback_position":5})");
    ASSERT_EQ(positioned.status, 200);
    EXPECT_EQ(positioned.json().object().value(QStringLiteral("playback_position")).toDouble(), 5.0)
      << positioned.body.constData();
    catchUp();
    EXPECT_FLOAT_EQ(nativeVideo->seekPosition().value(), 5);
  }

  // Runs every test above once per storage mode; a parameterised test that isn't instantiated
  // would not run at all.
  INSTANTIATE_TEST_SUITE_P(Storage, WidgetUpdateHttpTest, CalloryTest::bothStorages(), CalloryTest::storageParamName);
} // namespace WidgetUpdateHttpTestDetail
