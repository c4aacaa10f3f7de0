// Callory/canvas/WidgetUploads.cpp - asset sources of new items, uploads into
// the canvas's uploads folder and downloads of an item's stored file.
#include <Callory/canvas/WidgetTreeModel.hpp>

#include <Callory/base/Request.hpp>
#include <Callory/base/RequestValues.hpp>
#include <Callory/base/RestapiError.hpp>
#include <Callory/canvas/ItemKinds.hpp>
#include <Callory/core/Callory.hpp>
#include <Callory/core/ServedFiles.hpp>
#include <Callory/core/TraceText.hpp>
#include <Callory/core/UploadFiles.hpp>

#include <Attrix/AttributeTuple.hpp>
#include <Folders/tree/Folder.hpp>
#include <Wendrel/AttributeValueTypes.hpp>

#include <Fabrel/canvas/SharedCanvas.hpp>
#include <Fabrel/items/Asset.hpp>
#include <Fabrel/items/AssetFile.hpp>
#include <Fabrel/items/Enumerations.hpp>
#include <Fabrel/items/Folder.hpp>
#include <Fabrel/items/FolderItem.hpp>
#include <Fabrel/items/Note.hpp>

#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/client/connection/ClientToServerConnection.hpp>
#include <Tandel/client/replica/DocumentConnection.hpp>
#include <Tandel/client/replica/NodeTransaction.hpp>

#include <Geomi/SizeT.hpp>
#include <Geomi/Vector2T.hpp>

#include <Torvik/formats/ColorPMA.hpp>

#include <Async/Future.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>
#include <QtCore/QMimeDatabase>
#include <QtCore/QMimeType>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

namespace Callory
{
  // Creates items in a canvas's uploads folder from request parameters, adopts their files into
  // the asset store, and lists uploads or answers where an item's stored file lies. An upload goes
  // from createUpload through startUpload, which checks the parameters and picks a create method
  // by note or MIME type, to fileUpload, which commits a named folder entry. For assets, setSource
  // starts the adoption before the entry is committed, and fileUpload waits for both, deleting the
  // entry again if the file was not stored. m_uploadsInProgress and m_uploadNamesInFlight carry
  // state between overlapping uploads, and continuations check m_alive before changing them.
  struct WidgetTreeModel::UploadPlacement
  {
    Geomi::Vector2T<float> location{0.0f, 0.0f};
    float scale = 1.0f;
    float depth = 0.0f;
    // NaN means that no size was given. placeContent sets a size only when width and height are
    // both finite, so one NaN is enough to keep the size the content was constructed with.
    Geomi::SizeT<float> size{std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN()};
    bool pinned = false;
  };

  namespace WidgetUploadsDetail
  {
    /// The refusal of a request "source" that is not this request's upload.
    RestapiError foreignSource()
    {
      // The error is returned, not thrown, so the throw stays visible at the caller.
      return RestapiError(QStringLiteral("source must be an upload of this request"), ERR_CODE_BAD_REQUEST);
    }

    /// The values every upload's content item takes from its placement.
    /// Names the content of an upload and sets the values every upload's
    /// content takes from its placement.
    template <typename Placement>
    void placeContent(Fabrel::CanvasItem& content, const Placement& placement)
    {
      // The same name is used when fileUpload adds the content to its entry as an attribute; the
      // two must stay equal.
      content.setName(QByteArrayLiteral("content"));
      content.location() = placement.location;
      if (std::isfinite(placement.size.width) && std::isfinite(placement.size.height))
        content.size() = placement.size;
      content.scale() = placement.scale;
    }

    void traceCreating(const char* kind)
    {
      Torvik::Trace::trace("Callory", Torvik::Trace::DEBUG, "WidgetTreeModel::createUpload # Creating %s upload", kind);
    }
  } // namespace WidgetUploadsDetail

  // Combines two views of pending work: setSource calls whose continuation has not run yet, and
  // whatever the connection itself reports. Without a connection only the local count matters.
  bool WidgetTreeModel::hasUploadingAssets() const
  {
    if (m_uploadsInProgress > 0)
      return true;
    const std::shared_ptr<Tandel::ClientToServerConnection> connection = m_document->connection();
    return connection && connection->isUploading();
  }

