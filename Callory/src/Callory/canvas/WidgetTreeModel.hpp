// Callory/canvas/WidgetTreeModel.hpp - the REST model of one open canvas: it
// keeps the caller's connection owner and the open canvas document, works for
// an acting user, lists, reads and deletes the canvas's items, streams their
// changes to subscribers while it watches the replica, and follows the
// canvas's state (an archived canvas reports its watched items deleted, ends
// the list subscriptions on it and asks the core to drop the model; a
// reloaded document pauses the watching and resynchronises every subscriber).
// Subscriptions of the all-items list with "annotations" 1 receive the
// annotations' notices as well. A deletion is recorded in one engine
// transaction and answered from its commit, while the model is held.
// Creating and patching items dispatch by the route's kind to the creators
// and setters of each kind (one source per group of kinds).
//
// The model is an Attrix::Node so that it owns the listeners it registers on
// the replica: destroying it removes them all.
#pragma once

#include <Callory/core/DocumentModel.hpp>
#include <Callory/core/Filter.hpp>

#include <Attrix/Node.hpp>

#include <Tandel/accounts/User.hpp>

#include <QtCore/QJsonObject>

#include <cstdint>
#include <map>
#include <memory>
#include <set>

class QJsonValue;

namespace Async
{
  template <typename T>
  class Future;
  struct Unit;
} // namespace Async

namespace Geomi
{
  template <typename T>
  class SizeT;
  template <typename T>
  class Vector2T;
} // namespace Geomi

namespace Torvik
{
  class ColorPMA;
}

namespace Tandel
{
  class DocumentConnection;
  class DocumentInfo;
  class Element;
} // namespace Tandel

namespace Fabrel
{
  class Annotation;
  class AssetFile;
  class CanvasBackground;
  class CanvasElement;
  class CanvasItem;
  class Connector;
  class Folder;
  class FolderItem;
  class SharedCanvas;
  enum class PlaybackState : int32_t;
} // namespace Fabrel

namespace Callory
{
  class Callory;
  class ConnectionOwner;

  class GcLockGuard;
  class KeptItemLists;
  class KeptItemTexts;

  class WidgetTreeModel : public DocumentModel, public Attrix::Node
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
    /// True while an adoption started by setSource is unfinished or the
    /// canvas's engine connection is still uploading asset data.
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

    /// The checks of `createElement` before anything of the request's
    /// parameters is read: the caller may change the canvas and the element
    /// type can be created. False when one fails, which has answered
    /// `request` with its refusal. The upload check before an upload's body
    /// is read makes them too.
    bool admitsCreation(const Request& request, const std::type_index& elementType);

    /// The canvas root of the replica; null when it is missing or of another
    /// class.
    [[nodiscard]] Fabrel::SharedCanvas* sharedCanvas() const;
    /// The first element of the replica named `id` (UTF-8); null when none.
    /// An entry of the uploads folder stands for its content: the content
    /// of every entry is named "content", so an upload is known by the name
    /// of its entry.
    [[nodiscard]] Tandel::Element* findElement(const QString& id) const;

    /// Sends the item notice of `element` to `requestId`, a subscription or
    /// not.
    void notifySubscriberOnElement(int requestId, Fabrel::CanvasElement& element);
    /// The item notice of `element` to every subscription that asks for it.
    void notifySubscribersOnElement(Fabrel::CanvasElement& element);
    /// Sends `json` to every subscription whose filter matches (`id`,
    /// `itemClass`), in ascending request id: as a one-element array to list
    /// subscriptions, as the object to element subscriptions.
    void notifySubscribersOnElement(const QByteArray& id, const std::type_index& itemClass, const QJsonObject& json);

    /// Starts the adoption of the file at `path` as the asset of `assetFile`
    /// and returns at once; the item need not belong to the canvas yet. A
    /// path of an upload file's form is opened once and checked on its
    /// descriptor (openUploadFile), and the store reads only that
    /// descriptor; such a path that fails the check is refused (the future
    /// fails), never copied by name. Any other path is copied. The adopted
    /// upload file and its folder are removed; a failed adoption is logged,
    /// its upload file and folder removed, and the returned future fails
    /// with the reason (callers that answer by the adoption wait for it).
    /// Callers check request sources with isUploadFile first
    /// (WidgetUploads.cpp).
    Async::Future<Async::Unit> setSource(Fabrel::AssetFile& assetFile, const QString& path);

