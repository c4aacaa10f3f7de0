// CanvasPatchDemoHttpTest.cpp - the demo mode of a canvas over real HTTP on
// 127.0.0.1 against a real engine server in both storage modes: switching
// the mode, and saving and restoring the stored state of a demo canvas while
// the owner's native engine client edits it, also into the copy a restore
// has just replaced.
#include "requests/AssetRequestSupport.hpp"

#include <Fabrel/items/Note.hpp>

#include <Tandel/accounts/AuditLog.hpp>
#include <Tandel/client/replica/NodeTransaction.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>

#include <memory>
#include <string>
#include <vector>

namespace CanvasPatchDemoHttpTestDetail
{
  using CalloryTest::HttpReply;

  class CanvasPatchDemoHttpTest : public CalloryAssetTest::AssetRequestFixture
  {
  protected:
    static std::string outcome(const HttpReply& reply)
    {
      if (reply.status == 200)
        return "200";
      return std::to_string(reply.status) + " " + reply.message().toStdString();
    }

    /// Commits `note` under the root of `document`; the commit's answer.
    static Async::Future<Async::Unit> commitUnderRoot(Tandel::DocumentConnection& document, Fabrel::Note& note)
    {
      Tandel::NodeTransaction transaction(document);
      transaction.addNode(note, document.documentRoot());
      return transaction.commit();
    }

    /// A note under the canvas's root, added through the owner's native
    /// client; its id once the commit is done.
    QByteArray addNote(const QByteArray& canvasId, const QString& text)
    {
      const auto document = openCanvas(canvasId);
      if (!document)
        return {};
      auto* note = new Fabrel::Note();
      note->text() = text;
      note->initName();
      const QByteArray id = note->name();
      Async::Future<Async::Unit> committed = commitUnderRoot(*document, *note);
      EXPECT_TRUE(settle(committed));
      EXPECT_EQ(TestSupport::failureText(committed), "ok");
      return id;
    }

    /// Whether the server's copy of the canvas holds a node named `name`
    /// anywhere below its root.
    bool serverHolds(const QByteArray& canvasId, const QByteArray& name)
    {
      const auto document = server->tandel().documents()->findDocumentById(canvasId);
      if (!document || !document->rootNode())
        return false;
      std::vector<const Tandel::ServerNode*> stack{document->rootNode().get()};
      while (!stack.empty())
      {
        const Tandel::ServerNode* node = stack.back();
        stack.pop_back();
        if (node->name() == name)
          return true;
        for (const auto& child : node->childNodes())
          stack.push_back(child.second.get());
      }
      return false;
    }

    /// The audit log's events about the canvas, oldest first, as "action details".
    QStringList audit(const QByteArray& canvasId)
    {
      Tandel::AuditLog::Query query;
      query.targetType = Tandel::AuditEntryTarget::Type::Canvas;
      query.targetId = QString::fromUtf8(canvasId);
      auto rows = server->tandel().auditLog().select(query, {});
      EXPECT_TRUE(pump([&] { return rows.isReady(); }));
      QStringList events;
      if (!rows.isReady() || !rows.hasValue())
      {
        ADD_FAILURE() << "audit log not read";
        return events;
      }
      for (const Tandel::AuditLogEvent& event : rows.value().events)
        events.prepend(event.action + QLatin1Char(' ') + event.details);
      return events;
    }

    Tandel::DocumentState serverState(const QByteArray& canvasId)
    {
      const auto document = server->tandel().documents()->findDocumentById(canvasId);
      return document ? document->documentState() : Tandel::DocumentStateInvalidated;
    }
  };