  // Hands the file at path to the asset store and returns a future that completes once the store
  // has taken it, or fails with the store's reason. The clean-up of the upload's file and folder
  // is part of that future, so it is finished before a waiting caller continues.
  Async::Future<Async::Unit> WidgetTreeModel::setSource(Fabrel::AssetFile& assetFile, const QString& path)
  {
    // Raised before the adoption starts, so hasUploadingAssets reports it from the first moment.
    // Both outcomes in the continuation below lower it once.
    ++m_uploadsInProgress;
    // An upload is opened and checked once, and the store reads that
    // descriptor only: a file put under the upload's name after the check
    // is never read. A path of an upload's form that fails the check is
    // refused, never copied by name.
    Fabrel::AssetFile::SetAssetFuture set;
    // Stays false for a path without an upload's form and for one that fails the check. The
    // clean-up below depends on it, so such a file is never deleted here.
    bool upload = false;
    if (namesUploadFile(path))
    {
      // A null result becomes a failed future rather than a throw, so a refusal runs through the
      // same continuation as a store failure and is traced and counted down there.
      std::shared_ptr<QFile> opened = openUploadFile(path);
      upload = opened != nullptr;
      if (upload)
        set = assetFile.setAssetFromOpenFile(std::move(opened), QFileInfo(path).fileName());
      else
        set.done = Async::makeFuture<Async::Unit>(
          std::runtime_error(QStringLiteral("%1 is no upload of this request").arg(path).toStdString()));
    }
    else
      set = assetFile.setAssetFromFile(path, QString());
    // Copied now because the continuation runs later, when assetFile may no longer exist. It
    // serves the trace only and is empty for a file without a host.
    const QByteArray itemId = assetFile.host() ? assetFile.host()->name() : QByteArray();
    return std::move(set.done)
      .via(m_callory.mainThreadExecutor())
      .thenTry([this, alive = std::weak_ptr<int>(m_alive), canvasId = docId(), itemId, path,
                upload](Async::Try<Async::Unit>&& outcome) {
        if (outcome.hasException())
        {
          // The upload file of a request goes with its folder: nothing is
          // left of an upload the store did not take. Who waits for the
          // adoption learns the reason.
          // A file over the store's size limit is the client's mistake, answered
          // 413: no error of the server.
          const std::string reason = outcome.exception().what();
          // The kind of refusal is read back from the exception's text. Here it only picks the
          // trace level; the exception is passed on unchanged.
          const bool tooLarge =
            Tandel::AssetStorage::refusalOf(QString::fromStdString(reason)) == Tandel::AssetStorage::Refusal::TooLarge;
          Torvik::Trace::trace("Callory", tooLarge ? Torvik::Trace::INFO : Torvik::Trace::ERROR,
                               "WidgetTreeModel::setSource # adopting the file of item %s on canvas %s failed: %s",
                               itemId.constData(), qUtf8Printable(canvasId), reason.c_str());
          if (upload)
          {
            // For an upload at /a/b/upload the folder is /a/b and its name is "b". The file goes
            // first because rmdir removes only an empty directory, then cdUp moves to /a, from
            // where "b" is removed.
            QDir folder = QFileInfo(path).absoluteDir();
            // Taken before cdUp, which changes what folder refers to.
            const QString name = folder.dirName();
            QFile::remove(path);
            if (folder.cdUp())
              folder.rmdir(name);
          }
          // The rethrow below leaves the lambda, so the decrement at its end is not reached and
          // this path needs its own. The model may be gone by now, in which case there is no
          // counter to touch.
          if (alive.lock())
            --m_uploadsInProgress;
          outcome.exception().throw_exception();
        }
        else if (upload)
        {
          // The store holds a copy of the upload now: the upload and its
          // folder go.
          QDir folder = QFileInfo(path).absoluteDir();
          const QString name = folder.dirName();
          // Kept for the trace, since after cdUp the folder object names the parent. A folder that
          // can't be removed is only traced: the file is already stored, so the future still
          // succeeds.
          const QString absolute = folder.absolutePath();
          QFile::remove(path);
          if (!folder.cdUp() || !folder.rmdir(name))
            Torvik::Trace::trace("Callory", Torvik::Trace::ERROR, "Failed to delete directory %s",
                                 qUtf8Printable(absolute));
        }
        if (alive.lock())
          --m_uploadsInProgress;
      });
  }