  private:
    /// The copy of cloneWidgetFromSource past the destination's own check:
    /// the new item, or the refusal. With `mayWait`, an asset whose file this
    /// replica has not verified yet but that is on its way is waited for (at
    /// most 30 s), and the copy is then tried once more without waiting.
    Async::Future<Fabrel::CanvasElement*> cloneItem(WidgetTreeModel* source, const QString& itemId,
                                                    const VariantMap& parameters, bool mayWait);
    /// Answers `requestId` from the outcome of a creation: the new element's
    /// JSON object, or the status of its failure. The model is held until
    /// the answer has been sent.
    void answerCreation(int requestId, Async::Future<Fabrel::CanvasElement*> created);
    /// Answers `requestId` once `outcome` is ready: `send(value)` on a value,
    /// the failure's status otherwise; the model is held until then and
    /// nothing runs once it is gone (defined in WidgetTreeAnswers.hpp).
    template <typename T, typename Send>
    void answerWhenReady(int requestId, Async::Future<T> outcome, Send send);

    // Creating ordinary items and cloning (WidgetCreate.cpp, WidgetClone.cpp).
    /// Steps after the dispatch for every ordinary item kind: finds the
    /// parent, checks the sources, creates and answers `request`.
    void createItemFromRequest(const Request& request, const std::type_index& itemType, const VariantMap& parameters);
    /// Reads the common creation keys and those of `itemType` from
    /// `parameters`, places an item without "location" at a random point
    /// around `parent`'s centre, builds the item and adds it under `parent`
    /// in one engine transaction. Yields the item once committed; fails with
    /// an invalid_argument (a missing or empty mandatory key), a RestapiError
    /// (a refused kind or value) or the commit's failure, with nothing added.
    Async::Future<Fabrel::CanvasItem*> createWidgetImpl(const std::type_index& itemType, const VariantMap& parameters,
                                                        Fabrel::CanvasItem& parent);
    /// Draws the default location of a new item under a parent of
    /// `parentSize`: uniform within an eighth of the size around its centre
    /// on each axis (x first), four draws of the process's placement engine.
    [[nodiscard]] static Geomi::Vector2T<float> defaultLocation(const Geomi::SizeT<float>& parentSize);
    /// Reseeds the placement engine, so that a test knows the draws.
    static void seedPlacementForTest(uint32_t seed);
    /// Reaches the placement seam above, the kept lists and texts.
    friend class CalloryTestAccess;

    // Item updates (WidgetUpdate.cpp).
    /// The PATCH of one canvas item through the route of `elementType`.
    void setWidgetImpl(int requestId, Fabrel::CanvasItem& item, const std::type_index& elementType,
                       const VariantMap& parameters);
    /// Answers `requestId` once `committed` completes: on success the JSON
    /// (without annotations) of the element named `elementId` as the replica
    /// then holds it, or, when `refusalCode` (an answer status) is not 0,
    /// that refusal of a key that came after the committed ones; a failed commit
    /// is answered with its own status. The model is held until the answer
    /// has been sent.
    void answerElementFromCommit(int requestId, Async::Future<Async::Unit> committed, const QByteArray& elementId,
                                 int refusalCode, const QString& refusalText);

    // Background and colour presets (WidgetBackground.cpp).
    void setCanvasBackground(int requestId, Fabrel::CanvasBackground& background, const VariantMap& parameters);
    Async::Future<Fabrel::CanvasElement*> uploadBackgroundImage(const VariantMap& parameters);

    // Connectors (WidgetConnectors.cpp).
    Async::Future<Fabrel::CanvasElement*> createConnector(const VariantMap& parameters);
    void setConnector(int requestId, Fabrel::Connector& connector, const VariantMap& parameters);

    // Annotations (WidgetAnnotations.cpp).
    /// POST of an annotation; answers `request` itself.
    void createAnnotationFromRequest(const Request& request, const VariantMap& parameters);
    void setAnnotation(int requestId, Fabrel::Annotation& annotation, const VariantMap& parameters);
    /// Answers `requestId` with the object `json` yields (the answer of an
    /// annotation's creation or change, or of a connector's change), or with
    /// the status of its failure. The model is held until the answer has been
    /// sent; `json`'s continuations must not refer to the model.
    void answerJsonWhenReady(int requestId, Async::Future<QJsonObject> json);

