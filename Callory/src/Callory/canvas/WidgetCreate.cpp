// Callory/canvas/WidgetCreate.cpp - creating ordinary canvas items from a
// request: the parent and the request's file source are checked before
// anything is made, the common and per-kind keys are read with the typed
// readers (a value of the wrong type counts as absent), an item without a
// location lands at a random point around its parent's centre, and each item
// is built completely before one engine transaction adds it. The answer comes
// from the transaction's commit; a refused request adds nothing.
#include <Callory/canvas/WidgetTreeModel.hpp>

#include <Callory/base/Request.hpp>
#include <Callory/base/RequestValues.hpp>
#include <Callory/base/RestapiError.hpp>
#include <Callory/canvas/ItemKinds.hpp>
#include <Callory/core/Callory.hpp>
#include <Callory/core/UploadFiles.hpp>

#include <Fabrel/canvas/SharedCanvas.hpp>
#include <Fabrel/items/Anchor.hpp>
#include <Fabrel/items/Asset.hpp>
#include <Fabrel/items/AssetFile.hpp>
#include <Fabrel/items/Browser.hpp>
#include <Fabrel/items/Note.hpp>
#include <Fabrel/items/RemoteDesktop.hpp>
#include <Fabrel/items/Table.hpp>
#include <Fabrel/items/VideoStream.hpp>

#include <Tandel/base/Settings.hpp>
#include <Tandel/client/replica/DocumentConnection.hpp>
#include <Tandel/client/replica/NodeTransaction.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <Attrix/AttributeT.hpp>
#include <Attrix/AttributeTuple.hpp>
#include <Attrix/AttributeVectorContainer.hpp>
#include <Geomi/SizeT.hpp>
#include <Geomi/Vector2T.hpp>
#include <Torvik/formats/ColorPMA.hpp>
#include <Torvik/log/Trace.hpp>

#include <Async/Future.hpp>

#include <QtCore/QJsonValue>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <vector>

namespace Callory
{
  namespace WidgetCreateDetail
  {
    using ItemFuture = Async::Future<Fabrel::CanvasItem*>;

    /// The placement engine of the process: seeded once when the library is
    /// loaded, used on the main thread only (no lock).
    std::mt19937 placementEngine{std::random_device{}()};

    /// The size of a kind that keeps its class's size unless the request
    /// gives one.
    const Geomi::SizeT<float> NoSize(std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN());

    /// A table's grid comes from the request, and each of its cells is a node
    /// built in memory before the transaction: at most this many columns and
    /// rows (10,000 cells), far below the engine's bound of one transaction.
    constexpr int MaxTableGridSide = 100;

    /// What every ordinary item takes from the request.
    struct CommonValues
    {
      Geomi::Vector2T<float> location;
      float depth = 0.0f;
      float scale = 1.0f;
      bool pinned = false;
      QString title;
      QString originalFilename;
    };

    bool isFiniteSize(const Geomi::SizeT<float>& size)
    {
      return std::isfinite(size.width) && std::isfinite(size.height);
    }

    bool isAssetKind(const std::type_index& type)
    {
      return type == std::type_index(typeid(Fabrel::ImageAsset)) ||
             type == std::type_index(typeid(Fabrel::VideoAsset)) || type == std::type_index(typeid(Fabrel::PDFAsset));
    }

    /// Location, size (as received, or only when both components are
    /// finite), scale, pinned and depth, on the user layer of an item that
    /// belongs to no document yet.
    void placeItem(Fabrel::CanvasItem& item, const CommonValues& common, const Geomi::SizeT<float>& size,
                   bool sizeAsReceived)
    {
      item.location().setValue(common.location, Attrix::Attribute::USER);
      if (sizeAsReceived || isFiniteSize(size))
        item.size().setValue(size, Attrix::Attribute::USER);
      item.scale().setValue(common.scale, Attrix::Attribute::USER);
      item.pinned().setValue(common.pinned, Attrix::Attribute::USER);
      item.depth().setValue(common.depth, Attrix::Attribute::USER);
    }

    void traceCreation(const char* function, const char* text, const Fabrel::CanvasItem& item)
    {
      Torvik::Trace::trace("Callory", Torvik::Trace::DEBUG, "WidgetTreeModel::%s # %s %s", function, text,
                           item.name().constData());
    }