  // makeFutureWith turns whatever startUpload throws into a failed future, so callers have one
  // place to look for errors. The second step only converts the item pointer to its base type.
  Async::Future<Fabrel::CanvasElement*> WidgetTreeModel::createUpload(const VariantMap& parameters)
  {
    // A refusal is a failed future, answered as any failed creation.
    return Async::makeFutureWith([&] { return startUpload(parameters); })
      .thenValue([](Fabrel::CanvasItem* item) -> Fabrel::CanvasElement* { return item; });
  }

  // Checks the parameters and starts the matching creation. Refusals are thrown, so it must be
  // called through createUpload if the caller expects a failed future.
  Async::Future<Fabrel::CanvasItem*> WidgetTreeModel::startUpload(const VariantMap& parameters)
  {
    using WidgetUploadsDetail::foreignSource;
    Fabrel::SharedCanvas* canvas = sharedCanvas();
    // Null both without a canvas and with a canvas that has no uploads folder; the two cases get
    // the same answer.
    Fabrel::Folder* folder = canvas ? canvas->uploadFolder() : nullptr;
    if (!folder)
      throw RestapiError(QStringLiteral("Can't find uploads-folder node"), ERR_CODE_INTERNAL_SERVER_ERROR);
    const QString title = stringValue(parameters, QStringLiteral("title"), QString());
    const QString uploadType = parameters.value(QStringLiteral("upload_type")).toString();
    // The type is compared without regard to case, so "Note" and "note" are equal. A missing or
    // empty upload_type counts as an asset, and other words are refused with a bad request.
    const bool note = uploadType.compare(QLatin1String("note"), Qt::CaseInsensitive) == 0;
    if (!note && !uploadType.isEmpty() && uploadType.compare(QLatin1String("asset"), Qt::CaseInsensitive) != 0)
      throw RestapiError(QStringLiteral("Invalid upload_type %1").arg(uploadType), ERR_CODE_BAD_REQUEST);

    // Only location (0, 0), scale 1, depth 0 and not pinned; the assets keep
    // their class's size.
    UploadPlacement placement;
    // A placeholder that each branch below replaces, or leaves by throwing.
    Async::Future<Fabrel::CanvasItem*> created = Async::makeFuture<Fabrel::CanvasItem*>(nullptr);
    if (note)
    {
      // Both values are finite, so placeContent applies them. Assets keep the NaN default and so
      // their own size.
      placement.size = Geomi::SizeT<float>(300.0f, 300.0f);
      created = createNoteUpload(
        *folder, placement, colorValue(parameters, QStringLiteral("background_color"), QByteArrayLiteral("#FFFFFF")),
        stringValue(parameters, QStringLiteral("text"), QString()), title);
    }
    else
    {
      const QString source = stringValue(parameters, QStringLiteral("source"), QString());
      if (source.isEmpty())
        throw RestapiError(QStringLiteral("asset upload has empty source"), ERR_CODE_INTERNAL_SERVER_ERROR);
      // Checked before anything reads the file: a request names no file of
      // the server.
      const QString originalFilename = stringValue(parameters, QStringLiteral("original_filename"), QString());
      // The front end names every upload file "upload": only the content
      // tells its type.
      // The check and the read of the type go through one descriptor.
      const std::shared_ptr<QFile> opened = openUploadFile(source);
      // This descriptor serves the type detection only. setSource gets the path, not this file,
      // and opens and checks it again for the store.
      if (!opened)
        throw foreignSource();
      // Content that matches no known type gets Qt's default type, application/octet-stream, which
      // is valid and ends up as a generic asset below.
      const QMimeType type = QMimeDatabase().mimeTypeForData(opened.get());
      if (!type.isValid())
        throw RestapiError(QStringLiteral("Can't identify MIME type for upload"), ERR_CODE_BAD_REQUEST);
      const QString name = type.name();
      // The part before the slash: "image/png" gives "image". PDF is compared by its full name
      // instead, because "application" also covers types such as application/zip, which become
      // generic assets.
      const QString group = name.section(QLatin1Char('/'), 0, 0);
      Torvik::Trace::trace("Callory", Torvik::Trace::DEBUG, "WidgetTreeModel::createUpload # %s is %s",
                           traceText(source).constData(), qUtf8Printable(name));
      if (group == QLatin1String("image"))
        created = createImageAssetUpload(*folder, placement, source, title, originalFilename);
      else if (group == QLatin1String("video"))
        created =
          createVideoAssetUpload(*folder, placement, source, title, originalFilename, Fabrel::PlaybackState(0), 0.0f);
      else if (name == QLatin1String("application/pdf"))
        created = createPDFAssetUpload(*folder, placement, source, title, originalFilename, 1.0f);
      else
        created = createGenericAssetUpload(*folder, placement, source, title, originalFilename);
    }
    return created;
  }

