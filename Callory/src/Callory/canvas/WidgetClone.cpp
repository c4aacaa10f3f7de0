// Callory/canvas/WidgetClone.cpp - copying an item of another canvas (or this
// one) into this canvas. The copy is made by the creation path from the
// source item's JSON object, so it carries what the JSON form and the
// creation keys have in common; it goes directly under this canvas's root,
// and an asset's stored file is copied into the store (the source keeps it).
// The source model is only read. A source asset whose file the REST core's
// replica has not verified yet (a canvas it has just opened, an upload still
// arriving) is waited for while the file is on its way, up to a time limit.
#include <Callory/canvas/WidgetTreeModel.hpp>

#include <Callory/base/Request.hpp>
#include <Callory/base/RestapiError.hpp>
#include <Callory/canvas/ItemKinds.hpp>
#include <Callory/core/Callory.hpp>
#include <Callory/core/GarbageCollectable.hpp>

#include <Fabrel/items/Anchor.hpp>
#include <Fabrel/items/Asset.hpp>
#include <Fabrel/items/AssetFile.hpp>
#include <Fabrel/items/Browser.hpp>
#include <Fabrel/items/Note.hpp>
#include <Fabrel/items/Table.hpp>

#include <Tandel/client/replica/DocumentConnection.hpp>
#include <Tandel/elements/AssetNode.hpp>

#include <Attrix/AttributeT.hpp>
#include <Torvik/log/Trace.hpp>

#include <Async/Future.hpp>
#include <Async/Promise.hpp>

#include <QtCore/QJsonValue>
#include <QtCore/QTimer>

#include <chrono>
#include <memory>
#include <set>

namespace Callory
{
  namespace WidgetCloneDetail
  {
    bool isCloneable(const std::type_index& type)
    {
      static const std::set<std::type_index> cloneable = {
        typeid(Fabrel::Note),     typeid(Fabrel::ImageAsset), typeid(Fabrel::Browser), typeid(Fabrel::VideoAsset),
        typeid(Fabrel::PDFAsset), typeid(Fabrel::Anchor),     typeid(Fabrel::Table)};
      return cloneable.contains(type);
    }

    /// Members of the JSON form that name the source or its place, not
    /// values the copy takes over.
    const char* const SourceOnlyKeys[] = {"id",          "parent_id",        "state",
                                          "widget_type", "source_canvas_id", "source_widget_id"};

    /// The longest a copy waits for a source file that is on its way.
    constexpr std::chrono::seconds SourceFileWaitLimit{30};

    QString noLocalFileText() { return QStringLiteral("Source asset file is not available locally for cloning"); }

    /// Whether the file of `file`, which this replica has not verified yet,
    /// is on its way: this replica fetches it, sends it or waits for another
    /// client's upload, or has it and resolves its path; or (a replica that
    /// syncs no files, like the REST core's on the server's own store, whose
    /// client state stays "not initialized") the server receives it or has
    /// it. No asset, no asset node, a failed transfer and a file that nobody
    /// sends are not.
    bool fileOnItsWay(const Fabrel::AssetFile& file)
    {
      if (file.publicHashBin().isEmpty())
        return false;
      using State = Tandel::AssetNode::ClientState;
      switch (file.state())
      {
      case State::Downloading:
      case State::Uploading:
      case State::WaitingForUpload:
      case State::Ready:
        return true;
      case State::Error:
        return false;
      case State::NotInitialized:
        break;
      }
      const Tandel::AssetNode* node = file.assetNode();
      return node &&
             (node->serverState() == Tandel::AssetNode::Receiving || node->serverState() == Tandel::AssetNode::Ready);
    }