    /// Owns a new item until the replica adopts it. An item the replica did
    /// not adopt (a refused or failed commit leaves it without a host) is
    /// deleted with the last copy of this holder; an adopted one belongs to
    /// the replica's tree, which may also delete it meanwhile (the weak
    /// reference notices).
    class PendingItem
    {
    public:
      explicit PendingItem(std::unique_ptr<Fabrel::CanvasItem> item)
        : m_item(item.release()), m_alive(m_item->sharedPtr())
      {
      }
      ~PendingItem()
      {
        if (!m_alive.expired() && !m_item->host())
          delete m_item;
      }
      PendingItem(const PendingItem&) = delete;
      PendingItem& operator=(const PendingItem&) = delete;

      [[nodiscard]] Fabrel::CanvasItem& item() const { return *m_item; }
      /// The item once the replica's tree holds it; null before, after a
      /// refusal, and once it was deleted.
      [[nodiscard]] Fabrel::CanvasItem* adopted() const
      {
        return !m_alive.expired() && m_item->host() ? m_item : nullptr;
      }

    private:
      Fabrel::CanvasItem* m_item;
      std::weak_ptr<Attrix::Node> m_alive;
    };

    /// Adds the finished `made` under `parent` in one transaction of the
    /// parent's document connection (`fallback` when it has none); an anchor
    /// also writes `anchorIds` as the canvas's new "anchor-ids" there. Yields
    /// the item of the replica once the commit is done.
    ItemFuture addItem(std::unique_ptr<Fabrel::CanvasItem> made, Fabrel::CanvasItem& parent,
                       const std::shared_ptr<Tandel::DocumentConnection>& fallback,
                       Fabrel::SharedCanvas* anchorCanvas = nullptr, const std::vector<int64_t>& anchorIds = {})
    {
      auto pending = std::make_shared<PendingItem>(std::move(made));
      std::shared_ptr<Tandel::DocumentConnection> document = parent.documentConnection();
      if (!document)
        document = fallback;
      const QByteArray id = pending->item().name();
      Async::Future<Async::Unit> committed = Async::makeFuture();
      {
        Tandel::NodeTransaction transaction(*document);
        transaction.addNode(pending->item(), parent);
        if (anchorCanvas)
          transaction.setVectorAttributeValue(anchorCanvas->anchorIds, anchorIds);
        committed = transaction.commit();
      }
      return std::move(committed).thenValue([pending, id](Async::Unit) {
        Fabrel::CanvasItem* adopted = pending->adopted();
        if (!adopted)
          throw RestapiError(QStringLiteral("The new item %1 is not in the canvas").arg(QString::fromUtf8(id)),
                             ERR_CODE_INTERNAL_SERVER_ERROR);
        return adopted;
      });
    }

    ItemFuture failed(const QString& message, GoErrorCodeEnum code)
    {
      return Async::makeFuture<Fabrel::CanvasItem*>(RestapiError(message, code));
    }

    /// The text of a mandatory key: present (else "KEY parameter is
    /// mandatory") and a non-empty text (else "KEY can't be empty").
    std::optional<QString> mandatoryText(const VariantMap& parameters, const QString& key, QString& error)
    {
      if (!parameters.contains(key))
      {
        error = QStringLiteral("%1 parameter is mandatory").arg(key);
        return std::nullopt;
      }
      QString text = stringValue(parameters, key, QString());
      if (text.isEmpty())
      {
        error = QStringLiteral("%1 can't be empty").arg(key);
        return std::nullopt;
      }
      return text;
    }

    ItemFuture invalidItemArgument(const QString& error)
    {
      return Async::makeFuture<Fabrel::CanvasItem*>(std::invalid_argument(error.toStdString()));
    }

    /// One side of a table's grid: the value as an integer (2 when missing,
    /// 1 below 1 or when it has no numeric form); empty above the bound.
    std::optional<int> gridSide(const QVariantMap& grid, const QString& key)
    {
      const auto it = grid.constFind(key);
      if (it == grid.constEnd())
        return 2;
      bool ok = false;
      const double value = it->toDouble(&ok);
      if (!ok || !std::isfinite(value) || value < 1.0)
        return 1;
      if (value > double(MaxTableGridSide))
        return std::nullopt;
      return int(value);
    }