  // The pattern shared by the asset creators: build the content, start adopting its file, fill in
  // the rest, then give content and pending adoption to fileUpload. The title goes to the content
  // as it is, even when empty; only the entry's name falls back to "Image".
  Async::Future<Fabrel::CanvasItem*>
  WidgetTreeModel::createImageAssetUpload(Fabrel::Folder& folder, const UploadPlacement& placement,
                                          const QString& source, const QString& title, const QString& originalFilename)
  {
    WidgetUploadsDetail::traceCreating("Image");
    auto content = std::make_unique<Fabrel::ImageAsset>();
    WidgetUploadsDetail::placeContent(*content, placement);
    // Started while content is still owned here. The future is not awaited at this point, so the
    // adoption and the commit of the entry can overlap.
    Async::Future<Async::Unit> adopted = setSource(content->source(), source);
    content->originalFilename() = originalFilename;
    content->title() = title;
    content->pinned() = placement.pinned;
    content->depth() = placement.depth;
    return fileUpload(folder, title, QStringLiteral("Image"), std::move(content), std::move(adopted));
  }

  // Works like the image creator, with the playback state and seek position set before the item is
  // committed, so the addition already carries them.
  Async::Future<Fabrel::CanvasItem*>
  WidgetTreeModel::createVideoAssetUpload(Fabrel::Folder& folder, const UploadPlacement& placement,
                                          const QString& source, const QString& title, const QString& originalFilename,
                                          Fabrel::PlaybackState playbackState, float seekPosition)
  {
    WidgetUploadsDetail::traceCreating("Video");
    auto content = std::make_unique<Fabrel::VideoAsset>();
    WidgetUploadsDetail::placeContent(*content, placement);
    Async::Future<Async::Unit> adopted = setSource(content->source(), source);
    content->originalFilename() = originalFilename;
    content->title() = title;
    content->pinned() = placement.pinned;
    content->playbackState() = playbackState;
    content->seekPosition() = seekPosition;
    content->depth() = placement.depth;
    return fileUpload(folder, title, QStringLiteral("Video"), std::move(content), std::move(adopted));
  }

  // Works like the image creator, with the page index set in addition before the commit.
  Async::Future<Fabrel::CanvasItem*>
  WidgetTreeModel::createPDFAssetUpload(Fabrel::Folder& folder, const UploadPlacement& placement, const QString& source,
                                        const QString& title, const QString& originalFilename, float pageIndex)
  {
    WidgetUploadsDetail::traceCreating("Pdf");
    auto content = std::make_unique<Fabrel::PDFAsset>();
    WidgetUploadsDetail::placeContent(*content, placement);
    Async::Future<Async::Unit> adopted = setSource(content->source(), source);
    content->originalFilename() = originalFilename;
    content->title() = title;
    content->pinned() = placement.pinned;
    content->index() = pageIndex;
    content->depth() = placement.depth;
    return fileUpload(folder, title, QStringLiteral("PDF"), std::move(content), std::move(adopted));
  }

