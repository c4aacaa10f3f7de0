// Callory/canvas/WidgetTreeModel.hpp - the REST model of one open canvas: it
// keeps the caller's connection owner and the open canvas document, works for
// an acting user, and follows the canvas's state (an archived canvas ends the
// list subscriptions on it and asks the core to drop the model). The element
// operations come with the canvas content; until then each answers code 2
// (the colour presets and the copy of a widget from another canvas fail with
// code 2 the same way).
#pragma once

#include <Callory/core/DocumentModel.hpp>
#include <Callory/core/Filter.hpp>

#include <Tandel/accounts/User.hpp>

#include <map>
#include <memory>

class QJsonValue;

namespace Async
{
  template <typename T>
  class Future;
} // namespace Async

namespace Tandel
{
  class DocumentConnection;
  class DocumentInfo;
} // namespace Tandel

namespace Callory
{
  class Callory;
  class ConnectionOwner;

  class WidgetTreeModel : public DocumentModel
  {
  public:
    /// `document` is the open canvas; never null.
    WidgetTreeModel(Callory& callory, std::shared_ptr<ConnectionOwner> owner, const Tandel::User& user,
                    std::shared_ptr<Tandel::DocumentConnection> document);
    ~WidgetTreeModel() override;

    /// A copy of the pointer to the open canvas; never empty.
    [[nodiscard]] std::shared_ptr<Tandel::DocumentConnection> document() const;

    void setActingUser(const Tandel::User& user) override;
    [[nodiscard]] const Tandel::User& actingUser() const override;
    /// The canvas id.
    [[nodiscard]] QString docId() const override;
    [[nodiscard]] QByteArray docType() const override;
    [[nodiscard]] bool hasUploadingAssets() const override;
    /// True once the canvas has been archived.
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

    // The operations of the canvas content that the request road calls
    // (main thread). Virtual, so that tests can put a recording canvas model
    // in; until the canvas content fills them, each fails with RestapiError
    // "Not implemented", code 2.

    /// The canvas's colour presets: an object with "annotation",
    /// "note_background", "note_text" and "connector". Throws RestapiError.
    [[nodiscard]] virtual QJsonValue colorPresets();
    /// Writes the presets named in `map` in one engine transaction; yields
    /// the JSON to answer with once committed, or fails with the refusal or
    /// the commit's failure.
    virtual Async::Future<QJsonValue> setColorPresets(const VariantMap& map);
    /// Puts the server's default presets back; yields and fails as
    /// setColorPresets.
    virtual Async::Future<QJsonValue> resetColorPresetsToServerDefaults();
    /// Copies the first element `itemId` of `source` (never null; may be this
    /// model) under this canvas's root, taking "location" from `parameters`,
    /// and answers `request` itself: the new item's JSON or the refusal.
    virtual void cloneWidgetFromSource(const Request& request, WidgetTreeModel* source, const QString& itemId,
                                       const VariantMap& parameters);

  private:
    void onStateChanged();
    void answerNotImplemented(const Request& request);

    Callory& m_callory;
    std::shared_ptr<ConnectionOwner> m_owner;
    std::shared_ptr<Tandel::DocumentConnection> m_document;
    std::shared_ptr<Tandel::DocumentInfo> m_info;
    Tandel::User m_user;
    /// The live subscriptions by request id, each with its filter.
    std::map<int, Filter> m_subscriptions;
    bool m_archived = false;
    uint32_t m_stateListener = 0;
    /// Its weak copy owns the state listener: no call once the model is gone.
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
  };
} // namespace Callory