    ItemFuture createNote(Fabrel::CanvasItem& parent, const std::shared_ptr<Tandel::DocumentConnection>& document,
                          const CommonValues& common, const Geomi::SizeT<float>& size,
                          const Torvik::ColorPMA& backgroundColor, const QString& text,
                          std::optional<bool> autoTextColor, std::optional<Torvik::ColorPMA> textColor)
    {
      if (textColor && autoTextColor.value_or(false))
        return failed(QStringLiteral("Can't set color when text color selection is automatic"), ERR_CODE_CONFLICT);
      auto note = std::make_unique<Fabrel::Note>();
      note->initName();
      traceCreation("createNote", "Creating Note widget", *note);
      placeItem(*note, common, size, true);
      note->backgroundColor().setValue(backgroundColor, Attrix::Attribute::USER);
      note->text().setValue(text, Attrix::Attribute::USER);
      note->title().setValue(common.title, Attrix::Attribute::USER);
      // Without a text colour the note keeps its class default: the text
      // colour follows the background.
      if (textColor)
      {
        note->autoTextColor().setValue(false, Attrix::Attribute::USER);
        note->textColor().setValue(*textColor, Attrix::Attribute::USER);
      }
      return addItem(std::move(note), parent, document);
    }

    /// The parts every asset kind shares: placement, the file, the names;
    /// the adoption of the file (done at once without one).
    Async::Future<Async::Unit> prepareAsset(WidgetTreeModel& model, Fabrel::Asset& asset, const CommonValues& common,
                                            const Geomi::SizeT<float>& size, const QString& source)
    {
      placeItem(asset, common, size, false);
      asset.originalFilename().setValue(common.originalFilename, Attrix::Attribute::USER);
      asset.title().setValue(common.title, Attrix::Attribute::USER);
      // An asset without a file stays empty rather than failing an adoption
      // of nothing.
      if (source.isEmpty())
        return Async::makeFuture();
      return model.setSource(asset.source(), source);
    }

    /// The new asset item once its file is adopted too (the adoption
    /// completes on the main thread). An item whose file the store did not
    /// take is deleted again and the creation fails with the reason.
    ItemFuture withAdoption(ItemFuture created, Async::Future<Async::Unit> adopted)
    {
      return std::move(created).thenValue([adopted = std::move(adopted)](Fabrel::CanvasItem* item) mutable {
        const std::weak_ptr<Attrix::Node> weak = item->sharedPtr();
        return std::move(adopted).thenTry([weak, item](Async::Try<Async::Unit>&& stored) -> ItemFuture {
          if (weak.expired())
            throw RestapiError(QStringLiteral("The new item is gone"), ERR_CODE_INTERNAL_SERVER_ERROR);
          if (!stored.hasException())
            return Async::makeFuture(item);
          const QString reason = QString::fromStdString(stored.exception().what());
          Async::Future<Async::Unit> removed = Async::makeFuture();
          if (const std::shared_ptr<Tandel::DocumentConnection> document = item->documentConnection())
          {
            Tandel::NodeTransaction transaction(*document);
            transaction.deleteNode(*item);
            removed = transaction.commit();
          }
          return std::move(removed).thenTry([reason](Async::Try<Async::Unit>&&) -> Fabrel::CanvasItem* {
            throw RestapiError::uploadNotStored(reason);
          });
        });
      });
    }

    ItemFuture createImageAsset(WidgetTreeModel& model, Fabrel::CanvasItem& parent, const CommonValues& common,
                                const Geomi::SizeT<float>& size, const QString& source)
    {
      auto image = std::make_unique<Fabrel::ImageAsset>();
      image->initName();
      traceCreation("createImageAsset", "Creating Image widget", *image);
      Async::Future<Async::Unit> adopted = prepareAsset(model, *image, common, size, source);
      return withAdoption(addItem(std::move(image), parent, model.document()), std::move(adopted));
    }

