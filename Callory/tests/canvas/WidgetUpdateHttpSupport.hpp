// WidgetUpdateHttpSupport.hpp - what the tests of item and background
// changes over HTTP share: the owner's engine client making items in canvas A
// (and waiting until the REST core's copy knows them), PATCH requests, the
// native client catching up, permissions, and calls made on the owner's
// canvas model directly (for kinds the front end routes for reads only),
// whose answers are recorded while every other answer goes to the front end.
#pragma once

#include "requests/AssetRequestSupport.hpp"

#include <Callory/canvas/ItemJson.hpp>
#include <Callory/core/ElementTags.hpp>

#include <Attrix/AttributeTuple.hpp>
#include <Fabrel/items/Note.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/foldertree/PermissionManager.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>

#include <functional>
#include <map>
#include <string>
#include <typeindex>

namespace WidgetUpdateHttpSupport
{
  using CalloryTest::HttpReply;

  /// Request ids of the calls a test makes on the model directly; the answers
  /// to them are recorded here, every other answer goes to the front end.
  inline constexpr int32_t FirstDirectRequest = 1 << 30;
  inline std::map<int32_t, HttpReply>& directAnswers()
  {
    static std::map<int32_t, HttpReply> answers;
    return answers;
  }
  inline void receiveData(int32_t requestId, const char* data)
  {
    if (requestId < FirstDirectRequest)
    {
      HttpFrontendReceiveData(requestId, data);
      return;
    }
    HttpReply& reply = directAnswers()[requestId];
    reply.status = 200;
    reply.body = QByteArray(data ? data : "");
  }
  inline void receiveStatus(int32_t requestId, int32_t code, const char* message)
  {
    if (requestId < FirstDirectRequest)
    {
      HttpFrontendReceiveStatus(requestId, code, message);
      return;
    }
    // The statuses the front end answers for the codes.
    static const std::map<int32_t, int> statuses = {{0, 200}, {1, 500}, {2, 501}, {3, 404},
                                                    {4, 400}, {5, 409}, {6, 403}, {7, 401}};
    HttpReply& reply = directAnswers()[requestId];
    reply.status = statuses.contains(code) ? statuses.at(code) : 0;
    reply.body = QJsonDocument(QJsonObject{{QStringLiteral("msg"), QString::fromUtf8(message ? message : "")}})
                   .toJson(QJsonDocument::Compact);
  }

  /// The JSON text of `json`, for readable failures.
  inline std::string text(const QJsonObject& json)
  {
    return QJsonDocument(json).toJson(QJsonDocument::Compact).toStdString();
  }

  class WidgetChangeHttpTest : public CalloryAssetTest::AssetRequestFixture
  {
  public:
    // Public, so that the rows of the tables below can make their items.
    /// Adds `item` under `parent` (the canvas root when null) of canvas A
    /// through the native client, runs `extra` in the same transaction, and
    /// waits until the REST core's copy knows the item; its id.
    QByteArray addItem(Fabrel::CanvasItem* item, Tandel::Element* parent = nullptr,
                       const std::function<void(Tandel::NodeTransaction&)>& extra = {})
    {
      const auto document = openCanvas(canvasA);
      if (!document)
        return {};
      if (item->name().isEmpty())
        item->initName();
      const QByteArray id = item->name();
      Async::Future<Async::Unit> committed = Async::makeFuture();
      {
        Tandel::NodeTransaction transaction(*document);
        transaction.addNode(*item, parent ? *parent : document->documentRoot());
        if (extra)
          extra(transaction);
        committed = transaction.commit();
      }
      EXPECT_TRUE(settle(committed));
      EXPECT_EQ(TestSupport::failureText(committed), "ok");
      const bool known = pump([&] { return get(path("widgets/" + id), token).status == 200; });
      EXPECT_TRUE(known) << "the REST core never saw " << id.constData();
      return id;
    }

    Fabrel::Note* newNote(const QString& text, float depth = 1)
    {
      auto* note = new Fabrel::Note();
      note->text() = text;
      note->depth() = depth;
      return note;
    }

