// CanvasPatchDemoHttpTest.cpp - the demo mode of a canvas over real HTTP on
// 127.0.0.1 against a real engine server in both storage modes: switching
// the mode, and saving and restoring the stored state of a demo canvas while
// the owner's native engine client edits it.
#include "requests/AssetRequestSupport.hpp"

#include <Fabrel/items/Note.hpp>

#include <Tandel/client/replica/NodeTransaction.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>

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
      Async::Future<Async::Unit> committed = Async::makeFuture();
      {
        Tandel::NodeTransaction transaction(*document);
        transaction.addNode(*note, document->documentRoot());
        committed = transaction.commit();
      }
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
  }

  INSTANTIATE_TEST_SUITE_P(Storage, CanvasPatchDemoHttpTest, CalloryTest::bothStorages(),
                           CalloryTest::storageParamName);
} // namespace CanvasPatchDemoHttpTestDetail