    ItemFuture createVideoAsset(WidgetTreeModel& model, Fabrel::CanvasItem& parent, const CommonValues& common,
                                const Geomi::SizeT<float>& size, const QString& source,
                                Fabrel::PlaybackState playbackState, float seekPosition)
    {
      auto video = std::make_unique<Fabrel::VideoAsset>();
      video->initName();
      traceCreation("createVideoAsset", "Creating Video widget", *video);
      Async::Future<Async::Unit> adopted = prepareAsset(model, *video, common, size, source);
      video->playbackState().setValue(playbackState, Attrix::Attribute::USER);
      video->seekPosition().setValue(seekPosition, Attrix::Attribute::USER);
      // A video that starts out playing plays from the seek position now:
      // without the stamp its position would count from the epoch.
      if (playbackState == Fabrel::PlaybackState::Playing)
        video->seekTimestamp().setValue(Callory::currentServerTime(), Attrix::Attribute::USER);
      return withAdoption(addItem(std::move(video), parent, model.document()), std::move(adopted));
    }

    ItemFuture createPDFAsset(WidgetTreeModel& model, Fabrel::CanvasItem& parent, const CommonValues& common,
                              const Geomi::SizeT<float>& size, const QString& source, float index)
    {
      auto pdf = std::make_unique<Fabrel::PDFAsset>();
      pdf->initName();
      traceCreation("createPDFAsset", "Creating Pdf widget", *pdf);
      Async::Future<Async::Unit> adopted = prepareAsset(model, *pdf, common, size, source);
      pdf->index().setValue(index, Attrix::Attribute::USER);
      return withAdoption(addItem(std::move(pdf), parent, model.document()), std::move(adopted));
    }

    ItemFuture createBrowser(Fabrel::CanvasItem& parent, const std::shared_ptr<Tandel::DocumentConnection>& document,
                             const CommonValues& common, const Geomi::SizeT<float>& size, const QString& url,
                             bool transparentMode)
    {
      auto browser = std::make_unique<Fabrel::Browser>();
      browser->initName();
      traceCreation("createBrowser", "Creating Browser widget", *browser);
      placeItem(*browser, common, size, true);
      browser->source.setValue(url, Attrix::Attribute::USER);
      browser->transparentMode.setValue(transparentMode, Attrix::Attribute::USER);
      return addItem(std::move(browser), parent, document);
    }

    ItemFuture createAnchor(Fabrel::CanvasItem& parent, const std::shared_ptr<Tandel::DocumentConnection>& document,
                            const CommonValues& common, const Geomi::SizeT<float>& size, const QString& name)
    {
      auto* canvas = dynamic_cast<Fabrel::SharedCanvas*>(&parent);
      if (!canvas)
        return failed(QStringLiteral("Anchor parent is not a SharedCanvas widget"), ERR_CODE_INTERNAL_SERVER_ERROR);
      // The constructor gave the anchor a new node id ("anchor-id") on the
      // user layer.
      auto anchor = std::make_unique<Fabrel::Anchor>();
      anchor->initName();
      traceCreation("createAnchor", "Creating Anchor", *anchor);
      placeItem(*anchor, common, size, false);
      anchor->anchorName().setValue(name, Attrix::Attribute::USER);
      // Zero ids name no anchor: they leave the order with this change.
      std::vector<int64_t> ids = canvas->anchorIds.value();
      ids.erase(std::remove(ids.begin(), ids.end(), int64_t(0)), ids.end());
      ids.push_back(anchor->anchorId().value());
      return addItem(std::move(anchor), parent, document, canvas, ids);
    }

    ItemFuture createVideoInputWidget(Fabrel::CanvasItem& parent,
                                      const std::shared_ptr<Tandel::DocumentConnection>& document,
                                      const CommonValues& common, const QString& source, const QString& hostId)
    {
      auto stream = std::make_unique<Fabrel::ScreenShareStream>();
      stream->initName();
      traceCreation("createVideoInputWidget", "Creating VideoInput", *stream);
      placeItem(*stream, common, NoSize, false);
      stream->source.setValue(source, Attrix::Attribute::USER);
      stream->title.setValue(common.title, Attrix::Attribute::USER);
      stream->hostSite.setValue(hostId, Attrix::Attribute::USER);
      return addItem(std::move(stream), parent, document);
    }

