// RecordingModels.hpp - REST models for the tests of the core: every call is
// recorded with its request id and arguments, subscribe calls keep the
// request id as a subscriber and answer it once with JSON, the other request
// operations answer once too (JSON for reads, the OK status for changes), and
// the state the core asks about (uploads, archived, holds) is settable. The
// factories made by RecordingFactories count the constructions per kind and
// keep every model they made. On request they make recording canvas models
// instead of plain ones for open canvases: canvas models over the real open
// canvas that record the colour-preset and widget-copy operations too.
#pragma once

#include <Callory/base/RestapiError.hpp>
#include <Callory/canvas/WidgetTreeModel.hpp>
#include <Callory/core/DocumentListModel.hpp>
#include <Callory/core/DocumentModel.hpp>
#include <Callory/core/ModelFactories.hpp>

#include <Tandel/accounts/User.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QMap>
#include <QtCore/QString>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <typeindex>
#include <vector>

namespace Tandel
{
  class AuditLog;
  class AuthHandler;
  class DocumentConnection;
  class UserManager;
} // namespace Tandel

namespace Callory
{
  class Callory;
  class ConnectionOwner;

  /// One call of a model operation.
  struct RecordedCall
  {
    /// The operation's name as the model base declares it ("getElement", ...).
    QString operation;
    /// 0 for the operations without a request ("unsubscribe" records its id here).
    int requestId = 0;
    QByteArray remoteAddr;
    QByteArray authToken;
    /// The element class of the element operations.
    std::optional<std::type_index> elementType;
    /// The element id or document id where the operation takes one.
    QString id;
    /// The query or parameter map.
    VariantMap arguments;
  };

  /// What a recording model was made with (the factory slot's arguments).
  struct RecordedConstruction
  {
    /// The factory slot: "widgetTree", "serverIndex", "clientState",
    /// "groupMembers", "apiTokens", "auditLog", "serverConfig", "canvasList",
    /// "clientList", "usersList", "groupsList".
    QString kind;
    std::shared_ptr<ConnectionOwner> owner;
    std::shared_ptr<Tandel::DocumentConnection> document;
    Tandel::AuthHandler* authHandler = nullptr;
    Tandel::UserManager* userManager = nullptr;
    Tandel::AuditLog* auditLog = nullptr;
    /// The folder-tree model a canvas list was made over.
    std::shared_ptr<DocumentModel> serverIndex;
    /// The group id or user id of the group-members and API-token kinds.
    int number = 0;
  };

  /// The recording part both model kinds share.
  class RecordingState
  {
  public:
    RecordingState(Callory& callory, RecordedConstruction construction, const Tandel::User& user);

    Callory& callory;
    RecordedConstruction construction;
    Tandel::User user;
    std::vector<RecordedCall> calls;
    std::set<int> subscriberIds;
    bool uploading = false;
    /// When set, every operation that takes a request throws it instead of
    /// answering (the core's error path answers then).
    std::optional<RestapiError> failure;
    /// How often setActingUser was called.
    int actingUserChanges = 0;

    /// Records, throws `failure` when set, and answers: subscribe operations
    /// keep the id and send JSON, reads send JSON, changes send OK.
    void record(RecordedCall call);
    [[nodiscard]] int countCalls(const QString& operation) const;
    /// The JSON object a read or subscribe answers with: {"kind", "operation",
    /// "id"} (the id of the call).
    [[nodiscard]] static QJsonObject answer(const QString& kind, const QString& operation, const QString& id);
  };

  class RecordingDocumentModel : public DocumentModel, public RecordingState
  {
  public:
    RecordingDocumentModel(Callory& callory, RecordedConstruction construction, const Tandel::User& user, QString docId,
                           QByteArray docType);

    bool archived = false;

    void setActingUser(const Tandel::User& user) override;
    [[nodiscard]] const Tandel::User& actingUser() const override;
    [[nodiscard]] QString docId() const override;
    [[nodiscard]] QByteArray docType() const override;
    [[nodiscard]] bool hasUploadingAssets() const override;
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
    QString m_docId;
    QByteArray m_docType;
  };

  class RecordingListModel : public DocumentListModel, public RecordingState
  {
  public:
    RecordingListModel(Callory& callory, RecordedConstruction construction, const Tandel::User& user);

