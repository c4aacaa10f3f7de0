// ConnectionTestSupport.hpp - what the tests of the token check and the
// per-caller engine connections share: a started engine server in either
// storage mode (with the installation's document types, so it has its folder
// tree), the REST object over it with its answers recorded, users in any
// state, canvases in the folder tree with a chosen link permission, and
// waiting by pumping the Qt events and the in-process client connections.
#pragma once

#include "support/AuthTestSupport.hpp"
#include "support/CalloryServerFixture.hpp"
#include "support/CalloryTestAccess.hpp"

#include <Callory/base/RestapiError.hpp>
#include <Callory/core/Callory.hpp>
#include <Callory/core/ConnectionOwner.hpp>
#include <Callory/core/ModelFactories.hpp>

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/client/connection/ClientToServerConnection.hpp>
#include <Tandel/client/connection/ConnectionManager.hpp>
#include <Tandel/documents/JSONStorageDocument.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/foldertree/PermissionManager.hpp>
#include <Tandel/foldertree/ResourcePermissions.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>
#include <Tandel/server/ServerToClientConnection.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <Torvik/time/TimeStamp.hpp>

#include <QtCore/QCoreApplication>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace CalloryConnTest
{
  /// One answer the REST object handed to the front end.
  struct Recorded
  {
    int requestId = 0;
    bool isStatus = false;
    int code = 0;
    std::string text;
  };

  inline std::vector<Recorded>& recorded()
  {
    static std::vector<Recorded> s_answers;
    return s_answers;
  }

  inline void recordData(int32_t requestId, const char* data)
  {
    recorded().push_back({requestId, false, 0, data ? std::string(data) : std::string()});
  }

  inline void recordStatus(int32_t requestId, int32_t code, const char* message)
  {
    recorded().push_back({requestId, true, code, message ? std::string(message) : std::string()});
  }

  /// The answers to one request id.
  inline std::vector<Recorded> answersTo(int requestId)
  {
    std::vector<Recorded> result;
    for (const Recorded& answer : recorded())
      if (answer.requestId == requestId)
        result.push_back(answer);
    return result;
  }

  /// The code and text of a failed future, or "ok" / "not settled".
  template <typename T>
  std::string outcomeOf(const Async::Future<T>& future)
  {
    if (!future.isReady())
      return "not settled";
    if (!future.hasException())
      return "ok";
    const Async::ExceptionWrapper& error = future.result().exception();
    if (const auto* rest = error.get_exception<Callory::RestapiError>())
      return std::to_string(int(rest->code())) + " " + rest->what();
    return std::string("other ") + error.what();
  }

  class CalloryServerTest : public TandelTest::AuthTest
  {
  protected:
    void SetUp() override
    {
      TandelTest::AuthTest::SetUp();
      if (HasFatalFailure())
        return;
      recorded().clear();
      auto ready = server().serverIndex()->whenReady();
      ASSERT_TRUE(fixture->server().settle(ready));
      ASSERT_TRUE(ready.hasValue());
      auto loaded = server().permissionManager()->whenLoaded();
      ASSERT_TRUE(fixture->server().settle(loaded));
      callory.emplace(server(), QString(), Callory::ModelFactories{});
      auto& d = Callory::CalloryTestAccess::d(*callory);
      d.answers.receiveData = &CalloryConnTest::recordData;
      d.answers.receiveStatus = &CalloryConnTest::recordStatus;
    }

    void TearDown() override
    {
      callory.reset();
      pump([] { return false; }, std::chrono::milliseconds(50));
      TandelTest::AuthTest::TearDown();
    }

    Tandel::TandelServer& server() { return fixture->server().tandel(); }
    auto& d() { return Callory::CalloryTestAccess::d(*callory); }

    /// Qt events (the server's executor, the in-process transports) and the
    /// client connections, until `done` or the time-out.
    bool pump(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(30))
    {
      // The object's own timer pumps its connections every 10 ms; pumping
      // them on every round as well gets there sooner.
      return fixture->server().waitUntil(
        [&] {
          if (callory)
            d().connections.update();
          return done();
        },
        timeout);
    }

    template <typename T>
    bool settle(const Async::Future<T>& future)
    {
      return pump([&] { return future.isReady(); });
    }

    /// A confirmed, approved user with an id of its own.
    Tandel::User addUser(bool admin = false) { return fixture->addPlainUser(nextId++, admin); }

    /// The user's own API token and its plain text.
    Tandel::PlainUserToken tokenOf(const Tandel::User& user) { return apiToken(user); }

    /// The live engine connections whose peer is the REST core's in-process
    /// transport, with their peer addresses.
    QList<QByteArray> restConnections()
    {
      QList<QByteArray> addresses;
      for (const auto& connection : server().connections())
        addresses << connection->peerAddress();
      return addresses;
    }

    /// A stored canvas in the owner's home folder with the link permission
    /// `link` (any text the tree may hold); its id.
    QByteArray addCanvas(int32_t ownerId, const QString& link)
    {
      const auto [id, entry] =
        CalloryTest::addStoredCanvas(server(), QStringLiteral("Plan %1").arg(++canvasCount), ownerId);
      if (!entry)
        return QByteArray();
      entry->setStringAttributeValue("link-permission", link);
      (void)fixture->server().flushStorage();
      return id;
    }

    /// Blocks, unconfirms or unapproves the stored guest account.
    void changeGuest(const QString& column, bool value)
    {
      fixture->query(QStringLiteral("UPDATE users SET %1 = ? WHERE id = ?").arg(column),
                     {value, Tandel::UserManager::guestUserId()});
      // The user manager caches the records it read.
      auto reloaded = server().userManager()->findUserById(Tandel::UserManager::guestUserId());
      (void)settle(reloaded);
    }

    std::optional<Callory::Callory> callory;
    int32_t nextId = 2000;
    int canvasCount = 0;
  };

  inline std::string storageParam(const testing::TestParamInfo<TandelTest::ServerStorage>& info)
  {
    return TandelTest::storageName(info.param);
  }
} // namespace CalloryConnTest