  // "demo" turns autosave off and answers the canvas in demo mode; a save
  // stores the state, edits after it are undone by a restore, and "normal"
  // turns autosave on again, after which save and restore are refused.
  TEST_P(CanvasPatchDemoHttpTest, DemoSaveAndRestore)
  {
    const QByteArray path = "/api/v1/canvases/" + canvasA;
    ASSERT_TRUE(pump([&] { return get(path, token).status == 200; }));
    const qsizetype events = audit(canvasA).size();
    const HttpReply demo = send("PATCH", path, token, R"({"mode":"demo"})");
    ASSERT_EQ(outcome(demo), "200") << demo.body.constData();
    EXPECT_EQ(demo.json().object().value(QStringLiteral("mode")).toString(), QStringLiteral("demo"));
    EXPECT_EQ(demo.json().object().value(QStringLiteral("id")).toString().toUtf8(), canvasA);
    EXPECT_EQ(serverState(canvasA), Tandel::DocumentStateDisabledAutosave);
    // Already demo: no change, the same canvas JSON.
    ASSERT_TRUE(pump([&] { return get(path, token).json().object().value(QStringLiteral("mode")) == "demo"; }));
    const HttpReply again = send("PATCH", path, token, R"({"mode":"demo"})");
    EXPECT_EQ(outcome(again), "200");
    EXPECT_EQ(again.body, get(path, token).body);

    const QByteArray kept = addNote(canvasA, QStringLiteral("kept"));
    ASSERT_FALSE(kept.isEmpty());
    const HttpReply saved = send("POST", path + "/save", token, {});
    ASSERT_EQ(outcome(saved), "200") << saved.body.constData();
    EXPECT_FALSE(saved.json().object().contains(QStringLiteral("id"))) << saved.body.constData();

    const QByteArray dropped = addNote(canvasA, QStringLiteral("dropped"));
    ASSERT_FALSE(dropped.isEmpty());
    ASSERT_TRUE(serverHolds(canvasA, dropped));
    const HttpReply restored = send("POST", path + "/restore", token, {});
    ASSERT_EQ(outcome(restored), "200") << restored.body.constData();
    EXPECT_FALSE(restored.json().object().contains(QStringLiteral("id"))) << restored.body.constData();
    // The database store reloads the tree on its own thread after the answer.
    EXPECT_TRUE(pump([&] { return !serverHolds(canvasA, dropped); }, std::chrono::seconds(20)));
    EXPECT_TRUE(serverHolds(canvasA, kept));
    EXPECT_EQ(serverState(canvasA), Tandel::DocumentStateDisabledAutosave);

    const HttpReply normal = send("PATCH", path, token, R"({"mode":"normal"})");
    ASSERT_EQ(outcome(normal), "200") << normal.body.constData();
    EXPECT_EQ(normal.json().object().value(QStringLiteral("mode")).toString(), QStringLiteral("normal"));
    EXPECT_EQ(serverState(canvasA), Tandel::DocumentStateActiveAutosave);
    ASSERT_TRUE(pump([&] { return get(path, token).json().object().value(QStringLiteral("mode")) == "normal"; }));
    EXPECT_EQ(outcome(send("POST", path + "/save", token, {})), "400 Only allowed for demo mode canvas");
    EXPECT_EQ(outcome(send("POST", path + "/restore", token, {})), "400 Only allowed for demo mode canvas");
    EXPECT_TRUE(serverHolds(canvasA, kept));
    // One event per mode change; saving and restoring write none.
    EXPECT_EQ(audit(canvasA).mid(events), (QStringList{R"(Update resource {"changed":{"demo-state":true}})",
                                                       R"(Update resource {"changed":{"demo-state":false}})"}));
  }

  // The answer to a restore comes once the REST side's replica holds the
  // restored content: a read at once after it no longer finds a note added
  // after the save, and still finds the one saved. Several rounds, since the
  // store reloads on a thread of its own.
  TEST_P(CanvasPatchDemoHttpTest, ReadAtOnceAfterRestoreSeesTheRestoredContent)
  {
    const QByteArray path = "/api/v1/canvases/" + canvasA;
    ASSERT_TRUE(pump([&] { return get(path, token).status == 200; }));
    ASSERT_EQ(outcome(send("PATCH", path, token, R"({"mode":"demo"})")), "200");
    const QByteArray kept = addNote(canvasA, QStringLiteral("kept"));
    ASSERT_FALSE(kept.isEmpty());
    ASSERT_EQ(outcome(send("POST", path + "/save", token, {})), "200");
    for (int round = 0; round < 3; ++round)
    {
      SCOPED_TRACE(round);
      const QByteArray dropped = addNote(canvasA, QStringLiteral("dropped %1").arg(round));
      ASSERT_FALSE(dropped.isEmpty());
      // The REST side's replica of the canvas holds the note before the
      // restore.
      ASSERT_TRUE(pump([&] { return get(path + "/notes/" + dropped, token).status == 200; }));
      const HttpReply restored = send("POST", path + "/restore", token, {});
      ASSERT_EQ(outcome(restored), "200") << restored.body.constData();
      const HttpReply gone = get(path + "/notes/" + dropped, token);
      EXPECT_EQ(gone.status, 404) << gone.body.constData();
      const HttpReply still = get(path + "/notes/" + kept, token);
      EXPECT_EQ(outcome(still), "200") << still.body.constData();
      EXPECT_EQ(still.json().object().value(QStringLiteral("text")).toString(), QStringLiteral("kept"))
        << still.body.constData();
      // The next note is added once the native client's own replica holds
      // the restored tree too; one added to the old tree would be lost.
      const auto native = openCanvas(canvasA);
      ASSERT_TRUE(native);
      ASSERT_TRUE(pump([&] { return native->findFirstElementByName(dropped) == nullptr; }));
    }
  }

