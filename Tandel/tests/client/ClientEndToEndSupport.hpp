// ClientEndToEndSupport.hpp - what the tests of whole clients against a real
// engine server share: an element class with simple and vector attributes,
// its factory, a fixture that makes a server (file mode or the test run's
// PostgreSQL), users with access tokens, clients over TCP on 127.0.0.1 or
// over an in-process pair taken by the server, a pump over several
// connection managers, and a text form of a replica's tree to compare
// replicas by.
#pragma once

#include "client/ClientTestSupport.hpp"
#include "support/ServerTestSupport.hpp"

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/accounts/User.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/client/connection/ClientToServerConnection.hpp>
#include <Tandel/client/connection/ConnectionManager.hpp>
#include <Tandel/client/connection/DocumentInfo.hpp>
#include <Tandel/client/replica/DocumentConnection.hpp>
#include <Tandel/client/replica/DocumentConnectionInternal.hpp>
#include <Tandel/client/replica/MonitorNode.hpp>
#include <Tandel/client/replica/ReplicaObjectMap.hpp>
#include <Tandel/elements/Element.hpp>
#include <Tandel/elements/ElementFactory.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>

#include <Async/Future.hpp>
#include <Attrix/AttributeT.hpp>
#include <Attrix/AttributeVectorContainer.hpp>
#include <Brisko/TransportManagerThreadToThread.hpp>
#include <Brisko/TransportReceiver.hpp>
#include <Geomi/Vector2T.hpp>
#include <TestSupport/FailureText.hpp>
#include <Torvik/formats/ColorPMA.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QStringList>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace ClientEndToEnd
{
  using namespace Tandel;

  /// The one node type of the test documents, with a simple attribute of
  /// each common kind and a vector of each element type the client carries.
  class Item : public Element
  {
  public:
    Attrix::AttributeT<QString> title{this, "title"};
    Attrix::AttributeT<int> count{this, "count"};
    Attrix::AttributeVectorContainer<int> ints{this, "ints"};
    Attrix::AttributeVectorContainer<int64_t> stamps{this, "stamps"};
    Attrix::AttributeVectorContainer<float> widths{this, "widths"};
    Attrix::AttributeVectorContainer<Geomi::Vector2T<float>> points{this, "points"};
    Attrix::AttributeVectorContainer<Torvik::ColorPMA> colours{this, "colours"};
  };

  inline constexpr const char* ItemType = "e2e_item";
  inline constexpr const char* DocumentType = "e2e-test";

  /// The definition of the document type "e2e-test": one node type whose
  /// columns match `Item`'s attributes (also the PostgreSQL table).
  inline constexpr const char* ItemTable = "CREATE TABLE IF NOT EXISTS e2e_items (\n"
                                           "  title text,\n"
                                           "  count integer,\n"
                                           "  ints integer[],\n"
                                           "  stamps bigint[],\n"
                                           "  widths real[],\n"
                                           "  points vector2f[],\n"
                                           "  colours color[]\n"
                                           ") INHERITS (nodes);\n";

  /// Writes the "e2e-test" type into `folder` and returns the document
  /// type directory setting with the installation's own types after it.
  inline QString writeDocumentTypes(const QString& folder)
  {
    QDir().mkpath(folder);
    QFile file(QDir(folder).filePath(QStringLiteral("e2e-test.sql")));
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
      file.write(QByteArray(ItemTable).replace("IF NOT EXISTS ", ""));
    return folder + QStringLiteral(";wideshare:server");
  }

  inline std::shared_ptr<ElementFactory> itemFactory()
  {
    auto factory = std::make_shared<ElementFactory>();
    factory->setDocumentRootType<Item>(ItemType);
    return factory;
  }

  using TestSupport::failureText;

  /// Records the bytes that arrive on one stream of a transport end and
  /// hands them on to the receiver that was there.
  class StreamSpy : public Brisko::TransportReceiver
  {
  public:
    StreamSpy(std::shared_ptr<Brisko::TransportManager> transport, int stream)
      : m_transport(std::move(transport)), m_stream(stream), m_next(m_transport->receiver(stream))
    {
      m_transport->setReceiver(stream, this);
    }
    ~StreamSpy() override
    {
      if (m_transport->receiver(m_stream) == this)
        m_transport->setReceiver(m_stream, m_next);
    }
    StreamSpy(const StreamSpy&) = delete;
    StreamSpy& operator=(const StreamSpy&) = delete;

    void receiveData(int stream, const QByteArray& data) override
    {
      bytes += data.size();
      ++deliveries;
      if (m_next)
        m_next->receiveData(stream, data);
    }

    int64_t bytes = 0;
    int deliveries = 0;

  private:
    std::shared_ptr<Brisko::TransportManager> m_transport;
    int m_stream;
    Brisko::TransportReceiver* m_next;
  };

  /// A client's replica as sorted text lines: one per node (its guid, type
  /// and parent's guid) and one per attribute value; guids come from the
  /// replica's object map, so two replicas of one document compare equal.
  inline QStringList describe(DocumentConnection& document)
  {
    QStringList lines;
    ClientDocumentObjectMap& map = document.internal()->objectMap();
    auto guidOf = [&map](const Attrix::Node& node) {
      auto monitor = map.findNodeMonitorById(uint64_t(node.id()));
      return monitor ? QString::fromUtf8(monitor->guid()) : QStringLiteral("<unmonitored>");
    };
    std::function<void(const Element&, const QString&)> walk = [&](const Element& node, const QString& parent) {
      const QString guid = guidOf(node);
      lines << QStringLiteral("node %1 %2 under %3").arg(guid, QString::fromUtf8(node.type()), parent);
      for (const auto& [attributeName, attribute] : node.attributes())
      {
        if (auto* child = dynamic_cast<const Element*>(attribute))
        {
          walk(*child, guid);
          continue;
        }
        // The local node number differs between replicas by design.
        if (dynamic_cast<const Attrix::Node*>(attribute) || attributeName == "id")
          continue;
        lines << QStringLiteral("%1/%2 = %3").arg(guid, QString::fromUtf8(attributeName), attribute->asString());
      }
    };
    walk(document.documentRoot(), QStringLiteral("-"));
    lines.sort();
    return lines;
  }

  /// The element of a replica with this guid; null when it has none.
  template <typename T = Item>
  T* findByGuid(DocumentConnection& document, const QByteArray& guid)
  {
    auto entry = document.internal()->objectMap().findElementByGuidKey(guid);
    return entry && entry->item ? dynamic_cast<T*>(entry->item->node()) : nullptr;
  }

  inline QByteArray guidOf(DocumentConnection& document, const Attrix::Node& node)
  {
    auto monitor = document.internal()->objectMap().findNodeMonitorById(uint64_t(node.id()));
    return monitor ? monitor->guid() : QByteArray();
  }

  class Fixture : public ::testing::TestWithParam<TandelTest::ServerStorage>
  {
  protected:
    Fixture() : f(GetParam())
    {
      f.settings.setDocumentTypeDirectory(writeDocumentTypes(f.dir.filePath(QStringLiteral("e2e-types"))));
    }

    void SetUp() override
    {
      ASSERT_TRUE(f.start());
      auto ready = f.server->serverIndex()->whenReady();
      ASSERT_TRUE(f.settle(ready));
      ASSERT_TRUE(ready.hasValue());
      if (f.database)
      {
        ASSERT_EQ(f.database->exec(QString::fromLatin1(ItemTable)), QString());
      }
    }

    void TearDown() override
    {
      for (auto& connection : opened)
        connection->close();
      opened.clear();
      f.processEvents();
    }

    /// A connection manager of its own (one per simulated client program).
    std::shared_ptr<ConnectionManager> addManager()
    {
      auto manager = std::make_shared<ConnectionManager>(nullptr, QMap<QByteArray, unsigned int>{{"fabrel", 1}});
      manager->setElementFactory(DocumentType, itemFactory());
      // A client reads its messages only while `pump` updates it, so that a
      // test can leave one client behind the others.
      manager->setUpdatesOnDemand(false);
      managers.push_back(manager);
      return manager;
    }

    /// Qt events, then every manager's `update` (or only those of `only`),
    /// until `done` or the time-out.
    bool pump(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(30),
              const std::vector<std::shared_ptr<ConnectionManager>>& only = {})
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
    bool wait(const Async::Future<T>& future, std::chrono::milliseconds timeout = std::chrono::seconds(30))
    {
      return pump([&] { return future.isReady(); }, timeout);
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

    /// A user with an access token of its own.
    QString tokenFor(const QString& email, int32_t* userId = nullptr)
    {
      UserFields fields;
      fields.fullName = QStringLiteral("Client User");
      fields.email = email;
      const User user = await(f.server->userManager()->createUser(fields));
      if (userId)
        *userId = user.id;
      // The home folder follows the account through the database thread.
      auto listed = f.server->userManager()->listUsers();
      EXPECT_TRUE(f.settle(listed));
      f.processEvents();
      const PlainUserToken token =
        await(f.server->authHandler()->createApiToken(QStringLiteral("client"), user, ActingUser(user, "127.0.0.1")));
      return token.plainToken;
    }

    QUrl serverUrl() const
    {
      QUrl url;
      url.setScheme(QStringLiteral("tcp"));
      url.setHost(QStringLiteral("127.0.0.1"));
      url.setPort(f.port());
      return url;
    }

    /// A client over TCP to 127.0.0.1, connected (or failed the test).
    std::shared_ptr<ClientToServerConnection> openTcp(ConnectionManager& manager, const QString& credentials,
                                                      bool autoReconnect = false)
    {
      auto connection = manager.openConnection(serverUrl(), autoReconnect, credentials);
      opened.push_back(connection);
      EXPECT_TRUE(pump([&] { return connection->state() == ConnectionStateConnected; }))
        << connection->latestErrorString().toStdString();
      return connection;
    }

    /// A client over an in-process pair whose server end the server takes
    /// as it takes a TCP connection, connected (or failed the test).
    std::shared_ptr<ClientToServerConnection>
    openInProcess(ConnectionManager& manager, const QString& credentials,
                  std::shared_ptr<Brisko::TransportManager>* serverSide = nullptr)
    {
      auto clientEnd = Brisko::TransportManagerThreadToThread::create("e2e-client");
      auto serverEnd = Brisko::TransportManagerThreadToThread::create("e2e-server");
      clientEnd->setPeer(serverEnd);
      f.server->connectTransport(serverEnd);
      if (serverSide)
        *serverSide = serverEnd;
      auto connection = manager.openConnection(clientEnd, true, false, credentials);
      opened.push_back(connection);
      EXPECT_TRUE(pump([&] { return connection->state() == ConnectionStateConnected; }))
        << connection->latestErrorString().toStdString();
      return connection;
    }

    /// A new document of the test type made by `connection`, its root on
    /// the server after a flush.
    std::shared_ptr<DocumentConnection> createDocument(ClientToServerConnection& connection, const QString& name)
    {
      auto made = connection.createNewDocument(name, QString(), DocumentType, nullptr);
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

    /// Subscribes `connection` to the document and waits until complete.
    std::shared_ptr<DocumentConnection> subscribe(ClientToServerConnection& connection, const QByteArray& documentId)
    {
      auto listed = connection.requestListOfAllDocumentsFromServer();
      EXPECT_TRUE(wait(listed));
      auto info = connection.documents()->findDocumentInfoById(documentId);
      if (!info)
      {
        ADD_FAILURE() << "document " << documentId.toStdString() << " not listed";
        return nullptr;
      }
      auto subscribed = connection.subscribeDocument(info, QString(), DocumentPasswordMain, true);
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

    /// Flushes every connection given, in order.
    bool flushAll(const std::vector<ClientToServerConnection*>& connections)
    {
      for (ClientToServerConnection* connection : connections)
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
    std::vector<std::shared_ptr<ConnectionManager>> managers;
    std::vector<std::shared_ptr<ClientToServerConnection>> opened;
  };

  inline std::string storageTestName(const ::testing::TestParamInfo<TandelTest::ServerStorage>& info)
  {
    return TandelTest::storageName(info.param);
  }
} // namespace ClientEndToEnd