    ItemFuture createTable(Fabrel::CanvasItem& parent, const std::shared_ptr<Tandel::DocumentConnection>& document,
                           const CommonValues& common, const Geomi::SizeT<float>& size,
                           const Geomi::SizeT<int>& gridSize)
    {
      auto table = std::make_unique<Fabrel::Table>(gridSize);
      table->initName();
      traceCreation("createTable", "Creating Table widget", *table);
      placeItem(*table, common, size, false);
      table->title.setValue(common.title, Attrix::Attribute::USER);
      table->createCells();
      return addItem(std::move(table), parent, document);
    }

    ItemFuture createIpVideo(Fabrel::CanvasItem& parent, const std::shared_ptr<Tandel::DocumentConnection>& document,
                             const CommonValues& common, const Geomi::SizeT<float>& size, const QString& source)
    {
      auto stream = std::make_unique<Fabrel::IPVideoStream>();
      stream->initName();
      traceCreation("createIpVideo", "Creating IpVideo", *stream);
      placeItem(*stream, common, size, false);
      stream->source.setValue(source, Attrix::Attribute::USER);
      if (!common.title.isEmpty())
        stream->title.setValue(common.title, Attrix::Attribute::USER);
      return addItem(std::move(stream), parent, document);
    }

    ItemFuture createRdpConnection(Fabrel::CanvasItem& parent,
                                   const std::shared_ptr<Tandel::DocumentConnection>& document,
                                   const CommonValues& common, const Geomi::SizeT<float>& size,
                                   const QString& connectionName)
    {
      auto connection = std::make_unique<Fabrel::RdpConnection>();
      connection->initName();
      traceCreation("createRdpConnection", "Creating RdpConnection", *connection);
      placeItem(*connection, common, size, false);
      connection->connectionName.setValue(connectionName, Attrix::Attribute::USER);
      if (!common.title.isEmpty())
        connection->title.setValue(common.title, Attrix::Attribute::USER);
      return addItem(std::move(connection), parent, document);
    }
  } // namespace WidgetCreateDetail

  Geomi::Vector2T<float> WidgetTreeModel::defaultLocation(const Geomi::SizeT<float>& parentSize)
  {
    using WidgetCreateDetail::placementEngine;
    // Two 32-bit draws make one double in [0, 1) of 53 random bits: the
    // second draw gives the high 32 bits, the first one's top 21 the rest.
    const auto axis = [](float s) {
      const uint64_t a = uint64_t(placementEngine());
      const uint64_t b = uint64_t(placementEngine());
      const double u = double((b << 21) | (a >> 11)) * 0x1p-53;
      const float lo = -(s * 0.125f);
      const float hi = s * 0.125f;
      const float offset = float(u * (double(hi) - double(lo)) + double(lo));
      return offset + s * 0.5f;
    };
    const float x = axis(parentSize.width);
    const float y = axis(parentSize.height);
    return Geomi::Vector2T<float>(x, y);
  }

  void WidgetTreeModel::seedPlacementForTest(uint32_t seed) { WidgetCreateDetail::placementEngine.seed(seed); }

