// EntryPointsTest.cpp - the conversions of the front end's C records and
// texts (queries, bodies, ids), the tables about document kinds, the static
// records, and what an entry point answers when the operation it calls throws.
#include "support/CalloryTestAccess.hpp"
#include "support/ServerTestSupport.hpp"

#include <Callory/base/RestapiError.hpp>
#include <Callory/core/EntryPoints.hpp>
#include <Callory/core/ModelFactories.hpp>

#include <TestSupport/LogCapture.hpp>

#include <Async/ScopeGuard.hpp>
#include <Torvik/log/TraceFilter.hpp>
#include <Torvik/log/TraceMessage.hpp>

#include <QtCore/QVariantList>

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace EntryPointsTestNames
{
  using Rest = ::Callory::Callory;
  using VariantMap = Rest::VariantMap;

  // One row of the query table. The map starts empty in the test, so `expected` is its whole
  // content after the call and an extra key fails the row too.
  struct QueryCase
  {
    const char* text;
    bool accepted;
    /// The keys and values in `out` afterwards (also after a refusal).
    VariantMap expected;
  };

  class QueryToVariantMap : public ::testing::TestWithParam<QueryCase>
  {};

  TEST_P(QueryToVariantMap, SplitsAsTheFrontEndSends)
  {
    const QueryCase& c = GetParam();
    VariantMap out;
    // The return value and the map are checked apart, because a refusal can come halfway:
    // "k=v&a=1=2&z=9" has already stored k when the second part is refused, and z is never
    // reached.
    EXPECT_EQ(Rest::queryToVariantMap(QString::fromUtf8(c.text), out), c.accepted);
    EXPECT_EQ(out, c.expected);
  }

  // The rows show that empty pieces around "=" do not count. "a==b" leaves a and b, a key and its
  // value; "=b" leaves the single piece b, which becomes a key with an empty value. "===" leaves
  // no piece and "a=1=2" leaves three, and both are refused. Empty parts between "&" are skipped,
  // and a repeated key keeps its last value.
  INSTANTIATE_TEST_SUITE_P(
    Cases, QueryToVariantMap,
    ::testing::Values(QueryCase{"", true, {}},
                      QueryCase{"subscribe&x=1", true, {{"subscribe", QString("")}, {"x", QString("1")}}},
                      QueryCase{"a=1&&b=2", true, {{"a", QString("1")}, {"b", QString("2")}}},
                      // The keys of the parts before the refused one stay.
                      QueryCase{"k=v&a=1=2&z=9", false, {{"k", QString("v")}}}, QueryCase{"a=1=2", false, {}},
                      QueryCase{"===", false, {}}, QueryCase{"=b", true, {{"b", QString("")}}},
                      QueryCase{"a==b", true, {{"a", QString("b")}}},
                      // No percent-decoding and no "+" to space.
                      QueryCase{"%41=1", true, {{"%41", QString("1")}}},
                      QueryCase{"q=a+b%20c", true, {{"q", QString("a+b%20c")}}},
                      QueryCase{"&action=info", true, {{"action", QString("info")}}},
                      QueryCase{"a=1&a=2", true, {{"a", QString("2")}}}));

  TEST(QueryToVariantMapTest, AnEmptyQueryLeavesTheMapAlone)
  {
    // The entry put in beforehand tells merging from replacing: a query adds to the map it is
    // given, so a null text must return true and leave this entry in place.
    VariantMap out{{QStringLiteral("kept"), 1}};
    EXPECT_TRUE(Rest::queryToVariantMap(QString(), out));
    EXPECT_EQ(out, (VariantMap{{QStringLiteral("kept"), 1}}));
  }

  TEST(QueryToVariantMapTest, AQueryKeyReplacesABodyMember)
  {
    VariantMap out;
    // The body has to be converted first. An object replaces the whole map while a query merges
    // into it, so in the reverse order the query's keys would be lost.
    ASSERT_TRUE(Rest::jsonToVariantMap(QStringLiteral(R"({"name":"body","x":1})"), out));
    ASSERT_TRUE(Rest::queryToVariantMap(QStringLiteral("name=query"), out));
    EXPECT_EQ(out.value(QStringLiteral("name")).toString(), QStringLiteral("query"));
    EXPECT_EQ(out.value(QStringLiteral("x")).toDouble(), 1.0);
  }

  // One row of the body table. `logged` is looked at for a refused text alone, so accepted rows
  // leave it empty.
  struct BodyCase
  {
    const char* text;
    bool accepted;
    /// A part of the ERROR line logged for a refused text.
    const char* logged;
  };

  class JsonToVariantMap : public ::testing::TestWithParam<BodyCase>
  {};

  TEST_P(JsonToVariantMap, AcceptsObjectsOnly)
  {
    const BodyCase& c = GetParam();
    TestSupport::LogCapture log;
    // This entry is the marker for a refusal: the map must equal its copy afterwards, which also
    // rules out a half-converted body. What becomes of the entry after an accepted text is not
    // checked here.
    VariantMap out{{QStringLiteral("before"), true}};
    const VariantMap before = out;
    EXPECT_EQ(Rest::jsonToVariantMap(QString::fromUtf8(c.text), out), c.accepted);
    if (!c.accepted)
    {
      EXPECT_EQ(out, before) << "a refused text changes nothing";
      EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, QString::fromUtf8(c.logged)))
        << log.texts().join('\n').toStdString();
    }
    else
    {
      // An accepted text must be silent at ERROR, the empty one included, since a request without
      // a body is no mistake.
      EXPECT_TRUE(log.texts(Torvik::Trace::ERROR).isEmpty());
    }
  }

  // The rows cover three grounds for refusal, each with its own log text: valid JSON whose top
  // level is not an object, text that does not parse, and repeated keys. The size in the log is
  // that of the received text: {"a": has 5 characters. In the last row the repeat sits in the
  // inner object, so the scan has to look at each nesting level.
  INSTANTIATE_TEST_SUITE_P(
    Cases, JsonToVariantMap,
    ::testing::Values(BodyCase{"", true, ""}, BodyCase{"{}", true, ""}, BodyCase{R"({"a":{"b":[1,"x"]}})", true, ""},
                      BodyCase{"[]", false, "jsonToVariantMap received JSON is not an object"},
                      BodyCase{"1", false, "jsonToVariantMap received JSON is not an object"},
                      BodyCase{"\"text\"", false, "jsonToVariantMap received JSON is not an object"},
                      BodyCase{"{\"a\":", false, "jsonToVariantMap received buffer (size of 5) with invalid JSON"},
                      // Qt's parser takes repeated keys (keeping memory for
                      // each); the scan before it refuses them.
                      BodyCase{R"({"a":[1],"a":[2]})", false, "a key repeats in one object"},
                      BodyCase{R"({"a":1,"b":{"c":1,"c":2}})", false, "a key repeats in one object"}));

  // Qt's parser compares keys only up to a zero byte, so two keys that differ
  // after one are one key there (and the first one's array is lost): such a
  // body is refused before Qt sees it. An escaped zero is a character of the
  // key to both, and passes.
  TEST(JsonToVariantMapTest, RefusesAKeyWithAZeroByte)
  {
    TestSupport::LogCapture log;
    VariantMap out{{QStringLiteral("before"), true}};
    // The length 19 is given because the text holds real zero bytes: without it fromUtf8 would
    // stop at the first one, after three characters, and the case would test nothing but broken
    // JSON.
    EXPECT_FALSE(Rest::jsonToVariantMap(QString::fromUtf8("{\"a\0b\":[1],\"a\0c\":1}", 19), out));
    EXPECT_EQ(out.size(), 1) << "a refused text changes nothing";
    EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, QStringLiteral("a key holds a zero byte")))
      << log.texts().join('\n').toStdString();
    ASSERT_TRUE(Rest::jsonToVariantMap(QStringLiteral(R"({"a\u0000b":[1],"a\u0000c":1})"), out));
    // Two entries prove two things: the keys that differ after the zero stayed apart, and "before"
    // is gone, since an accepted object replaces the map.
    EXPECT_EQ(out.size(), 2);
  }

  TEST(JsonToVariantMapTest, EmptyAndEmptyObjectGiveNoParameters)
  {
    VariantMap out;
    // A null text counts as a request without parameters and not as broken JSON.
    EXPECT_TRUE(Rest::jsonToVariantMap(QString(), out));
    EXPECT_TRUE(out.isEmpty());
    VariantMap kept{{QStringLiteral("x"), 1}};
    EXPECT_TRUE(Rest::jsonToVariantMap(QStringLiteral("{}"), kept));
    EXPECT_TRUE(kept.isEmpty()) << "an object replaces the map";
  }

  TEST(JsonToVariantMapTest, ConvertsMembers)
  {
    VariantMap out;
    // The members cover a number, a non-ASCII text, a nested object and a mixed list; the nested
    // ones must arrive as a variant map and a variant list, because the checks below read them
    // with toMap and toList.
    ASSERT_TRUE(Rest::jsonToVariantMap(QStringLiteral(R"({"n":5,"s":"ü","o":{"k":true},"l":[1,"two"]})"), out));
    // Integral numbers may come as integers: the value is what counts.
    EXPECT_EQ(out.value(QStringLiteral("n")).toDouble(), 5.0);
    EXPECT_EQ(out.value(QStringLiteral("s")).toString(), QString::fromUtf8("ü"));
    EXPECT_EQ(out.value(QStringLiteral("o")).toMap().value(QStringLiteral("k")).toBool(), true);
    const QVariantList list = out.value(QStringLiteral("l")).toList();
    // This has to stop the test on failure, as the next lines index both elements.
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0].toDouble(), 1.0);
    EXPECT_EQ(list[1].toString(), QStringLiteral("two"));
  }

  // Builds a body of exactly `depth` levels: nested(3) is {"a":[[]]}, one object and two arrays.
  // The depth must be at least 2, since nested(1) would leave the member without a value and fail
  // as invalid JSON instead of by its depth.
  QString nested(int depth)
  {
    // One object level around depth - 1 array levels.
    return QStringLiteral("{\"a\":") + QString(depth - 1, QLatin1Char('[')) + QString(depth - 1, QLatin1Char(']')) +
           QStringLiteral("}");
  }

  TEST(JsonToVariantMapTest, NestingIsBoundedBeforeTheParser)
  {
    TestSupport::LogCapture log;
    VariantMap out;
    // The limit counts the object as a level: 64 is one object around 63 arrays and passes, while
    // one array more is refused.
    EXPECT_TRUE(Rest::jsonToVariantMap(nested(64), out));
    EXPECT_FALSE(Rest::jsonToVariantMap(nested(65), out));
    EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, QStringLiteral("nested deeper than 64 levels")));
    // Far deeper than Qt's own limit: refused without recursing.
    EXPECT_FALSE(Rest::jsonToVariantMap(nested(200000), out));
  }

  TEST(ConversionTest, NullPointersGiveEmptyValues)
  {
    // A null record gives a default request with id 0, the id that the guard tests below treat as
    // having no request to answer.
    const Callory::Request none = Rest::toRequest(nullptr);
    EXPECT_EQ(none.requestId, 0);
    EXPECT_TRUE(none.remoteAddr.isEmpty());
    EXPECT_TRUE(none.authToken.isEmpty());

    // Here the record exists and just its texts are null, so the number must still be copied while
    // both texts become empty.
    const GoRequest guest{7, nullptr, nullptr};
    const Callory::Request request = Rest::toRequest(&guest);
    EXPECT_EQ(request.requestId, 7);
    EXPECT_TRUE(request.remoteAddr.isEmpty());
    EXPECT_TRUE(request.authToken.isEmpty());

    // Without a record the kind falls back to the canvas; with a record, as below, its kind is
    // kept even when its id is null.
    const Callory::DocumentLocator noDoc = Rest::toDocumentLocator(nullptr);
    EXPECT_TRUE(noDoc.docId.isEmpty());
    EXPECT_EQ(noDoc.docType, GCI_CANVAS);
    const GoDocumentLocator nullId{nullptr, GCI_CLIENT};
    const Callory::DocumentLocator doc = Rest::toDocumentLocator(&nullId);
    EXPECT_TRUE(doc.docId.isEmpty());
    EXPECT_EQ(doc.docType, GCI_CLIENT);

    const Callory::ElementLocator noElement = Rest::toElementLocator(nullptr);
    EXPECT_TRUE(noElement.docId.isEmpty());
    EXPECT_TRUE(noElement.elementId.isEmpty());
    EXPECT_EQ(noElement.elementType, GCI_ANY_WIDGET);
    // The inner braces are the document's locator inside the C record. The converted locator is
    // flat, so the docId and docType checked below come from that inner record.
    const GoElementLocator nullIds{{nullptr, GCI_SERVER_INDEX}, nullptr, GCI_NOTE_WIDGET};
    const Callory::ElementLocator element = Rest::toElementLocator(&nullIds);
    EXPECT_TRUE(element.docId.isEmpty());
    EXPECT_EQ(element.docType, GCI_SERVER_INDEX);
    EXPECT_TRUE(element.elementId.isEmpty());
    EXPECT_EQ(element.elementType, GCI_NOTE_WIDGET);
  }

  TEST(ConversionTest, TextsAreCopiedAsUtf8)
  {
    // The last four bytes are the UTF-8 form of one character outside the 16-bit range, which a
    // QString holds as two units. The check of toUtf8 below shows that it survives the way there
    // and back.
    const char* docId = "Zeichenfläche-画布-\xF0\x9F\x8E\xA8";
    const char* elementId = "\xC3\xA9l\xC3\xA9ment";
    const GoElementLocator locator{{docId, GCI_CANVAS}, elementId, GCI_IMAGE_WIDGET};
    const Callory::ElementLocator element = Rest::toElementLocator(&locator);
    EXPECT_EQ(element.docId, QString::fromUtf8("Zeichenfläche-画布-🎨"));
    EXPECT_EQ(element.docId.toUtf8(), QByteArray(docId));
    EXPECT_EQ(element.elementId, QString::fromUtf8("élément"));
    EXPECT_EQ(element.elementType, GCI_IMAGE_WIDGET);

    // Address and token stay byte arrays and are compared byte for byte, unlike the document and
    // element ids, which are decoded into QString.
    const GoRequest request{12, "::1", "t\xC3\xB6ken"};
    const Callory::Request copy = Rest::toRequest(&request);
    EXPECT_EQ(copy.remoteAddr, QByteArray("::1"));
    EXPECT_EQ(copy.authToken, QByteArray("t\xC3\xB6ken"));

    // Invalid UTF-8 is decoded with replacement characters, never refused.
    const GoDocumentLocator broken{"a\xFF"
                                   "b",
                                   GCI_CANVAS};
    // The byte FF becomes U+FFFD, written here as EF BF BD, and the b after it is kept. Both
    // literals are split before the b because a hex escape would otherwise take it as another
    // digit.
    EXPECT_EQ(Rest::toDocumentLocator(&broken).docId, QString::fromUtf8("a\xEF\xBF\xBD"
                                                                        "b"));
  }

  // One document kind with the answers of the four lookups that take it.
  struct KindCase
  {
    GoDocumentType type;
    const char* fabrelType;
    const char* displayName;
    bool admin;
    bool connection;
  };

  class DocumentKinds : public ::testing::TestWithParam<KindCase>
  {};

  TEST_P(DocumentKinds, Tables)
  {
    const KindCase& c = GetParam();
    EXPECT_EQ(Rest::goDocTypeToFabrel(c.type), QByteArray(c.fabrelType));
    EXPECT_EQ(Rest::goDoctypeDisplayName(c.type), QString::fromUtf8(c.displayName));
    EXPECT_EQ(Rest::requiresAdmin(c.type), c.admin);
    EXPECT_EQ(Rest::requiresConnection(c.type), c.connection);
  }

  // A permissions kind shares the type text of its document but has a display name of its own, and
  // GCI_USER has a display name although its type text is "unknown", so the two tables must be
  // kept separately. The plain numbers 10 and -1 test values without a name of their own: they
  // answer "unknown" and need a connection but no admin, so such a value must not be taken for a
  // kind that works without one.
  INSTANTIATE_TEST_SUITE_P(
    Cases, DocumentKinds,
    ::testing::Values(
      KindCase{GCI_CANVAS, "zorv-tessary", "Canvas", false, true},
      KindCase{GCI_CANVAS_PERMISSIONS, "zorv-tessary", "Canvas permissions", false, true},
      KindCase{GCI_CLIENT, "client-state", "Client", false, true},
      KindCase{GCI_QUILLON, "unknown", "Unknown", false, true},
      KindCase{GCI_PERSONAL_FOLDER, "unknown", "Unknown", false, true},
      KindCase{GCI_SERVER_INDEX, "server-index", "ServerIndex", false, true},
      KindCase{GCI_SERVER_INDEX_PERMISSIONS, "server-index", "ServerIndex permissions", false, true},
      KindCase{GCI_USER, "unknown", "User", false, false}, KindCase{GCI_GROUP, "unknown", "Unknown", false, false},
      KindCase{GCI_SERVER_CONFIG, "unknown", "Unknown", false, false}, KindCase{10, "unknown", "Unknown", false, true},
      KindCase{GCI_API_TOKENS, "unknown", "Unknown", false, false},
      KindCase{GCI_AUDIT_LOG, "unknown", "Unknown", true, false}, KindCase{-1, "unknown", "Unknown", false, true}));

  TEST(StaticRecordsTest, TablesAreFilledInSlotOrder)
  {
    using E = Callory::CalloryEntryPoints;
    // Each slot is compared with its function's address because the record is filled by position:
    // two slots of the same signature could be exchanged and still compile, and the front end
    // would then call the wrong operation.
    const GoCalloryIntf& t = E::callbacks();
    EXPECT_EQ(t.unsubscribe, &E::unsubscribeThunk);
    EXPECT_EQ(t.get_server_info, &E::getServerInfoThunk);
    EXPECT_EQ(t.get_document, &E::getDocumentThunk);
    EXPECT_EQ(t.get_document_list, &E::getDocumentListThunk);
    EXPECT_EQ(t.set_document, &E::setDocumentThunk);
    EXPECT_EQ(t.create_document, &E::createDocumentThunk);
    EXPECT_EQ(t.delete_document, &E::deleteDocumentThunk);
    EXPECT_EQ(t.get_element, &E::getElementThunk);
    EXPECT_EQ(t.get_element_list, &E::getElementListThunk);
    EXPECT_EQ(t.get_asset, &E::getAssetThunk);
    EXPECT_EQ(t.set_element, &E::setElementThunk);
    EXPECT_EQ(t.create_element, &E::createElementThunk);
    EXPECT_EQ(t.delete_element, &E::deleteElementThunk);
    EXPECT_EQ(t.login, &E::loginThunk);
    EXPECT_EQ(t.saml_login, &E::samlLoginThunk);
    EXPECT_EQ(t.logout, &E::logoutThunk);
    EXPECT_EQ(t.get_mipmap_info, &E::getMipmapInfoThunk);
    EXPECT_EQ(t.get_mipmap_level, &E::getMipmapLevelThunk);
    EXPECT_EQ(t.get_asset_by_hash, &E::getAssetByHashThunk);
    // The risk is higher here, as the four functions each take one text: an exchanged pair would
    // show up merely as lines logged at the wrong severity.
    const GoClientLoggerIntf& l = E::logger();
    EXPECT_EQ(l.log_debug, &E::logDebug);
    EXPECT_EQ(l.log_info, &E::logInfo);
    EXPECT_EQ(l.log_error, &E::logError);
    EXPECT_EQ(l.log_warning, &E::logWarning);
  }

  TEST(StaticRecordsTest, LogFunctionsPassTheTextUnchanged)
  {
    TestSupport::LogCapture log;
    using E = Callory::CalloryEntryPoints;
    // The percent signs matter: used as a format string, this text would read arguments that were
    // never passed.
    E::logDebug("d %s %d 100%");
    E::logInfo("i");
    E::logWarning("w");
    E::logError("e");
    // A null text must not crash; it gives an empty line, which is the last entry expected below.
    E::logInfo(nullptr);
    const auto messages = log.messages();
    std::vector<std::pair<int, QString>> seen;
    for (const auto& m : messages)
      if (m.module == QByteArrayLiteral("RestapiFrontend"))
        seen.emplace_back(int(m.severity), m.text);
    const std::vector<std::pair<int, QString>> expected{{Torvik::Trace::DEBUG, QStringLiteral("d %s %d 100%")},
                                                        {Torvik::Trace::INFO, QStringLiteral("i")},
                                                        {Torvik::Trace::WARNING, QStringLiteral("w")},
                                                        {Torvik::Trace::ERROR, QStringLiteral("e")},
                                                        {Torvik::Trace::INFO, QString()}};
    EXPECT_EQ(seen, expected);
  }

  /// Drops DEBUG messages without reading them, ahead of every other filter.
  class DropDebugUnread : public Torvik::Trace::Filter
  {
  public:
    DropDebugUnread() : Torvik::Trace::Filter(-2000.0f) {}
    // Returning true consumes the message, so filters after this one do not see it.
    bool trace(Torvik::Trace::Message& message) override { return message.severity == Torvik::Trace::DEBUG; }
    // Says before the text is built what trace() will do with it. The two must agree for each
    // severity, because the level check relies on this answer alone and the front end may then
    // leave out a line.
    BeforeText beforeText(Torvik::Trace::Severity severity, const char*) const override
    {
      return severity == Torvik::Trace::DEBUG ? BeforeText::ConsumesUnread : BeforeText::PassesUnread;
    }
  };

  // The front end's level check answers as the filters would treat the
  // line: kept while a filter reads it, dropped once one ahead of them
  // consumes it unread; levels outside debug..error are kept.
  TEST(StaticRecordsTest, TheLevelCheckAnswersAsTheFiltersTreatTheLine)
  {
    using E = Callory::CalloryEntryPoints;
    // The capture reads the texts it gets, which is why DEBUG counts as logged in the next line,
    // before the dropping filter is added.
    TestSupport::LogCapture log;
    EXPECT_EQ(E::isFrontendLevelLogged(0), 1);
    const auto dropper = std::make_shared<DropDebugUnread>();
    Torvik::Trace::addFilter(dropper);
    // The filter list outlives this test, so a filter left behind would swallow the DEBUG lines of
    // later tests. The guard covers an early exit; on the normal way the filter has already been
    // removed by hand below.
    const Async::ScopeGuard removeDropper([&] { Torvik::Trace::removeFilter(dropper); });
    const Torvik::Trace::TextReadChecks proxy("ReverseProxy");
    struct Row
    {
      int32_t level;
      int32_t expected;
    };
    // The values -1 and 4 lie just outside the two ends of the known levels 0 to 3. Level 0 is the
    // one the dropping filter consumes, so it is the single row expecting 0.
    for (const Row& row : {Row{0, 0}, Row{1, 1}, Row{2, 1}, Row{3, 1}, Row{-1, 1}, Row{4, 1}})
    {
      SCOPED_TRACE(testing::Message() << "level " << row.level);
      EXPECT_EQ(E::isLogged(row.level, proxy), row.expected);
    }
    EXPECT_EQ(E::isFrontendLevelLogged(0), 0);
    EXPECT_EQ(E::isFrontendLevelLogged(1), 1);
    // The table's own functions still log what they are given.
    E::logDebug("dropped");
    // The level check is advice to the caller and no gate: both functions pass their line on, and
    // it is the filter that drops the first, so "kept" is the one text found at the end.
    E::logInfo("kept");
    // Once the dropping filter is gone the kept answer follows.
    Torvik::Trace::removeFilter(dropper);
    EXPECT_EQ(E::isFrontendLevelLogged(0), 1);
    // The same `proxy` object answered 0 for this level above, so its answer must follow later
    // changes of the filters and not be fixed when it is made.
    EXPECT_EQ(E::isLogged(0, proxy), 1);
    std::vector<QString> seen;
    for (const auto& m : log.messages())
      if (m.module == QByteArrayLiteral("RestapiFrontend"))
        seen.push_back(m.text);
    EXPECT_EQ(seen, std::vector<QString>{QStringLiteral("kept")});
  }

  // ---- An operation that throws on the front end's thread ----

  struct Answer
  {
    // The defaulted comparison below lets whole lists of answers be compared, so an unexpected
    // extra answer fails a test as surely as a wrong one.
    int requestId = 0;
    int code = 0;
    std::string message;
    bool operator==(const Answer&) const = default;
  };

  // The receivers are plain function pointers without a context argument, so what they record has
  // to be global; SetUp clears the answers and the data count before each test.
  std::vector<Answer> g_statuses;
  int g_data = 0;
  std::thread::id g_answeredOn;

  void recordStatus(int32_t requestId, int32_t code, const char* message)
  {
    // A null message is recorded as a visible text, because a std::string must not be built from a
    // null pointer.
    g_statuses.push_back({requestId, code, message ? message : "(null)"});
    g_answeredOn = std::this_thread::get_id();
  }
  void recordData(int32_t, const char*) { ++g_data; }

  // Runs a real object on a files-backed server, with its two answer receivers replaced by the
  // recorders above, so the tests see exactly what the front end would be told.
  class ThrowingOperationTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      g_statuses.clear();
      g_data = 0;
      // The server must run before the object is made on it, and a failed start ends the set-up
      // here.
      ASSERT_TRUE(server.start());
      callory.emplace(server.tandel(), QString(), Callory::ModelFactories{});
      // The receivers are replaced before any operation is called, so no answer can go past the
      // recorders.
      auto& d = Callory::CalloryTestAccess::d(*callory);
      d.answers.receiveData = &recordData;
      d.answers.receiveStatus = &recordStatus;
    }

    /// Calls `work` through the entry points' guard on a thread of its own,
    /// as the front end's tasks do.
    void callOnOtherThread(int32_t requestId, Async::Function<void(Rest&)> work)
    {
      // The lambda may capture by reference, `work` included, because the thread is joined before
      // this method returns. The object must still exist at the call, since its address is taken
      // here.
      std::thread caller(
        [&] { Callory::CalloryEntryPoints::guarded(&*callory, requestId, "testEntry", std::move(work)); });
      // While it waits here the main thread runs no events, so an answer queued by the guard is
      // still pending on return. This is what lets the tests check that nothing was answered yet,
      // or destroy the object first.
      caller.join();
    }

    // Declared before `callory` so that it is destroyed after it: the object refers to the
    // server's engine.
    TandelTest::ServerFixture server{TandelTest::ServerStorage::Files};
    // Optional for two reasons: it can be made only once the server has started, and a test can
    // destroy it while answers are pending.
    std::optional<Rest> callory;
  };

  TEST_F(ThrowingOperationTest, AnEscapingExceptionIsAnsweredOnceOnTheMainThread)
  {
    TestSupport::LogCapture log;
    callOnOtherThread(41, [](Rest&) { throw std::runtime_error("operation broke"); });
    // Nothing is answered on the calling thread: the answer is a main-thread task.
    EXPECT_TRUE(g_statuses.empty());
    // Waiting runs the main thread's events, which is where the queued answer is delivered.
    ASSERT_TRUE(server.waitUntil([] { return !g_statuses.empty(); }));
    // One more round of events gives a second answer the chance to arrive, so the comparison of
    // the whole list below really shows that there was one.
    server.processEvents();
    EXPECT_EQ(g_statuses, (std::vector<Answer>{{41, ERR_CODE_INTERNAL_SERVER_ERROR, "operation broke"}}));
    EXPECT_EQ(g_answeredOn, std::this_thread::get_id());
    EXPECT_EQ(g_data, 0);
    EXPECT_TRUE(log.contains(Torvik::Trace::ERROR,
                             QStringLiteral("CalloryEntryPoints::testEntry # request 41 failed: operation broke")));
  }

  TEST_F(ThrowingOperationTest, TheAnswerKeepsTheCodeOfTheError)
  {
    TestSupport::LogCapture log;
    // The two calls take different ways through the guard: a RestapiError brings its own code and
    // text, while a thrown int is no std::exception and has no text, so it gets the internal error
    // code and a fixed message.
    callOnOtherThread(42, [](Rest&) { throw Callory::RestapiError(QStringLiteral("bad"), ERR_CODE_CONFLICT); });
    callOnOtherThread(43, [](Rest&) { throw 5; });
    ASSERT_TRUE(server.waitUntil([] { return g_statuses.size() >= 2; }));
    server.processEvents();
    // The order is certain although each call has its own thread, since the first thread is joined
    // before the second starts.
    EXPECT_EQ(g_statuses, (std::vector<Answer>{{42, ERR_CODE_CONFLICT, "bad"},
                                               {43, ERR_CODE_INTERNAL_SERVER_ERROR, "Unknown error"}}));
  }

  TEST_F(ThrowingOperationTest, NoAnswerWithoutARequestOrAfterTheObjectIsGone)
  {
    TestSupport::LogCapture log;
    bool ran = false;
    // Work that returns normally gets no answer from the guard, since answering is then the
    // operation's own task; `ran` shows that it was really called.
    callOnOtherThread(44, [&](Rest&) { ran = true; });
    // An unsubscribe has no request to answer.
    callOnOtherThread(0, [](Rest&) { throw std::runtime_error("gone client"); });
    // The object goes before the main thread runs the answer task.
    callOnOtherThread(45, [](Rest&) { throw std::runtime_error("late"); });
    // No events have run since request 45 failed, so its answer is still queued here. The task
    // must notice that the object is gone and neither use it nor call a receiver.
    callory.reset();
    server.processEvents(20);
    EXPECT_TRUE(ran);
    EXPECT_TRUE(g_statuses.empty());
    // Request 0 gets no answer, but its failure is still logged, as the log is then the one place
    // where it shows.
    EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, QStringLiteral("request 0 failed: gone client")));
  }
} // namespace EntryPointsTestNames