    void setActingUser(const Tandel::User& user) override;
    [[nodiscard]] const Tandel::User& actingUser() const override;
    [[nodiscard]] bool hasSubscribers() const override;
    [[nodiscard]] bool hasSubscriber(int requestId) const override;
    [[nodiscard]] bool hasUploadingAssets() const override;
    [[nodiscard]] std::set<int> subscribers() const override;
    void getDocumentList(const Request& request, const VariantMap& query) override;
    void subscribeDocumentList(const Request& request, const VariantMap& query) override;
    void unsubscribe(int requestId) override;
    bool getDocument(const Request& request, const QString& documentId, const VariantMap& query) override;
    void subscribeDocument(const Request& request, const QString& documentId, const VariantMap& query) override;
    void createDocument(const Request& request, const VariantMap& parameters) override;
    void setDocument(const Request& request, const QString& documentId, const VariantMap& parameters) override;
    void deleteDocument(const Request& request, const QString& documentId, const VariantMap& query) override;
  };

  /// A canvas model over the real open canvas that records every call: the
  /// element operations answer as the recording document model's do, the
  /// colour-preset operations record their map and yield `presets` (the
  /// road answers them), and a widget copy records the item id and
  /// parameters with its source model and answers JSON {"kind",
  /// "operation", "id"} itself. With `failure` set, each throws it (the
  /// futures fail with it).
  class RecordingCanvasModel : public WidgetTreeModel, public RecordingState
  {
  public:
    RecordingCanvasModel(Callory& callory, RecordedConstruction construction, const Tandel::User& user,
                         std::shared_ptr<Tandel::DocumentConnection> document);

    /// What the three colour-preset operations yield.
    QJsonObject presets;
    /// The source model of each widget copy, in order.
    std::vector<WidgetTreeModel*> cloneSources;

    void setActingUser(const Tandel::User& user) override;
    [[nodiscard]] const Tandel::User& actingUser() const override;
    [[nodiscard]] bool hasUploadingAssets() const override;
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
    [[nodiscard]] QJsonValue colorPresets() override;
    Async::Future<QJsonValue> setColorPresets(const VariantMap& map) override;
    Async::Future<QJsonValue> resetColorPresetsToServerDefaults() override;
    void cloneWidgetFromSource(const Request& request, WidgetTreeModel* source, const QString& itemId,
                               const VariantMap& parameters) override;

  private:
    /// Records a call that does not answer; throws `failure` when set.
    void recordQuiet(RecordedCall call);
  };

  /// Factories that make recording models. Shared by copies of the
  /// ModelFactories it hands out, so a test keeps it and reads it after the
  /// core made its models.
  class RecordingFactories
  {
  public:
    RecordingFactories();

    /// Every slot filled, each making a recording model. The widget-tree and
    /// server-index slots take the document's id and type from its info.
    [[nodiscard]] ModelFactories factories() const;

    /// Constructions per kind so far.
    [[nodiscard]] int constructed(const QString& kind) const;
    /// Every model made of a kind, in the order made (held weakly: a model
    /// the core released is gone).
    [[nodiscard]] std::vector<std::shared_ptr<RecordingDocumentModel>> documentModels(const QString& kind) const;
    [[nodiscard]] std::vector<std::shared_ptr<RecordingListModel>> listModels(const QString& kind) const;
    /// From now on the "widgetTree" slot makes RecordingCanvasModel objects
    /// (counted under "widgetTree", listed by canvasModels()) instead of
    /// plain recording models.
    void setCanvasModels(bool canvasModels);
    /// Every recording canvas model made, in the order made (held weakly).
    [[nodiscard]] std::vector<std::shared_ptr<RecordingCanvasModel>> canvasModels() const;
    /// Makes every construction of `kind` throw RestapiError code 1
    /// "Recording model %1 refused" (the kind) until cleared.
    void setFailing(const QString& kind, bool failing);
    /// The clients the hasLiveClientState slot reports live (none at first).
    void setLiveClient(const QString& clientId, bool live);

    /// The recording model behind a model pointer, or null.
    [[nodiscard]] static RecordingDocumentModel* recording(const std::shared_ptr<DocumentModel>& model);
    [[nodiscard]] static RecordingListModel* recording(const std::shared_ptr<DocumentListModel>& model);

  private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
  };
} // namespace Callory