  // The fallback for files that are neither image, video nor PDF. It creates the plain Asset
  // class, which getAsset does not accept for downloads.
  Async::Future<Fabrel::CanvasItem*> WidgetTreeModel::createGenericAssetUpload(Fabrel::Folder& folder,
                                                                               const UploadPlacement& placement,
                                                                               const QString& source,
                                                                               const QString& title,
                                                                               const QString& originalFilename)
  {
    WidgetUploadsDetail::traceCreating("Asset");
    auto content = std::make_unique<Fabrel::Asset>();
    WidgetUploadsDetail::placeContent(*content, placement);
    Async::Future<Async::Unit> adopted = setSource(content->source(), source);
    content->originalFilename() = originalFilename;
    content->title() = title;
    content->pinned() = placement.pinned;
    content->depth() = placement.depth;
    return fileUpload(folder, title, QStringLiteral("Asset"), std::move(content), std::move(adopted));
  }

  // A note has no file, so setSource is not involved and the upload counter stays untouched.
  Async::Future<Fabrel::CanvasItem*> WidgetTreeModel::createNoteUpload(Fabrel::Folder& folder,
                                                                       const UploadPlacement& placement,
                                                                       const Torvik::ColorPMA& backgroundColor,
                                                                       const QString& text, const QString& title)
  {
    WidgetUploadsDetail::traceCreating("Note");
    auto content = std::make_unique<Fabrel::Note>();
    WidgetUploadsDetail::placeContent(*content, placement);
    content->backgroundColor() = backgroundColor;
    content->text() = text;
    content->title() = title;
    content->pinned() = placement.pinned;
    content->depth() = placement.depth;
    // An already completed future stands in for the adoption, so fileUpload waits for the commit
    // alone.
    return fileUpload(folder, title, QStringLiteral("Note"), std::move(content), Async::makeFuture());
  }

  // Walks up the hosts and accepts a Fabrel::Folder at any depth. The element itself is not
  // tested, so a folder without a folder above it gives false.
  bool WidgetTreeModel::isInsideUploadsFolder(const Tandel::Element& element)
  {
    for (const Attrix::Node* host = element.host(); host; host = host->host())
      if (dynamic_cast<const Fabrel::Folder*>(host))
        return true;
    return false;
  }

  // Returns the entry that holds the element as its content, or null. The pointer comparison
  // rejects an element that is hosted by an entry without being its content.
  Fabrel::FolderItem* WidgetTreeModel::uploadEntryOf(const Tandel::Element& element)
  {
    // An element without a host gives null here, as dynamic_cast passes null through.
    auto* entry = dynamic_cast<Fabrel::FolderItem*>(element.host());
    if (!entry || entry->content() != &element || !isInsideUploadsFolder(*entry))
      return nullptr;
    return entry;
  }

  // Builds the JSON array by hand from one compact object per upload. Without a canvas or uploads
  // folder the answer is an empty array, not an error.
  void WidgetTreeModel::getUploadList(int requestId)
  {
    QByteArray text("[");
    Fabrel::SharedCanvas* canvas = sharedCanvas();
    if (Fabrel::Folder* folder = canvas ? canvas->uploadFolder() : nullptr)
    {
      for (const auto& child : folder->attributes())
      {
        const auto* entry = dynamic_cast<const Fabrel::FolderItem*>(child.second);
        // Children that are not folder items, and entries without content, are both skipped.
        Fabrel::CanvasElement* content = entry ? entry->content() : nullptr;
        if (!content)
          continue;
        // The text is longer than the opening bracket only once an element was written. Testing
        // this instead of a loop index keeps the commas right when leading children are skipped.
        if (text.size() > 1)
          text += ',';
        text += QJsonDocument(elementJson(*content, false)).toJson(QJsonDocument::Compact);
      }
    }
    text += ']';
    m_callory.sendRawData(requestId, text);
  }