    // Uploads and downloads (WidgetUploads.cpp).
    /// The POST of the uploads folder: files the upload (an asset from the
    /// request's upload file, or a note) as a new named entry of the canvas's
    /// uploads folder; yields the entry's content item once committed.
    Async::Future<Fabrel::CanvasElement*> createUpload(const VariantMap& parameters);
    /// The steps of createUpload up to the creator of the upload's kind;
    /// throws its refusals.
    Async::Future<Fabrel::CanvasItem*> startUpload(const VariantMap& parameters);
    /// Where an upload's content sits: location, scale, depth, size (kept at
    /// the class default unless both components are finite) and pinned.
    struct UploadPlacement;
    /// The creators of one upload each: a `Fabrel::FolderItem` under
    /// `folder` named after `title` (else the kind's default name), holding
    /// the content item "content"; `source` is an upload file already
    /// checked. Each yields the content item once the transaction committed.
    Async::Future<Fabrel::CanvasItem*> createImageAssetUpload(Fabrel::Folder& folder, const UploadPlacement& placement,
                                                              const QString& source, const QString& title,
                                                              const QString& originalFilename);
    Async::Future<Fabrel::CanvasItem*> createVideoAssetUpload(Fabrel::Folder& folder, const UploadPlacement& placement,
                                                              const QString& source, const QString& title,
                                                              const QString& originalFilename,
                                                              Fabrel::PlaybackState playbackState, float seekPosition);
    Async::Future<Fabrel::CanvasItem*> createPDFAssetUpload(Fabrel::Folder& folder, const UploadPlacement& placement,
                                                            const QString& source, const QString& title,
                                                            const QString& originalFilename, float pageIndex);
    Async::Future<Fabrel::CanvasItem*> createGenericAssetUpload(Fabrel::Folder& folder,
                                                                const UploadPlacement& placement, const QString& source,
                                                                const QString& title, const QString& originalFilename);
    Async::Future<Fabrel::CanvasItem*> createNoteUpload(Fabrel::Folder& folder, const UploadPlacement& placement,
                                                        const Torvik::ColorPMA& backgroundColor, const QString& text,
                                                        const QString& title);
    /// The "folder-item-name" for a new upload called `name`: unique among
    /// the entries of `folder` and the lower-cased names in `reserved`,
    /// regardless of letter case.
    [[nodiscard]] static QString makeUniqueUploadName(const QString& name, const Fabrel::Folder& folder,
                                                      const std::set<QString>& reserved = {});
    /// Adds `content` as "content" of a new entry of `folder` named after
    /// `title` (else `defaultName`) in one transaction; yields the content
    /// item once committed and once `adopted` (the adoption of its file)
    /// has succeeded. The name is reserved until the commit, so that uploads
    /// in flight at the same time get different names. A failed adoption
    /// removes the entry again and fails with the reason.
    Async::Future<Fabrel::CanvasItem*> fileUpload(Fabrel::Folder& folder, const QString& title,
                                                  const QString& defaultName,
                                                  std::unique_ptr<Fabrel::CanvasItem> content,
                                                  Async::Future<Async::Unit> adopted);
    /// Lower-cased names of uploads whose transaction has not completed.
    std::set<QString> m_uploadNamesInFlight;
    /// True when a host above `element` (its parent, that parent's parent
    /// and so on) is a `Fabrel::Folder`: the element is an upload, in no
    /// item list and in no list notice.
    [[nodiscard]] static bool isInsideUploadsFolder(const Tandel::Element& element);
    /// The entry of the uploads folder whose content `element` is; null for
    /// any other element.
    [[nodiscard]] static Fabrel::FolderItem* uploadEntryOf(const Tandel::Element& element);
    /// The list of the uploads folder: the JSON of each entry's content, in
    /// the folder's order.
    void getUploadList(int requestId);

    void onStateChanged();
    void onCanvasArchived();
    [[nodiscard]] QJsonObject elementJson(Fabrel::CanvasElement& element, bool withAnnotations) const;