  void WidgetTreeModel::createItemFromRequest(const Request& request, const std::type_index& itemType,
                                              const VariantMap& parameters)
  {
    using WidgetCreateDetail::isAssetKind;
    const int requestId = request.requestId;
    Tandel::Element& root = m_document->documentRoot();
    // Anchors are always placed under the canvas root.
    const bool anchor = itemType == std::type_index(typeid(Fabrel::Anchor));
    const QString parentId = anchor ? QString() : parameters.value(QStringLiteral("parent_id")).toString();
    Tandel::Element* parentElement = parentId.isEmpty() ? &root : findElement(parentId);
    const QString shownId = parentId.isEmpty() ? QString::fromUtf8(root.name()) : parentId;
    // Every refusal is answered through the creation's future, like the
    // failures of the creation itself: one answer on one path.
    const auto refuse = [&](const QString& message, GoErrorCodeEnum code) {
      answerCreation(requestId, Async::makeFuture<Fabrel::CanvasElement*>(RestapiError(message, code)));
    };
    if (!parentElement)
    {
      refuse(QStringLiteral("There's no node with ID %1 in the document").arg(shownId), ERR_CODE_NOT_FOUND);
      return;
    }
    // Numbers for single-precision attributes: one beyond that range would
    // be stored as an infinity.
    static const QStringList singlePrecisionKeys = {QStringLiteral("location"),      QStringLiteral("size"),
                                                    QStringLiteral("depth"),         QStringLiteral("scale"),
                                                    QStringLiteral("seek_position"), QStringLiteral("index")};
    if (const std::optional<QString> fault = singlePrecisionFault(parameters, singlePrecisionKeys))
    {
      refuse(*fault, ERR_CODE_BAD_REQUEST);
      return;
    }
    auto* parent = dynamic_cast<Fabrel::CanvasItem*>(parentElement);
    if (!parent)
    {
      refuse(QStringLiteral("Node with ID %1 is not a widget").arg(shownId), ERR_CODE_NOT_FOUND);
      return;
    }
    // Only the front end names a file of the server for a request: its own
    // upload. Any other path would make the server adopt a file of the
    // caller's choosing.
    if (isAssetKind(itemType))
    {
      const QString source = stringValue(parameters, QStringLiteral("source"), QString());
      if (!source.isEmpty() && !isUploadFile(source))
      {
        refuse(QStringLiteral("source must be an upload of this request"), ERR_CODE_BAD_REQUEST);
        return;
      }
    }
    answerCreation(requestId, createWidgetImpl(itemType, parameters, *parent).thenValue([](Fabrel::CanvasItem* item) {
      return static_cast<Fabrel::CanvasElement*>(item);
    }));
  }