    /// One wait for the verified local file of an asset, on the main thread:
    /// its future is fulfilled once `localPath` is set or the attribute is
    /// destroyed (the caller looks the item up again), and fails with the
    /// refusal once the asset's state says the file is no longer on its way
    /// or the time limit passed. The attribute's listeners hold the wait.
    class SourceFileWait : public std::enable_shared_from_this<SourceFileWait>
    {
    public:
      static Async::Future<Async::Unit> start(Fabrel::AssetFile& file, Async::Executor* executor, QObject& timerContext,
                                              std::chrono::milliseconds limit)
      {
        const std::shared_ptr<SourceFileWait> wait(new SourceFileWait(file));
        Async::Future<Async::Unit> future = wait->m_promise.getFuture();
        const std::weak_ptr<SourceFileWait> weak = wait;
        wait->m_pathListener = file.localPath().addListener([wait] { wait->check(); }, Attrix::Attribute::CHANGE_ROLE);
        // Called from the attribute's destructor, when its own members (the
        // path, the event) are gone already.
        wait->m_deleteListener = file.addListener(
          [wait] {
            wait->m_file = nullptr;
            wait->finish(false);
          },
          Attrix::Attribute::DELETE_ROLE);
        wait->m_stateListener = file.onStateChanged().addListener(
          wait->m_token, executor, [weak](Tandel::AssetNode::ClientState, std::pair<uint64_t, uint64_t>, QString) {
            if (const auto held = weak.lock())
              held->check();
          });
        // A replica that syncs no files learns that the server stopped
        // receiving only from the node's attribute.
        if (Tandel::AssetNode* node = file.assetNode())
          if (Attrix::Attribute* serverState = node->attribute("server-state"))
          {
            wait->m_serverState = serverState;
            wait->m_serverStateListener =
              serverState->addListener([wait] { wait->check(); }, Attrix::Attribute::CHANGE_ROLE);
            // The node is being destroyed: only the pointer goes here; the
            // asset's state event reports the node's loss afterwards.
            wait->m_serverStateDeleteListener =
              serverState->addListener([wait] { wait->m_serverState = nullptr; }, Attrix::Attribute::DELETE_ROLE);
          }
        QTimer::singleShot(limit, &timerContext, [weak] {
          if (const auto held = weak.lock())
          {
            Torvik::Trace::trace("Callory", Torvik::Trace::DEBUG,
                                 "SourceFileWait::start # the source file did not arrive in time");
            held->finish(true);
          }
        });
        return future;
      }

    private:
      explicit SourceFileWait(Fabrel::AssetFile& file) : m_file(&file) {}

      void check()
      {
        if (!m_file)
          return;
        if (!m_file->localPath().value().isEmpty())
          finish(false);
        else if (!fileOnItsWay(*m_file))
          finish(true);
      }

      /// Ends the wait once: fulfilled, or failed with the refusal.
      void finish(bool refused)
      {
        if (m_promise.isFulfilled())
          return;
        // The listeners hold this object: keep it until the end.
        const std::shared_ptr<SourceFileWait> self = shared_from_this();
        if (m_file)
        {
          m_file->localPath().removeListener(m_pathListener);
          m_file->removeListener(m_deleteListener);
          m_file->onStateChanged().removeListener(m_stateListener);
          m_file = nullptr;
        }
        if (m_serverState)
        {
          m_serverState->removeListener(m_serverStateListener);
          m_serverState->removeListener(m_serverStateDeleteListener);
          m_serverState = nullptr;
        }
        if (refused)
          m_promise.setException(RestapiError(noLocalFileText(), ERR_CODE_BAD_REQUEST));
        else
          m_promise.setValue();
      }

      Fabrel::AssetFile* m_file;
      Async::Promise<Async::Unit> m_promise;
      /// Owns the state listener.
      std::shared_ptr<int> m_token = std::make_shared<int>(0);
      /// The asset node's "server-state" while it exists.
      Attrix::Attribute* m_serverState = nullptr;
      int m_serverStateListener = -1;
      int m_serverStateDeleteListener = -1;
      int m_pathListener = -1;
      int m_deleteListener = -1;
      uint32_t m_stateListener = 0;
    };
  } // namespace WidgetCloneDetail

  void WidgetTreeModel::cloneWidgetFromSource(const Request& request, WidgetTreeModel* source, const QString& itemId,
                                              const VariantMap& parameters)
  {
    // Every refusal is answered through the copy's future, like the failures
    // of the creation itself: one answer on one path.
    answerCreation(request.requestId, cloneItem(source, itemId, parameters, true));
  }

