// DurableAnswerHttpTest.cpp - a REST write is answered once its change is on
// disk (file mode, over real HTTP on 127.0.0.1): when the answer of an item's
// creation, change or deletion arrives, the canvas's node file with its
// journal already holds it, long before the store's own autosave; a change
// the store cannot write is answered with an error, never 200.
#include "requests/AssetRequestSupport.hpp"

#include <Tandel/base/Settings.hpp>
#include <Tandel/documents/JSONStorageJournal.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <Torvik/fs/FileReplacePrivate.hpp>

#include <QtCore/QRegularExpression>

#include <cerrno>

namespace DurableAnswerHttpTestDetail
{
  using CalloryTest::HttpReply;

  class DurableAnswerHttpTest : public CalloryAssetTest::AssetRequestFixture
  {
  protected:
    /// How long an answer waits for its store here: long enough for a
    /// loaded machine's saves, short enough for the test of a full disk.
    static constexpr int DurableTimeoutMs = 4000;

    void prepareServer(TandelTest::ServerFixture& fixture) override
    {
      fixture.settings.setFlushDurableTimeoutMs(DurableTimeoutMs);
    }

    void TearDown() override
    {
      Tandel::JSONStorageJournal::setFaultForTests(nullptr);
      Torvik::FileReplace::setFaultForTests(nullptr);
      AssetRequestFixture::TearDown();
    }

    QByteArray path(const QByteArray& rest) const { return "/api/v1/canvases/" + canvasA + "/" + rest; }

    QString folder() const
    {
      return server->tandel().settings().jsonStorageRootDir() + QLatin1Char('/') + QString::fromUtf8(canvasA);
    }

    /// What a new process would load for canvas A now: its node file with
    /// the journal replayed, read from disk.
    QByteArray storedNodes() const
    {
      QString error;
      const QByteArray text = Tandel::JSONStorageJournal::replayedNodesText(folder(), &error);
      EXPECT_FALSE(text.isEmpty()) << error.toStdString();
      return text;
    }

    /// Whether some stored attribute value holds `marker` (values are stored
    /// as base64 of their serialised bytes, texts in UTF-8 or UTF-16).
    bool storedValueContains(const QString& marker) const
    {
      static const QRegularExpression value(QStringLiteral("\"value\":\"([A-Za-z0-9+/=]*)\""));
      const QByteArray utf8 = marker.toUtf8();
      QByteArray utf16Be;
      QByteArray utf16Le;
      for (const QChar c : marker)
      {
        utf16Be += char(c.unicode() >> 8);
        utf16Be += char(c.unicode() & 0xff);
        utf16Le += char(c.unicode() & 0xff);
        utf16Le += char(c.unicode() >> 8);
      }
      auto it = value.globalMatch(QString::fromUtf8(storedNodes()));
      while (it.hasNext())
      {
        const QByteArray bytes = QByteArray::fromBase64(it.next().captured(1).toLatin1());
        if (bytes.contains(utf8) || bytes.contains(utf16Le) || bytes.contains(utf16Be))
          return true;
      }
      return false;
    }
  };

  // Each answer finds its change in the files already: the created note, the
  // changed text, the deleted note gone.
  TEST_P(DurableAnswerHttpTest, AnsweredWritesAreOnDisk)
  {
    const HttpReply created = send("POST", path("notes"), token, R"({"text":"made-on-disk-7431"})");
    ASSERT_EQ(created.status, 200) << created.body.toStdString();
    const QByteArray id = created.json().object().value(QStringLiteral("id")).toString().toUtf8();
    ASSERT_FALSE(id.isEmpty());
    EXPECT_TRUE(storedNodes().contains("\"" + id + "\""));
    EXPECT_TRUE(storedValueContains(QStringLiteral("made-on-disk-7431")));

    const HttpReply changed = send("PATCH", path("notes/" + id), token, R"({"text":"changed-on-disk-9046"})");
    ASSERT_EQ(changed.status, 200) << changed.body.toStdString();
    EXPECT_TRUE(storedValueContains(QStringLiteral("changed-on-disk-9046")));

    const HttpReply deleted = send("DELETE", path("notes/" + id), token, {});
    ASSERT_EQ(deleted.status, 200) << deleted.body.toStdString();
    EXPECT_FALSE(storedNodes().contains("\"" + id + "\""));
  }

  // While every write of the canvas's files fails (a full disk), a change is
  // answered with status 500 and the reason once the durable wait gives up
  // ("connection/flush-durable-timeout-ms"); once the disk takes writes
  // again, the store catches up and the next change is answered 200, stored.
  TEST_P(DurableAnswerHttpTest, ChangeTheStoreCannotWriteIsAnsweredWithAnError)
  {
    const HttpReply created = send("POST", path("notes"), token, R"({"text":"before"})");
    ASSERT_EQ(created.status, 200) << created.body.toStdString();
    const QByteArray id = created.json().object().value(QStringLiteral("id")).toString().toUtf8();

    ASSERT_EQ(server->tandel().settings().flushDurableTimeoutMs(), DurableTimeoutMs);
    const QString canvasFolder = folder();
    Tandel::JSONStorageJournal::setFaultForTests(
      [canvasFolder](const QString& target) { return target.startsWith(canvasFolder) ? ENOSPC : 0; });
    Torvik::FileReplace::setFaultForTests([canvasFolder](Torvik::FileReplace::Step, const QString& target) {
      return target.startsWith(canvasFolder) ? ENOSPC : 0;
    });

    const HttpReply refused = send("PATCH", path("notes/" + id), token, R"({"text":"never-stored-5512"})");
    EXPECT_EQ(refused.status, 500) << refused.body.toStdString();
    EXPECT_TRUE(refused.message().startsWith(QStringLiteral("The change could not be stored")))
      << refused.body.toStdString();
    EXPECT_FALSE(storedValueContains(QStringLiteral("never-stored-5512")));

    // The engine took the change; the store writes it once it can.
    Tandel::JSONStorageJournal::setFaultForTests(nullptr);
    Torvik::FileReplace::setFaultForTests(nullptr);
    EXPECT_TRUE(waitUntil([&] { return storedValueContains(QStringLiteral("never-stored-5512")); }));
    const HttpReply stored = send("PATCH", path("notes/" + id), token, R"({"text":"stored-later-3318"})");
    EXPECT_EQ(stored.status, 200) << stored.body.toStdString();
    EXPECT_TRUE(storedValueContains(QStringLiteral("stored-later-3318")));
  }

  INSTANTIATE_TEST_SUITE_P(Storage, DurableAnswerHttpTest, ::testing::Values(TandelTest::ServerStorage::Files),
                           CalloryTest::storageParamName);
} // namespace DurableAnswerHttpTestDetail