  Async::Future<Fabrel::CanvasItem*> WidgetTreeModel::createWidgetImpl(const std::type_index& itemType,
                                                                       const VariantMap& parameters,
                                                                       Fabrel::CanvasItem& parent)
  {
    using namespace WidgetCreateDetail;
    // Drawn for every item, also one with a location, so that the engine's
    // sequence does not depend on the requests' keys.
    const Geomi::Vector2T<float> placed = defaultLocation(parent.size().value());
    CommonValues common;
    common.location = vector2Value(parameters, QStringLiteral("location"), placed);
    common.depth = floatValue(parameters, QStringLiteral("depth"), 0.0f);
    common.scale = floatValue(parameters, QStringLiteral("scale"), 1.0f);
    common.pinned = boolValue(parameters, QStringLiteral("pinned"), false);
    common.title = stringValue(parameters, QStringLiteral("title"), QString());
    common.originalFilename = stringValue(parameters, QStringLiteral("original_filename"), QString());
    const auto size = [&](const Geomi::SizeT<float>& defaultSize) {
      return sizeValue(parameters, QStringLiteral("size"), defaultSize);
    };
    const auto text = [&](const char* key, const QString& defaultText = QString()) {
      return stringValue(parameters, QString::fromLatin1(key), defaultText);
    };
    const std::type_index type = itemType;

    if (type == std::type_index(typeid(Fabrel::Note)))
    {
      const Geomi::SizeT<float> noteSize = size(Geomi::SizeT<float>(300.0f, 300.0f));
      const Torvik::ColorPMA background = colorValue(parameters, QStringLiteral("background_color"), "#FFFFFF");
      const std::optional<Torvik::ColorPMA> textColor = optionalColor(parameters, QStringLiteral("text_color"));
      const std::optional<bool> autoTextColor = optionalBool(parameters, QStringLiteral("auto_text_color"));
      return createNote(parent, m_document, common, noteSize, background, text("text"), autoTextColor, textColor);
    }
    if (type == std::type_index(typeid(Fabrel::ImageAsset)))
    {
      const Geomi::SizeT<float> imageSize = size(NoSize);
      return createImageAsset(*this, parent, common, imageSize, text("source"));
    }
    if (type == std::type_index(typeid(Fabrel::Browser)))
    {
      const Geomi::SizeT<float> browserSize = size(Geomi::SizeT<float>(1200.0f, 800.0f));
      QString url = text("url");
      if (url.isEmpty())
      {
        const auto legacy = parameters.constFind(QStringLiteral("Url"));
        if (legacy != parameters.constEnd() && legacy->userType() == QMetaType::QString)
          url = legacy->toString();
        else
          url = m_callory.server()
                  .settings()
                  .value(QStringLiteral("rest-api/default-browser-url"), QStringLiteral("about:blank"))
                  .toString();
      }
      const bool transparentMode = boolValue(parameters, QStringLiteral("transparent_mode"), false);
      return createBrowser(parent, m_document, common, browserSize, url, transparentMode);
    }
    if (type == std::type_index(typeid(Fabrel::VideoAsset)))
    {
      const Geomi::SizeT<float> videoSize = size(NoSize);
      const QString source = text("source");
      const Fabrel::PlaybackState state =
        playbackStateValue(parameters, QStringLiteral("playback_state"), Fabrel::PlaybackState::Stopped);
      const float seekPosition = floatValue(parameters, QStringLiteral("seek_position"), 0.0f);
      return createVideoAsset(*this, parent, common, videoSize, source, state, seekPosition);
    }
    if (type == std::type_index(typeid(Fabrel::PDFAsset)))
    {
      const Geomi::SizeT<float> pdfSize = size(NoSize);
      const QString source = text("source");
      const float index = floatValue(parameters, QStringLiteral("index"), 1.0f);
      return createPDFAsset(*this, parent, common, pdfSize, source, index);
    }
    if (type == std::type_index(typeid(Fabrel::Anchor)))
    {
      const Geomi::SizeT<float> anchorSize = size(Geomi::SizeT<float>(1200.0f, 800.0f));
      return createAnchor(parent, m_document, common, anchorSize, text("anchor_name", QStringLiteral("New anchor")));
    }
    if (type == std::type_index(typeid(Fabrel::ScreenShareStream)))
    {
      QString error;
      const std::optional<QString> source = mandatoryText(parameters, QStringLiteral("source"), error);
      if (!source)
        return invalidItemArgument(error);
      const std::optional<QString> hostId = mandatoryText(parameters, QStringLiteral("host-id"), error);
      if (!hostId)
        return invalidItemArgument(error);
      return createVideoInputWidget(parent, m_document, common, *source, *hostId);
    }
    if (type == std::type_index(typeid(Fabrel::Table)))
    {
      const Geomi::SizeT<float> tableSize = size(Fabrel::Table::defaultTableSize());
      Geomi::SizeT<int> grid(2, 2);
      const auto gridValue = parameters.constFind(QStringLiteral("grid_size"));
      if (gridValue != parameters.constEnd() && gridValue->userType() == QMetaType::QVariantMap)
      {
        const QVariantMap map = gridValue->toMap();
        const std::optional<int> columns = gridSide(map, QStringLiteral("columns"));
        const std::optional<int> rows = gridSide(map, QStringLiteral("rows"));
        if (!columns || !rows)
          return failed(QStringLiteral("grid_size may have at most %1 columns and %1 rows").arg(MaxTableGridSide),
                        ERR_CODE_BAD_REQUEST);
        grid = Geomi::SizeT<int>(*columns, *rows);
      }
      return createTable(parent, m_document, common, tableSize, grid);
    }
    if (type == std::type_index(typeid(Fabrel::IPVideoStream)))
    {
      QString error;
      const std::optional<QString> source = mandatoryText(parameters, QStringLiteral("source"), error);
      if (!source)
        return invalidItemArgument(error);
      const Geomi::SizeT<float> streamSize = size(Geomi::SizeT<float>(800.0f, 450.0f));
      return createIpVideo(parent, m_document, common, streamSize, *source);
    }
    if (type == std::type_index(typeid(Fabrel::RdpConnection)))
    {
      QString error;
      const std::optional<QString> name = mandatoryText(parameters, QStringLiteral("connection-name"), error);
      if (!name)
        return invalidItemArgument(error);
      const Geomi::SizeT<float> rdpSize = size(Geomi::SizeT<float>(1920.0f, 1080.0f));
      return createRdpConnection(parent, m_document, common, rdpSize, *name);
    }
    return failed(QStringLiteral("WidgetType %1 is not supported").arg(widgetTypeStr(type)), ERR_CODE_BAD_REQUEST);
  }
} // namespace Callory
