// TwoUserTestSupport.hpp - a started engine server (in either storage mode)
// with its folder tree and two users, Ann and Ben, each with a home folder,
// whose clients sign in by access tokens of their own over loopback sockets
// and subscribe to documents on the document stream; their node-sync
// messages arrive as the readable lines of DocConnTestSupport.
#pragma once

#include "support/ServerTestSupport.hpp"

#include <Tandel/accounts/User.hpp>
#include <Tandel/messages/EngineMessagesDocument.hpp>

#include <gtest/gtest.h>

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <cstdint>
#include <memory>

namespace RawEngine
{
  class Client;
}

namespace Tandel
{
  class PermissionManager;
  class ServerNode;
  class ServerDocument;
  class ServerDocumentConnection;
  class ServerIndex;
  class UserManager;
}

namespace TandelTest
{
  /// A canvas document of its own on `fixture`'s server, registered and
  /// stored (not yet in the folder tree).
  std::shared_ptr<Tandel::ServerDocument> addCanvasDocument(ServerFixture& fixture, const QString& name);
  /// A new canvas document and its entry under `folder`, owned by `ownerId`
  /// (made without a permission check); null (and a test failure) when refused.
  std::shared_ptr<Tandel::ServerNode> addCanvasEntry(ServerFixture& fixture, const QString& name, int32_t ownerId,
                                                     const std::shared_ptr<Tandel::ServerNode>& folder);
  /// A new user named `fullName` (its address made of the name), read back
  /// with its groups as a signed-in user's connection has it.
  Tandel::User addUser(ServerFixture& fixture, const QString& fullName);

  /// One signed-in user's engine client: the node-sync lines it received and
  /// the subscribe answers on the document stream.
  struct LoopbackPeer
  {
    LoopbackPeer();
    ~LoopbackPeer();
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    std::unique_ptr<RawEngine::Client> engine;
    QStringList lines;
    QList<Tandel::MessageDocumentSubscribeResponse> subscribeAnswers;
    uint32_t connectionId = 0;
    int32_t userId = 0;

    [[nodiscard]] bool hasLine(const QString& part) const { return !lines.filter(part).isEmpty(); }
    [[nodiscard]] int count(const QString& part) const { return int(lines.filter(part).size()); }
  };

  /// The fixture: the server's document types are the test's own (the
  /// "server-test" type and the files `addTypeFile` writes) and the
  /// installation's ("wideshare:server"). SetUp starts the server, waits for
  /// the folder tree and makes the two users; TearDown closes the clients.
  class TwoUserServerTest : public ::testing::TestWithParam<ServerStorage>
  {
  protected:
    TwoUserServerTest();
    ~TwoUserServerTest() override;

    void SetUp() override;
    void TearDown() override;

    /// Writes a document type file into the test's types folder; called
    /// before SetUp (from a constructor).
    void addTypeFile(const QString& fileName, const QByteArray& sql);

    [[nodiscard]] Tandel::ServerIndex& index() const;
    [[nodiscard]] Tandel::UserManager& users() const;
    [[nodiscard]] Tandel::PermissionManager& permissions() const;

    /// The value of a future settled by the event loop; a failure of the
    /// test and a default value when it failed.
    template <typename T>
    T await(Async::Future<T> future)
    {
      EXPECT_TRUE(f.settle(future));
      if (!future.hasValue())
      {
        ADD_FAILURE() << future.result().exception().what();
        return T();
      }
      return std::move(future).value();
    }

    static Tandel::UserFields fields(const QString& fullName, const QString& email);

    /// A canvas document of its own, registered and stored (not yet in the
    /// folder tree).
    std::shared_ptr<Tandel::ServerDocument> addCanvas(const QString& name);

    /// Signs the user in over a loopback socket with an access token of its own.
    void signIn(LoopbackPeer& peer, const Tandel::User& user);
    /// Subscribes and waits for the answer; for a subscribed one also for
    /// the whole document.
    Tandel::MessageDocumentSubscribeResponse subscribe(LoopbackPeer& peer, const QByteArray& documentId, uint32_t wire);
    /// Subscribes; fails the test unless subscribed.
    void open(LoopbackPeer& peer, const QByteArray& documentId, uint32_t wire);
    /// A document end on an open document's wire id and the server's answer
    /// to it: whatever the server sent this client before has arrived.
    void roundTrip(LoopbackPeer& peer, uint32_t wire);

    /// The server's document connection of the peer's client on the wire id.
    std::shared_ptr<Tandel::ServerDocumentConnection> documentConnection(const LoopbackPeer& peer, uint32_t wire) const;

    ServerFixture f;
    Tandel::User ann;
    Tandel::User ben;
    LoopbackPeer annPeer;
    LoopbackPeer benPeer;

  private:
    QString m_types;
  };
} // namespace TandelTest