  // Names are unique without regard to case: with an entry "Image" in the folder, "image" is taken
  // too. The names in reserved must already be lower case, as they are inserted unchanged;
  // fileUpload stores them that way.
  QString WidgetTreeModel::makeUniqueUploadName(const QString& name, const Fabrel::Folder& folder,
                                                const std::set<QString>& reserved)
  {
    std::set<QString> taken = reserved;
    for (const auto& child : folder.attributes())
      if (const auto* entry = dynamic_cast<const Fabrel::FolderItem*>(child.second))
        taken.insert(entry->folderItemName.value().toLower());
    return Tessary::Folder::makeUniqueName(
      name, [&taken](const QString& candidate) { return !taken.contains(candidate.toLower()); },
      Tessary::Folder::NumberedNameStyle);
  }

  // Wraps the content in a new entry, commits it to the folder and returns a future for the item.
  // The future completes after the commit has succeeded and the file is adopted, in that order. If
  // either fails, the entry is freed or deleted again and the future fails.
  Async::Future<Fabrel::CanvasItem*> WidgetTreeModel::fileUpload(Fabrel::Folder& folder, const QString& title,
                                                                 const QString& defaultName,
                                                                 std::unique_ptr<Fabrel::CanvasItem> content,
                                                                 Async::Future<Async::Unit> adopted)
  {
    // The shared pointer is also captured by the continuations, which keeps the document
    // connection available for the transaction that may have to delete the entry.
    const std::shared_ptr<Tandel::DocumentConnection> document = folder.documentConnection();
    if (!document)
      throw RestapiError(QStringLiteral("The uploads folder belongs to no open document"),
                         ERR_CODE_INTERNAL_SERVER_ERROR);
    // An entry shows up among the folder's children only once its transaction is applied, so names
    // in flight are passed as well. Two untitled images sent together would otherwise both become
    // "Image"; the second now finds "image" reserved and gets another name.
    const QString name = makeUniqueUploadName(title.isEmpty() ? defaultName : title, folder, m_uploadNamesInFlight);
    auto entry = std::make_unique<Fabrel::FolderItem>();
    entry->initName();
    entry->folderItemName = name;
    // Taken before release empties the unique_ptr. From then on the entry owns the item, so this
    // pointer is valid only as long as the entry lives.
    Fabrel::CanvasItem* item = content.get();
    // The content is part of the entry's subtree, so one addition introduces
    // both.
    entry->addAttribute(QByteArrayLiteral("content"), content.release());
    Async::Future<Async::Unit> committed = Async::makeFuture();
    {
      Tandel::NodeTransaction transaction(*document);
      transaction.addNode(*entry, folder);
      committed = transaction.commit();
    }
    const QString reservedName = name.toLower();
    m_uploadNamesInFlight.insert(reservedName);
    // The replica takes the entry over when the server applies the
    // transaction; until then it is ours, and a refused one is freed (which
    // also ends its pending adoption).
    Fabrel::FolderItem* added = entry.release();
    // The raw pointer can't tell whether the entry still exists. The continuations test this weak
    // pointer first and touch added or item only if it has not expired.
    const std::weak_ptr<Attrix::Node> weakEntry = added->sharedPtr();
    return std::move(committed)
      .via(m_callory.mainThreadExecutor())
      .thenTry([this, alive = std::weak_ptr<int>(m_alive), reservedName, added, weakEntry,
                item](Async::Try<Async::Unit>&& outcome) -> Fabrel::CanvasItem* {
        // The reservation ends with either outcome. After a success the folder's own entry guards
        // the name, and after a refusal the name is free again.
        if (alive.lock())
          m_uploadNamesInFlight.erase(reservedName);
        if (outcome.hasException())
        {
          // An entry without a host was not taken over by the replica, so it is still ours to
          // delete. One that has a host belongs to the tree and must not be freed here.
          if (!weakEntry.expired() && !added->host())
            delete added;
          // Rethrowing skips the thenValue step below, so a refused entry does not wait for its
          // file.
          outcome.exception().throw_exception();
        }
        // The commit succeeded, but the entry may have been removed before this ran, and item
        // would then point to freed memory.
        if (weakEntry.expired())
          throw RestapiError(QStringLiteral("The new upload is gone"), ERR_CODE_INTERNAL_SERVER_ERROR);
        return item;
      })
      .thenValue([this, alive = std::weak_ptr<int>(m_alive), document, weakEntry, added, item,
                  adopted = std::move(adopted)](Fabrel::CanvasItem*) mutable {
        // The answer waits for the file: an item whose asset the store did
        // not take is taken back, and the request learns why.
        return std::move(adopted)
          .via(m_callory.mainThreadExecutor())
          .thenTry([alive, document, weakEntry, added,
                    item](Async::Try<Async::Unit>&& stored) -> Async::Future<Fabrel::CanvasItem*> {
            if (!stored.hasException())
            {
              // The entry (which owns the item) may have gone meanwhile.
              if (weakEntry.expired())
                throw RestapiError(QStringLiteral("The new upload is gone"), ERR_CODE_INTERNAL_SERVER_ERROR);
              return Async::makeFuture(item);
            }
            // Copied into a string because the exception ends with this lambda, while the reason
            // is needed after the deletion has finished.
            const QString reason = QString::fromStdString(stored.exception().what());
            // Already completed, so that the request is still answered when there is nothing to
            // delete: the model is gone, the entry is gone, or it no longer has a host.
            Async::Future<Async::Unit> removed = Async::makeFuture();
            if (alive.lock() && !weakEntry.expired() && added->host())
            {
              Tandel::NodeTransaction transaction(*document);
              transaction.deleteNode(*added);
              removed = transaction.commit();
            }
            // The outcome of the deletion is ignored on purpose of the answer: whether or not the
            // entry could be removed, the request gets the reason why the file was not stored.
            return std::move(removed).thenTry([reason](Async::Try<Async::Unit>&&) -> Fabrel::CanvasItem* {
              throw RestapiError::uploadNotStored(reason);
            });
          });
      });
  }