  Async::Future<Fabrel::CanvasElement*> WidgetTreeModel::cloneItem(WidgetTreeModel* source, const QString& itemId,
                                                                   const VariantMap& parameters, bool mayWait)
  {
    using namespace WidgetCloneDetail;
    const auto refusal = [](const QString& message, GoErrorCodeEnum code) {
      return Async::makeFuture<Fabrel::CanvasElement*>(RestapiError(message, code));
    };
    if (m_document->isViewOnly())
      return refusal(QStringLiteral("View-only users cannot create elements"), ERR_CODE_FORBIDDEN);
    Tandel::Element* element = source ? source->findElement(itemId) : nullptr;
    if (!element)
      return refusal(QStringLiteral("Widget %1 not found in source canvas").arg(itemId), ERR_CODE_NOT_FOUND);
    auto* item = dynamic_cast<Fabrel::CanvasItem*>(element);
    if (!item)
      return refusal(QStringLiteral("Source element is not a canvas widget"), ERR_CODE_BAD_REQUEST);
    const std::type_index itemClass(typeid(*item));
    if (!isCloneable(itemClass))
      return refusal(QStringLiteral("Widget type %1 cannot be cloned").arg(widgetTypeStr(itemClass)),
                     ERR_CODE_BAD_REQUEST);

    // The creation parameters: the source's JSON object (the same map a
    // request body gives) less what names the source.
    VariantMap copy = source->elementJson(*item, false).toVariantMap();
    for (const char* key : SourceOnlyKeys)
      copy.remove(QString::fromLatin1(key));
    // An automatic text colour is a consequence of the background, not a
    // choice the copy repeats (it would also conflict with the automatic
    // setting).
    if (copy.value(QStringLiteral("auto_text_color")).userType() == QMetaType::Bool &&
        copy.value(QStringLiteral("auto_text_color")).toBool())
      copy.remove(QStringLiteral("text_color"));
    if (const auto location = parameters.constFind(QStringLiteral("location")); location != parameters.constEnd())
      copy.insert(QStringLiteral("location"), *location);
    if (auto* asset = dynamic_cast<Fabrel::Asset*>(item))
    {
      // The stored file of the source, which the copy's adoption copies
      // into the store and leaves in place.
      const QString path = asset->source().localPath().value();
      if (path.isEmpty())
      {
        if (!mayWait || !fileOnItsWay(asset->source()))
          return refusal(noLocalFileText(), ERR_CODE_BAD_REQUEST);
        Torvik::Trace::trace("Callory", Torvik::Trace::DEBUG,
                             "WidgetTreeModel::cloneItem # %s of %s waits for its file %s", item->name().constData(),
                             qUtf8Printable(source->docId()), qUtf8Printable(asset->source().publicHashHexShort()));
        // The source model stays while the copy waits for its file.
        const auto sourceHold = std::make_shared<GcLockGuard>(source);
        source->m_commitHolds.insert(sourceHold);
        Async::Executor* executor = m_callory.mainThreadExecutor();
        return SourceFileWait::start(asset->source(), executor, m_callory, SourceFileWaitLimit)
          .via(executor)
          .thenTry([this, alive = std::weak_ptr<int>(m_alive), source,
                    sourceAlive = std::weak_ptr<int>(source->m_alive),
                    weakHold = std::weak_ptr<GcLockGuard>(sourceHold), itemId, parameters,
                    refusal](Async::Try<Async::Unit>&& waited) -> Async::Future<Fabrel::CanvasElement*> {
            if (const auto hold = weakHold.lock())
              source->m_commitHolds.erase(hold);
            // A destination model that is gone answers nothing.
            if (alive.expired())
              return refusal(QStringLiteral("The destination canvas is gone"), ERR_CODE_INTERNAL_SERVER_ERROR);
            if (waited.hasException())
              return Async::makeFuture<Fabrel::CanvasElement*>(std::move(waited).exception());
            if (sourceAlive.expired())
              return refusal(QStringLiteral("Widget %1 not found in source canvas").arg(itemId), ERR_CODE_NOT_FOUND);
            // Looked up again: the item may have changed or gone meanwhile.
            return cloneItem(source, itemId, parameters, false);
          });
      }
      copy.insert(QStringLiteral("source"), path);
    }
    auto* root = dynamic_cast<Fabrel::CanvasItem*>(&m_document->documentRoot());
    if (!root)
      return refusal(QStringLiteral("Destination canvas root is not a valid widget parent"),
                     ERR_CODE_INTERNAL_SERVER_ERROR);
    Torvik::Trace::trace("Callory", Torvik::Trace::DEBUG, "WidgetTreeModel::cloneItem # %s %s of %s",
                         qUtf8Printable(widgetTypeStr(itemClass)), item->name().constData(),
                         qUtf8Printable(source->docId()));
    return createWidgetImpl(itemClass, copy, *root).thenValue([](Fabrel::CanvasItem* made) {
      return static_cast<Fabrel::CanvasElement*>(made);
    });
  }
} // namespace Callory