    /// The native client's element `id` of canvas A, or null.
    template <typename T = Fabrel::CanvasItem>
    T* native(const QByteArray& id)
    {
      const auto document = openCanvas(canvasA);
      return document ? dynamic_cast<T*>(document->findFirstElementByName(id)) : nullptr;
    }

    /// Lets the native client catch up with everything the server sent.
    void catchUp()
    {
      ASSERT_TRUE(openCanvas(canvasA));
      auto flushed = connection->flush();
      ASSERT_TRUE(settle(flushed));
      ASSERT_EQ(TestSupport::failureText(flushed), "ok");
    }

    QByteArray path(const QByteArray& rest) const { return "/api/v1/canvases/" + canvasA + "/" + rest; }

    HttpReply patch(const QByteArray& rest, const QByteArray& body, const QByteArray& callerToken = {})
    {
      return send("PATCH", path(rest), callerToken.isEmpty() ? token : callerToken, body);
    }

    /// The owner's canvas model of canvas A (the REST core opened it on the
    /// first request); null when there is none.
    std::shared_ptr<Callory::WidgetTreeModel> ownerModel()
    {
      for (const auto& entry : Callory::CalloryTestAccess::d(*callory).widgetTreeModels)
        if (auto model = std::dynamic_pointer_cast<Callory::WidgetTreeModel>(entry.model))
          if (model->docId() == QString::fromUtf8(canvasA) && !model->document()->isViewOnly())
            return model;
      return nullptr;
    }

    /// A PATCH of item `id` through the generic widgets kind, which the front
    /// end routes for reads only: made on the owner's model, with the
    /// answer as the front end would send it.
    HttpReply patchAnyWidget(const QByteArray& id, const QByteArray& body)
    {
      return onModel(body, [&](Callory::WidgetTreeModel& model, const Callory::Request& request,
                               const Callory::Callory::VariantMap& parameters) {
        model.setElement(request, typeid(Fabrel::AnyWidget), QString::fromUtf8(id), parameters);
      });
    }

    /// Runs `call` on the owner's model with a request id of its own and
    /// the parameters of `body`; its answer.
    HttpReply onModel(const QByteArray& body,
                      const std::function<void(Callory::WidgetTreeModel&, const Callory::Request&,
                                               const Callory::Callory::VariantMap&)>& call)
    {
      Callory::Callory::VariantMap parameters;
      EXPECT_TRUE(Callory::Callory::jsonToVariantMap(QString::fromUtf8(body), parameters));
      const auto model = ownerModel();
      if (!model)
      {
        ADD_FAILURE() << "no canvas model";
        return {};
      }
      Callory::Request request;
      request.requestId = m_nextDirect++;
      call(*model, request, parameters);
      EXPECT_TRUE(pump([&] { return directAnswers().contains(request.requestId); }));
      return directAnswers()[request.requestId];
    }

    /// A PATCH of `route`/`id`: through HTTP, or on the model for the generic
    /// widgets kind.
    HttpReply patchItem(const QByteArray& route, const QByteArray& id, const QByteArray& body)
    {
      return route == "widgets" ? patchAnyWidget(id, body) : patch(route + "/" + id, body);
    }

    void SetUp() override
    {
      AssetRequestFixture::SetUp();
      if (HasFatalFailure())
        return;
      directAnswers().clear();
      Callory::CalloryTestAccess::d(*callory).answers = {&receiveData, &receiveStatus};
    }

    /// Gives `user` the level `permission` on canvas A.
    void permit(const Tandel::User& user, Tandel::Permission permission)
    {
      auto entry = server->tandel().serverIndex()->findNodeForCanvas(canvasA);
      ASSERT_TRUE(entry);
      EXPECT_TRUE(server->tandel().permissionManager()->setUserPermissionOverride(user.id, entry, permission));
      auto written = server->tandel().permissionManager()->whenWritten();
      EXPECT_TRUE(settle(written));
    }

    int32_t m_nextDirect = FirstDirectRequest;
  };
} // namespace WidgetUpdateHttpSupport
