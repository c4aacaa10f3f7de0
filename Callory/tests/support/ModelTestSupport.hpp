// ModelTestSupport.hpp - what the tests of the model registries share: the
// REST object on a real engine server (either storage mode) made with the
// recording models, owners of real in-process connections, a settable clock
// for the registries and sweeps, and subscribing a request to a model.
#pragma once

#include "support/ConnectionTestSupport.hpp"
#include "support/RecordingModels.hpp"

#include <Tandel/client/connection/DocumentInfo.hpp>
#include <Tandel/client/replica/DocumentConnection.hpp>

#include <chrono>
#include <typeinfo>

namespace CalloryModelTest
{
  using namespace CalloryConnTest;

  class ModelTest : public CalloryServerTest
  {
  protected:
    void SetUp() override
    {
      CalloryServerTest::SetUp();
      if (HasFatalFailure())
        return;
      remake(recording.factories());
    }

    /// The REST object again, with `factories`.
    void remake(Callory::ModelFactories factories)
    {
      callory.reset();
      callory.emplace(server(), QString(), std::move(factories));
      d().answers.receiveData = &CalloryConnTest::recordData;
      d().answers.receiveStatus = &CalloryConnTest::recordStatus;
      d().steadyNow = [this] { return now; };
    }

    /// The REST object again, with the server's real models and the
    /// answers recorded.
    void remakeWithRealModels()
    {
      callory.reset();
      callory.emplace(server(), QString());
      d().answers.receiveData = &CalloryConnTest::recordData;
      d().answers.receiveStatus = &CalloryConnTest::recordStatus;
    }

    std::shared_ptr<Callory::ConnectionOwner> ownerFor(const Tandel::PlainUserToken& token, const QByteArray& address)
    {
      auto future = d().connections.connectionFor(token, address);
      EXPECT_TRUE(settle(future));
      EXPECT_EQ(outcomeOf(future), "ok");
      return future.hasValue() ? std::move(future).value() : nullptr;
    }

    /// A model of a document kind, settled; null (and a failure) when refused.
    std::shared_ptr<Callory::DocumentModel> document(const std::shared_ptr<Callory::ConnectionOwner>& owner,
                                                     const Tandel::User& user, const QString& id, GoDocumentType type)
    {
      auto future = Callory::CalloryTestAccess::subscribeDocument(*callory, owner, user, id, type);
      EXPECT_TRUE(settle(future));
      EXPECT_EQ(outcomeOf(future), "ok");
      return future.hasValue() ? std::move(future).value() : nullptr;
    }

    std::shared_ptr<Callory::DocumentListModel> list(const std::shared_ptr<Callory::ConnectionOwner>& owner,
                                                     const Tandel::User& user, GoDocumentType type)
    {
      auto future = Callory::CalloryTestAccess::subscribeDocumentList(*callory, owner, user, type);
      EXPECT_TRUE(settle(future));
      EXPECT_EQ(outcomeOf(future), "ok");
      return future.hasValue() ? std::move(future).value() : nullptr;
    }

    /// The failure text ("code message") of a subscription that must fail.
    std::string documentFailure(const std::shared_ptr<Callory::ConnectionOwner>& owner, const Tandel::User& user,
                                const QString& id, GoDocumentType type)
    {
      auto future = Callory::CalloryTestAccess::subscribeDocument(*callory, owner, user, id, type);
      EXPECT_TRUE(settle(future));
      return outcomeOf(future);
    }

    /// Request `requestId` subscribes to the model (as a request operation does).
    static void subscribe(const std::shared_ptr<Callory::DocumentModel>& model, int requestId)
    {
      // A model the test failed to get fails the test here instead of
      // crashing it.
      if (!model)
      {
        ADD_FAILURE() << "no model to subscribe request " << requestId << " to";
        return;
      }
      Callory::Request request;
      request.requestId = requestId;
      model->subscribeElementList(request, typeid(int), {});
    }
    static void subscribe(const std::shared_ptr<Callory::DocumentListModel>& model, int requestId)
    {
      if (!model)
      {
        ADD_FAILURE() << "no list model to subscribe request " << requestId << " to";
        return;
      }
      Callory::Request request;
      request.requestId = requestId;
      model->subscribeDocumentList(request, {});
    }

    /// The id of the folder-tree document the owner's connection lists.
    static QByteArray serverIndexId(const Callory::ConnectionOwner& owner)
    {
      const auto documents = owner.connection()->documents();
      const auto found =
        documents ? documents->documentsByType("server-index") : decltype(documents->documentsByType(""))();
      return found.isEmpty() ? QByteArray() : found.first()->documentId();
    }

    /// Runs the jobs posted to the main thread (an unsubscribe's work).
    void drainMainThread()
    {
      bool ran = false;
      callory->mainThreadExecutor()->add([&] { ran = true; });
      EXPECT_TRUE(pump([&] { return ran; }));
    }

    Callory::RecordingFactories recording;
    Callory::SteadyTime now = std::chrono::steady_clock::now();
  };
} // namespace CalloryModelTest