  // A note the owner's native client commits into its copy right after the
  // restore's answer, before the restored tree has reached that copy, names
  // the tree the restore replaced: the commit fails with the reload's text
  // instead of being answered as applied and lost, the native copy, the
  // REST side and the server then hold the restored state, and the next
  // note is applied.
  TEST_P(CanvasPatchDemoHttpTest, NativeCommitToTheCopyARestoreReplacedFails)
  {
    const QByteArray path = "/api/v1/canvases/" + canvasA;
    ASSERT_TRUE(pump([&] { return get(path, token).status == 200; }));
    ASSERT_EQ(outcome(send("PATCH", path, token, R"({"mode":"demo"})")), "200");
    const QByteArray kept = addNote(canvasA, QStringLiteral("kept"));
    ASSERT_FALSE(kept.isEmpty());
    ASSERT_EQ(outcome(send("POST", path + "/save", token, {})), "200");
    const QByteArray dropped = addNote(canvasA, QStringLiteral("dropped"));
    ASSERT_FALSE(dropped.isEmpty());
    ASSERT_TRUE(pump([&] { return get(path + "/notes/" + dropped, token).status == 200; }));

    ASSERT_EQ(outcome(send("POST", path + "/restore", token, {})), "200");
    ASSERT_FALSE(serverHolds(canvasA, dropped));
    const auto native = openCanvas(canvasA);
    ASSERT_TRUE(native);
    // The native client reads its messages only while the test pumps it.
    ASSERT_NE(native->findFirstElementByName(dropped), nullptr);
    // Refused, so the note stays the test's.
    auto note = std::make_unique<Fabrel::Note>();
    note->text() = QStringLiteral("late");
    note->initName();
    const QByteArray late = note->name();
    Async::Future<Async::Unit> committed = commitUnderRoot(*native, *note);
    ASSERT_TRUE(settle(committed));
    const std::string failure = TestSupport::failureText(committed);
    if (failure == "ok")
      (void)note.release(); // applied after all: the replica owns it
    const std::string reloaded = "The document was reloaded from its store; the change was not applied (Parent node ";
    EXPECT_EQ(failure.substr(0, reloaded.size()), reloaded) << failure;

    // Once the restored tree has reached the native copy, the refused note
    // is not in it either.
    EXPECT_TRUE(pump([&] { return native->findFirstElementByName(dropped) == nullptr; }));
    EXPECT_EQ(native->findFirstElementByName(late), nullptr);
    EXPECT_NE(native->findFirstElementByName(kept), nullptr);
    EXPECT_FALSE(serverHolds(canvasA, late));
    EXPECT_TRUE(serverHolds(canvasA, kept));
    EXPECT_EQ(get(path + "/notes/" + late, token).status, 404);
    EXPECT_EQ(get(path + "/notes/" + dropped, token).status, 404);

    const QByteArray after = addNote(canvasA, QStringLiteral("after"));
    ASSERT_FALSE(after.isEmpty());
    EXPECT_TRUE(serverHolds(canvasA, after));
    EXPECT_TRUE(pump([&] { return get(path + "/notes/" + after, token).status == 200; }));
  }

  INSTANTIATE_TEST_SUITE_P(Storage, CanvasPatchDemoHttpTest, CalloryTest::bothStorages(),
                           CalloryTest::storageParamName);
} // namespace CanvasPatchDemoHttpTestDetail