  // Answers a download request with the local path and original file name of the item's stored
  // file. Each way out sends a reply for the request id: bad request for an unsupported type, not
  // found for a missing item, or the error thrown while the path was checked.
  void WidgetTreeModel::getAsset(const Request& request, const std::type_index& itemType, const QString& itemId)
  {
    // Compared by exact type, so notes and plain Asset items are refused before the item is looked
    // up.
    static const std::set<std::type_index> downloadable = {typeid(Fabrel::ImageAsset), typeid(Fabrel::PDFAsset),
                                                           typeid(Fabrel::VideoAsset)};
    if (!downloadable.contains(itemType))
    {
      m_callory.sendErrorStatus(
        request.requestId, ERR_CODE_BAD_REQUEST,
        QStringLiteral("Widget type %1 does not support downloading assets").arg(widgetTypeStr(itemType)));
      return;
    }
    // Null both for an unknown id and for an element that is not an asset.
    auto* item = dynamic_cast<Fabrel::Asset*>(findElement(itemId));
    // typeid gives the item's real class, which must equal the requested one. The id of a PDF
    // asked for as an image is therefore answered as not found.
    if (!item || std::type_index(typeid(*item)) != itemType)
    {
      m_callory.sendErrorStatus(
        request.requestId, ERR_CODE_NOT_FOUND,
        QStringLiteral("Widget with type %1 and id %2 was not found").arg(widgetTypeStr(itemType), itemId));
      return;
    }
    try
    {
      // The front end serves whatever path it is given: only a file inside
      // the asset store leaves here.
      const QString path =
        ServedFiles::checkedPath(m_callory.server(), item->source().localPath().value(), docId(),
                                 item->source().publicHashHex().toUtf8(), "asset file of a download");
      m_callory.sendJson(request.requestId,
                         QJsonObject{{QStringLiteral("msg"), path},
                                     {QStringLiteral("original-filename"), item->findOriginalFilename()}});
    }
    catch (const std::exception&)
    {
      // A path that checkedPath refuses by throwing ends here, so no path is sent and the client
      // gets the exception as an error status.
      m_callory.sendErrorStatus(request.requestId, Async::ExceptionWrapper(std::current_exception()));
    }
  }
} // namespace Callory
