// TableSyncSupport.hpp - what the tests of structured items against a real
// engine server share: a server in file-storage mode (the installation's
// document types), one user with an access token, in-process clients whose
// server ends the server takes like TCP connections, each with a connection
// manager of its own, and waiting by pumping Qt events and the managers.
#pragma once

#include "support/ServerTestSupport.hpp"

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/accounts/User.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/client/connection/ClientToServerConnection.hpp>
#include <Tandel/client/connection/ConnectionManager.hpp>
#include <Tandel/client/connection/DocumentInfo.hpp>
#include <Tandel/client/replica/DocumentConnection.hpp>
#include <Tandel/elements/ElementFactory.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <Async/Future.hpp>
#include <Brisko/TransportManagerThreadToThread.hpp>
#include <TestSupport/FailureText.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace FabrelSync
{
  using TestSupport::failureText;

  inline constexpr const char* SyncDocumentType = "fabrel-sync";
  inline constexpr const char* SyncRootType = "fabrel_sync_root";

  /// The root class of the test documents.
  class TestCanvas : public Tandel::Element
  {};

  class Fixture : public ::testing::Test
  {
  protected:
    Fixture() : f(TandelTest::ServerStorage::Files)
    {
      // The installation's document types come from the source tree.
      if (!qEnvironmentVariableIsSet("ZORV_WIDESHARE_ROOT"))
        qputenv("ZORV_WIDESHARE_ROOT", TANDEL_SOURCE_DIR "/data");
      f.settings.setDocumentTypeDirectory(writeSyncDocumentType(f.dir.filePath(QStringLiteral("types"))) +
                                          QStringLiteral(";wideshare:server"));
    }

    /// The document type "fabrel-sync": the node types of the installation's
    /// canvas type (included from a copy) under a root of its own, since
    /// canvases themselves are made only through the server index.
    static QString writeSyncDocumentType(const QString& folder)
    {
      QDir().mkpath(folder + QStringLiteral("/parts"));
      QFile::copy(QStringLiteral(TANDEL_SOURCE_DIR "/data/TessaryAssets/server/zorv-tessary.sql"),
                  folder + QStringLiteral("/parts/zorv-tessary.sql"));
      QFile file(folder + QStringLiteral("/fabrel-sync.sql"));
      if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write("#include parts/zorv-tessary.sql\n"
                   "CREATE TABLE fabrel_sync_roots (\n"
                   ") INHERITS (nodes);\n");
      return folder;
    }

    void SetUp() override
    {
      ASSERT_TRUE(f.start());
      auto ready = f.server->serverIndex()->whenReady();
      ASSERT_TRUE(f.settle(ready));
      ASSERT_TRUE(ready.hasValue());
      token = tokenFor(QStringLiteral("ann@example.com"));
    }

    void TearDown() override
    {
      for (auto& connection : opened)
        connection->close();
      opened.clear();
      f.processEvents();
    }

    /// A connection manager of its own, knowing `factories` by document type.
    std::shared_ptr<Tandel::ConnectionManager>
    addManager(const std::vector<std::pair<QByteArray, std::shared_ptr<Tandel::ElementFactory>>>& factories)
    {
      auto manager =
        std::make_shared<Tandel::ConnectionManager>(nullptr, QMap<QByteArray, unsigned int>{{"tessary_data_model", 1}});
      for (const auto& [type, factory] : factories)
        manager->setElementFactory(type, factory);
      // A client reads its messages only while `pump` updates it, so that a
      // test can leave one client behind the others.
      manager->setUpdatesOnDemand(false);
      managers.push_back(manager);
      return manager;
    }

    /// Qt events, then every manager's `update` (or only those of `only`),
    /// until `done` or the time-out.
    bool pump(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(30),
              const std::vector<std::shared_ptr<Tandel::ConnectionManager>>& only = {})
    {
      QElapsedTimer timer;
      timer.start();
      for (;;)
      {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        for (auto& manager : only.empty() ? managers : only)
          manager->update();
        if (done())
          return true;
        if (timer.elapsed() > timeout.count())
          return done();
        QThread::usleep(200);
      }
    }

    template <typename T>
    bool wait(const Async::Future<T>& future)
    {
      return pump([&] { return future.isReady(); });
    }

    template <typename T>
    T await(Async::Future<T> future)
    {
      EXPECT_TRUE(f.settle(future));
      if (!future.hasValue())
      {
        ADD_FAILURE() << failureText(future);
        return T();
      }
      return std::move(future).value();
    }

    QString tokenFor(const QString& email, int32_t* userId = nullptr)
    {
      Tandel::UserFields fields;
      fields.fullName = QStringLiteral("Sync User");
      fields.email = email;
      const Tandel::User user = await(f.server->userManager()->createUser(fields));
      if (userId)
        *userId = user.id;
      auto listed = f.server->userManager()->listUsers();
      EXPECT_TRUE(f.settle(listed));
      f.processEvents();
      const Tandel::PlainUserToken made = await(
        f.server->authHandler()->createApiToken(QStringLiteral("client"), user, Tandel::ActingUser(user, "127.0.0.1")));
      return made.plainToken;
    }

    /// A client over an in-process pair, connected (or failed the test).
    std::shared_ptr<Tandel::ClientToServerConnection> openInProcess(Tandel::ConnectionManager& manager)
    {
      auto clientEnd = Brisko::TransportManagerThreadToThread::create("fabrel-client");
      auto serverEnd = Brisko::TransportManagerThreadToThread::create("fabrel-server");
      clientEnd->setPeer(serverEnd);
      f.server->connectTransport(serverEnd);
      auto connection = manager.openConnection(clientEnd, true, false, token);
      opened.push_back(connection);
      EXPECT_TRUE(pump([&] { return connection->state() == Tandel::ConnectionStateConnected; }))
        << connection->latestErrorString().toStdString();
      return connection;
    }

    std::shared_ptr<Tandel::DocumentConnection> createDocument(Tandel::ClientToServerConnection& connection,
                                                               const QString& name, const QByteArray& type)
    {
      auto made = connection.createNewDocument(name, QString(), type, nullptr);
      EXPECT_TRUE(wait(made));
      if (!made.hasValue())
      {
        ADD_FAILURE() << failureText(made);
        return nullptr;
      }
      auto flushed = connection.flush();
      EXPECT_TRUE(wait(flushed));
      EXPECT_EQ(failureText(flushed), "ok");
      return made.value();
    }

    /// Subscribes to the listed document and waits until it is complete.
    std::shared_ptr<Tandel::DocumentConnection> subscribe(Tandel::ClientToServerConnection& connection,
                                                          const std::shared_ptr<Tandel::DocumentInfo>& info)
    {
      if (!info)
      {
        ADD_FAILURE() << "document not listed";
        return nullptr;
      }
      auto subscribed = connection.subscribeDocument(info, QString(), Tandel::DocumentPasswordMain, true);
      EXPECT_TRUE(wait(subscribed));
      if (!subscribed.hasValue())
      {
        ADD_FAILURE() << failureText(subscribed);
        return nullptr;
      }
      auto document = subscribed.value();
      EXPECT_TRUE(pump([&] { return document->isComplete(); }));
      return document;
    }

    std::shared_ptr<Tandel::Documents> listDocuments(Tandel::ClientToServerConnection& connection)
    {
      auto listed = connection.requestListOfAllDocumentsFromServer();
      EXPECT_TRUE(wait(listed));
      return connection.documents();
    }

    bool flushAll(const std::vector<Tandel::ClientToServerConnection*>& connections)
    {
      for (Tandel::ClientToServerConnection* connection : connections)
      {
        auto flushed = connection->flush();
        if (!wait(flushed) || failureText(flushed) != "ok")
        {
          ADD_FAILURE() << "flush: " << failureText(flushed);
          return false;
        }
      }
      return true;
    }

    TandelTest::ServerFixture f;
    QString token;
    std::vector<std::shared_ptr<Tandel::ConnectionManager>> managers;
    std::vector<std::shared_ptr<Tandel::ClientToServerConnection>> opened;
  };
} // namespace FabrelSync
