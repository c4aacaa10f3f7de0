// Callory/clients/ClientStateModel.hpp - the REST model of one connected
// display client (routes under /api/v1/clients/{id}/): it opens the client's
// client-state documents on the acting user's engine connection, keeps them
// open while they last, answers reads of the client's workspaces and pushes
// every change of a workspace to its subscribers. Main thread only; the
// model takes no lock (only its hold count is atomic).
#pragma once

#include <Callory/core/DocumentModel.hpp>

#include <Geomi/Vector2T.hpp>

#include <memory>
#include <optional>
#include <utility>

class QJsonObject;

namespace Fabrel
{
  class VideoInput;
  class VideoOutputSink2;
  class Workspace;
} // namespace Fabrel

namespace Tandel
{
  class DocumentConnection;
}

namespace Callory
{
  class Callory;
  class ConnectionOwner;

  /// Made only as a shared object (the core's factory does): operations
  /// that wait for the client's documents keep the model alive until they
  /// have answered, also a model that the core hands to one request without
  /// keeping it.
  class ClientStateModel : public DocumentModel, public std::enable_shared_from_this<ClientStateModel>
  {
  public:
    /// The workspace actions of a patch.
    enum class Action
    {
      None = 0,
      SetWorkspace = 1,
      OpenCanvas = 2,
    };

    /// Opens the client's client-state documents that the user's document
    /// list holds; element requests wait until they are open.
    ClientStateModel(Callory& client, std::shared_ptr<ConnectionOwner> owner, const Tandel::User& actingUser,
                     const QString& clientId);
    ~ClientStateModel() override;

    /// The workspace JSON object; nothing for a workspace without a state,
    /// with a negative index, or with a negative location or size component.
    [[nodiscard]] static std::optional<QJsonObject> serializeWorkspace(const Fabrel::Workspace* workspace);
    /// "set_workspace" and "open_canvas" of the parameter "action"; None for
    /// any other value or none.
    [[nodiscard]] static Action parseAction(const VariantMap& parameters);
    /// The view scale and view location that show the canvas region of the
    /// parameter "view_rectangle" ({"x", "y", "width", "height"}, canvas
    /// units) from the workspace's top-left corner; nothing when the member
    /// is not a whole rectangle of finite numbers, when the workspace has no
    /// valid size or canvas size (both logged), or when the rectangle gives
    /// no finite positive scale.
    [[nodiscard]] static std::optional<std::pair<float, Geomi::Vector2T<float>>>
    getViewRectangle(const Fabrel::Workspace* workspace, const VariantMap& parameters);

    /// The video input JSON object: "name", "source" and "resolution"
    /// ({"width", "height"}).
    [[nodiscard]] static QJsonObject serializeVideoInput(const Fabrel::VideoInput* input);
    /// The video output JSON object: "label" (the output name), "source",
    /// "suspended" and "index".
    [[nodiscard]] static QJsonObject serializeVideoOutput(const Fabrel::VideoOutputSink2* output);

    // DocumentModel
    void setActingUser(const Tandel::User& user) override;
    [[nodiscard]] const Tandel::User& actingUser() const override;
    [[nodiscard]] QString docId() const override;
    [[nodiscard]] QByteArray docType() const override;
    [[nodiscard]] bool hasUploadingAssets() const override;
    /// Ready and no client-state document open any more.
    [[nodiscard]] bool hasBeenArchived() const override;
    [[nodiscard]] bool hasSubscribers() const override;
    [[nodiscard]] bool hasSubscriber(int requestId) const override;
    [[nodiscard]] std::set<int> subscribers() const override;
    void getElementList(const Request& request, const std::type_index& elementType, const VariantMap& query) override;
    void subscribeElementList(const Request& request, const std::type_index& elementType,
                              const VariantMap& query) override;
    void unsubscribe(int requestId) override;
    bool getElement(const Request& request, const std::type_index& elementType, const QString& elementId,
                    const VariantMap& query) override;
    void subscribeElement(const Request& request, const std::type_index& elementType, const QString& elementId,
                          const VariantMap& query) override;
    void getAsset(const Request& request, const std::type_index& elementType, const QString& elementId) override;
    void createElement(const Request& request, const std::type_index& elementType,
                       const VariantMap& parameters) override;
    void setElement(const Request& request, const std::type_index& elementType, const QString& elementId,
                    const VariantMap& parameters) override;
    void deleteElement(const Request& request, const std::type_index& elementType, const QString& elementId,
                       const VariantMap& query) override;

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Callory