    // Reading (WidgetTreeRead.cpp).
    /// Answers the list `filter` selects: the text kept for the same route,
    /// caller and replica revision when there is one, else a new walk,
    /// which is kept unless it depends on the time or the replica was
    /// changing.
    void getElementListImpl(int requestId, const Filter& filter);
    /// The list text of the elements `filter` selects, built by walking the
    /// replica and joining the elements' kept texts, writing the others
    /// (and keeping them when `keepTexts`); `readClock` tells whether a text
    /// depends on the time.
    QByteArray buildElementList(const Filter& filter, bool keepTexts, bool& readClock);
    void getAnnotationList(int requestId, const VariantMap& query);
    /// Answers `requestId` from the outcome of `committed`: success, or the
    /// status of its failure. The model is held until the answer has been
    /// sent.
    void answerFromCommit(int requestId, Async::Future<Async::Unit> committed);

    // Watching the replica (WidgetTreeSubscriptions.cpp).
    void onCanvasElementChanged(Fabrel::CanvasElement& element);
    void onCanvasItemDeleted(const QByteArray& id, const std::type_index& itemClass);
    void onAnchorIdsChanged();
    void onBeforeCanvasRootNodeUpdated();
    void onCanvasRootNodeUpdated();
    void onDocumentReadyAfterRootNodeUpdated();
    void removeDocumentReadyListener();
    void subscribeTree();
    void subscribeTreeIfNecessary();
    void resubscribeTree();
    void subscribeElement(Tandel::Element& element);
    void subscribeCanvasItemProperties(Fabrel::CanvasItem& item);
    void subscribeProperties(Fabrel::CanvasElement& element, const std::vector<QByteArray>& names);
    void subscribeAnchorIds();
    void unsubscribeTreeIfNecessary();
    void unsubscribeTreeTemporary();
    void unsubscribeElement(Tandel::Element& element);
    void unsubscribeElementTemporary(Tandel::Element& element);
    void unsubscribeProperties(Tandel::Element& element);
    void unsubscribeAnchorIds();
    /// Annotation notices through the document monitor, while a subscription
    /// includes annotations.
    void subscribeAnnotationsIfNecessary();
    void unsubscribeAnnotations();
    [[nodiscard]] bool hasAnnotationSubscribers() const;

    Callory& m_callory;
    std::shared_ptr<ConnectionOwner> m_owner;
    std::shared_ptr<Tandel::DocumentConnection> m_document;
    std::shared_ptr<Tandel::DocumentInfo> m_info;
    Tandel::User m_user;
    /// The live subscriptions by request id, each with its filter.
    std::map<int, Filter> m_subscriptions;
    /// The items and connectors that carry this model's listeners, with their
    /// classes.
    std::map<QByteArray, std::type_index> m_subscribedElements;
    /// The listener on the canvas's "anchor-ids"; 0 when there is none.
    uint64_t m_anchorIdsListener = 0;
    /// The canvas whose "anchor-ids" carries that listener.
    Fabrel::SharedCanvas* m_anchorIdsCanvas = nullptr;
    int m_beforeRootListener = -1;
    int m_rootUpdatedListener = -1;
    /// The listener on "document-ready" after a replaced root; 0 when none.
    int m_documentReadyListener = 0;
    /// Annotation listening is on.
    bool m_annotationsSubscribed = false;
    /// The byte size of the last item list: the next one reserves it.
    int m_listBytesHint = 0;
    /// The item lists kept for the next request of the same list.
    std::unique_ptr<KeptItemLists> m_keptLists;
    /// The elements' texts the lists are joined from. Declared after the
    /// document, so that it stops watching before the replica can go.
    std::unique_ptr<KeptItemTexts> m_keptItems;
    bool m_archived = false;
    /// Adoptions started by setSource and not finished yet (main thread).
    int32_t m_uploadsInProgress = 0;
    uint32_t m_stateListener = 0;
    /// One hold per commit whose answer is still to be sent; the commit's
    /// continuation refers to its hold weakly and drops it once it answered.
    std::set<std::shared_ptr<GcLockGuard>> m_commitHolds;
    /// Its weak copy owns the state listener: no call once the model is gone.
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
  };
} // namespace Callory
