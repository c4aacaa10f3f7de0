// Callory/canvas/WidgetUpdate.cpp - item updates from a PATCH body.
//
// Every key of one PATCH is recorded in one engine transaction; the answer
// comes from its commit, so the caller learns what the engine decided (a
// refusal of the viewer's change, a lock another connection holds) and the
// item's JSON in the answer is the state the engine accepted. A key refused
// after others (a depth below 1, a note or PDF key) ends the recording: the
// keys before it are committed, then the refusal is answered.
#include <Callory/canvas/WidgetTreeModel.hpp>

#include <Callory/canvas/WidgetTreeAnswers.hpp>

#include <Callory/base/Request.hpp>
#include <Callory/base/RequestValues.hpp>
#include <Callory/base/RestapiError.hpp>
#include <Callory/canvas/ItemJson.hpp>
#include <Callory/core/Callory.hpp>
#include <Callory/core/ElementTags.hpp>
#include <Callory/core/GarbageCollectable.hpp>

#include <Attrix/AttributeTuple.hpp>
#include <Attrix/AttributeVectorContainer.hpp>
#include <Fabrel/canvas/SharedCanvas.hpp>
#include <Fabrel/items/Anchor.hpp>
#include <Fabrel/items/Asset.hpp>
#include <Fabrel/items/Browser.hpp>
#include <Fabrel/items/CanvasElement.hpp>
#include <Fabrel/items/CanvasItem.hpp>
#include <Fabrel/items/Note.hpp>
#include <Fabrel/items/RemoteDesktop.hpp>
#include <Fabrel/items/Table.hpp>
#include <Fabrel/items/VideoOutputAnchor.hpp>
#include <Fabrel/items/VideoStream.hpp>
#include <Tandel/client/replica/DocumentConnection.hpp>
#include <Tandel/client/replica/NodeTransaction.hpp>

#include <Async/Future.hpp>
#include <Async/Unit.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QJsonValue>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace Callory
{
  namespace WidgetUpdateDetail
  {
    using Map = QMap<QString, QVariant>;

    /// A refusal that ends an update after the keys recorded before it.
    struct Refusal
    {
      // ERR_CODE_SUCCESS means that nothing was refused; answerElementFromCommit then answers with
      // the element instead of an error.
      GoErrorCodeEnum code = ERR_CODE_SUCCESS;
      QString text;
    };

    /// The keys of an update whose numbers go into single-precision attributes.
    const QStringList& singlePrecisionUpdateKeys()
    {
      // A new update key that ends up in a float attribute belongs in this list, or a number
      // beyond the float range would get past the check in setWidgetImpl and be stored as an
      // infinity.
      static const QStringList keys = {QStringLiteral("location"),
                                       QStringLiteral("size"),
                                       QStringLiteral("depth"),
                                       QStringLiteral("scale"),
                                       QStringLiteral("index"),
                                       QStringLiteral("main_frame_scroll_offset"),
                                       QStringLiteral("playback_position"),
                                       QStringLiteral("anchor_index")};
      return keys;
    }

    /// Numbers in refusal texts: general format, at most six significant
    /// digits.
    QString numberText(double value) { return QString::number(value, 'g', 6); }

    // The current colour written as text, in the form colorValue takes as its fallback, so an
    // unusable colour in the request keeps the present one.
    QByteArray colorDefault(const Torvik::ColorPMA& color) { return colorText(color).toLatin1(); }

    /// Whether `candidate` is `item` or lies below it: moving `item` there
    /// would make the canvas tree a cycle.
    bool isItemOrBelow(const Attrix::Node& item, const Attrix::Node* candidate)
    {
      // Climbs from the candidate through its hosts to the top. With A holding B and B holding C,
      // moving A under C meets C, B, A and gives true; moving C under A does not meet C and gives
      // false. A null candidate gives false.
      for (const Attrix::Node* node = candidate; node; node = node->host())
        if (node == &item)
          return true;
      return false;
    }

    /// A text key: recorded only when present; a value of another kind
    /// keeps the current text.
    void setText(Tandel::NodeTransaction& transaction, const Map& parameters, const QString& key,
                 const Attrix::AttributeT<QString>& attribute)
    {
      if (parameters.contains(key))
        transaction.setAttributeValue(attribute, stringValue(parameters, key, attribute.value()));
    }

    void setBool(Tandel::NodeTransaction& transaction, const Map& parameters, const QString& key,
                 const Attrix::AttributeT<bool>& attribute)
    {
      if (parameters.contains(key))
        transaction.setAttributeValue(attribute, boolValue(parameters, key, attribute.value()));
    }

    void setTitleAndFilename(Tandel::NodeTransaction& transaction, Fabrel::Asset& asset, const Map& parameters)
    {
      setText(transaction, parameters, QStringLiteral("title"), asset.title());
      setText(transaction, parameters, QStringLiteral("original_filename"), asset.originalFilename());
    }

    /// The note keys; a refusal text when a text colour comes with automatic
    /// text colouring on.
    std::optional<QString> setNote(Tandel::NodeTransaction& transaction, Fabrel::Note& note, const Map& parameters)
    {
      // These texts and the background are recorded before the text colour can be refused, so they
      // are committed even when the caller gets the refusal.
      setText(transaction, parameters, QStringLiteral("text"), note.text());
      setText(transaction, parameters, QStringLiteral("title"), note.title());
      const QString backgroundKey = QStringLiteral("background_color");
      if (parameters.contains(backgroundKey))
        transaction.setAttributeValue(
          note.backgroundColor(), colorValue(parameters, backgroundKey, colorDefault(note.backgroundColor().value())));
      std::optional<Torvik::ColorPMA> textColor;
      const QString textColorKey = QStringLiteral("text_color");
      if (parameters.contains(textColorKey))
        textColor = colorValue(parameters, textColorKey, colorDefault(note.textColor().value()));
      const std::optional<bool> autoTextColor = optionalBool(parameters, QStringLiteral("auto_text_color"));
      // An explicit text colour and automatic colouring exclude each other. "text_color" with
      // "auto_text_color" true is refused; "text_color" alone, or with false, sets the colour and
      // turns the automatic choice off; "auto_text_color" alone is recorded as given.
      if (textColor)
      {
        if (autoTextColor.value_or(false))
          return QStringLiteral("Can't set color when text color selection is automatic");
        transaction.setAttributeValue(note.textColor(), *textColor);
        transaction.setAttributeValue(note.autoTextColor(), false);
      }
      else if (autoTextColor)
      {
        transaction.setAttributeValue(note.autoTextColor(), *autoTextColor);
      }
      return std::nullopt;
    }

    /// The PDF keys; a refusal text for a page index below 0.
    std::optional<QString> setPdf(Tandel::NodeTransaction& transaction, Fabrel::PDFAsset& pdf, const Map& parameters)
    {
      // Title and file name come first, so a request with a new title and index -1 changes the
      // title and is answered with the refusal.
      setTitleAndFilename(transaction, pdf, parameters);
      const QString key = QStringLiteral("index");
      if (!parameters.contains(key))
        return std::nullopt;
      // A value that is not a number falls back to the current index, so it is not refused but
      // leaves the page as it is.
      const float index = floatValue(parameters, key, pdf.index().value());
      if (index < 0)
        return QStringLiteral("PDF index must be >= 0, got %1").arg(numberText(index));
      transaction.setAttributeValue(pdf.index(), index);
      return std::nullopt;
    }

    void setBrowser(Tandel::NodeTransaction& transaction, Fabrel::Browser& browser, const Map& parameters)
    {
      // The request's "url" is kept in the attribute called source.
      setText(transaction, parameters, QStringLiteral("url"), browser.source);
      setBool(transaction, parameters, QStringLiteral("transparent_mode"), browser.transparentMode);
      const QString key = QStringLiteral("main_frame_scroll_offset");
      if (parameters.contains(key))
        transaction.setAttributeValue(browser.mainFrameScrollOffset,
                                      vector2Value(parameters, key, browser.mainFrameScrollOffset.value()));
    }

    void setVideo(Tandel::NodeTransaction& transaction, Fabrel::VideoAsset& video, const Map& parameters,
                  Torvik::TimeStamp now)
    {
      setTitleAndFilename(transaction, video, parameters);
      const QString stateKey = QStringLiteral("playback_state");
      const QString positionKey = QStringLiteral("playback_position");
      const Fabrel::PlaybackState current = video.playbackState().value();
      if (parameters.contains(stateKey))
      {
        // A state that can't be read falls back to the current one, so it does not start or stop
        // the video.
        const Fabrel::PlaybackState state = playbackStateValue(parameters, stateKey, current);
        // Position and timestamp are recorded as a pair: the position is the one that held at that
        // moment. Pausing needs a new pair, or the stored position would still be the one from the
        // last seek. A position in the same request makes this step unnecessary, as the block
        // below records it.
        if (state == Fabrel::PlaybackState::Paused && current == Fabrel::PlaybackState::Playing &&
            !parameters.contains(positionKey))
        {
          // The position the video has reached now stays where it is.
          const float position = std::max(0.0f, playbackPosition(video, now));
          transaction.setAttributeValue(video.seekPosition(), position);
          transaction.setAttributeValue(video.seekTimestamp(), now);
        }
        transaction.setAttributeValue(video.playbackState(), state);
      }
      if (parameters.contains(positionKey))
      {
        // Applies whatever the playback state is, and takes the same "now" as the pause above, so
        // one request uses a single moment throughout.
        transaction.setAttributeValue(video.seekPosition(),
                                      floatValue(parameters, positionKey, video.seekPosition().value()));
        transaction.setAttributeValue(video.seekTimestamp(), now);
      }
      setBool(transaction, parameters, QStringLiteral("muted"), video.muted());
    }

    /// Moves `anchorId` to `newIndex` in the canvas's anchor order; an index
    /// past the end, an id not in the order or one already there changes
    /// nothing.
    void setAnchorIndex(Tandel::NodeTransaction& transaction, Fabrel::SharedCanvas& canvas, int64_t anchorId,
                        int newIndex)
    {
      // Works on a copy and records the whole new order as one vector value, so the canvas itself
      // is untouched until the commit.
      std::vector<int64_t> ids = canvas.anchorIds.value();
      if (newIndex < 0 || size_t(newIndex) >= ids.size())
        return;
      const auto found = std::find(ids.begin(), ids.end(), anchorId);
      if (found == ids.end() || found - ids.begin() == newIndex)
        return;
      // The index counts in the order after removal. Moving 10 to index 2 in 10, 20, 30, 40 first
      // leaves 20, 30, 40 and then gives 20, 30, 10, 40. The last valid index, 3, equals the
      // shortened size and so inserts at the end.
      ids.erase(found);
      ids.insert(ids.begin() + newIndex, anchorId);
      transaction.setVectorAttributeValue(canvas.anchorIds, ids);
    }

    void setAnchor(Tandel::NodeTransaction& transaction, Fabrel::Anchor& anchor, Fabrel::SharedCanvas* canvas,
                   const Map& parameters)
    {
      setText(transaction, parameters, QStringLiteral("anchor_name"), anchor.anchorName());
      // Truncated towards zero, as the order's positions are whole numbers;
      // one beyond int's range is past the end as well.
      const float requested = floatValue(parameters, QStringLiteral("anchor_index"), -1.0f);
      // An absent key reads as -1 and changes nothing; 2.9 becomes 2, and -0.5 is already below 0
      // and is dropped. The upper bound is tested before the cast because converting a float
      // outside int's range is undefined in C++.
      const int index = requested >= 0 && requested < 2147483648.0f ? int(requested) : -1;
      // Without a canvas there is no order to change; the name recorded above still counts.
      if (index >= 0 && canvas)
        setAnchorIndex(transaction, *canvas, anchor.anchorId().value(), index);
    }

    /// The keys of the item's route kind (not of its class: the generic
    /// route has none); a refusal ends the update.
    std::optional<Refusal> setKindKeys(Tandel::NodeTransaction& transaction, Fabrel::CanvasItem& item,
                                       const std::type_index& kind, Fabrel::SharedCanvas* canvas, const Map& parameters)
    {
      // Compares for the exact type, so a kind that has no branch below records nothing here. The
      // dynamic_cast in each branch then makes sure that the item really is of the route's class
      // before its attributes are used.
      const auto is = [&kind](const std::type_info& type) { return kind == std::type_index(type); };
      if (is(typeid(Fabrel::Note)))
      {
        if (auto* note = dynamic_cast<Fabrel::Note*>(&item))
          if (std::optional<QString> failed = setNote(transaction, *note, parameters))
            return Refusal{ERR_CODE_CONFLICT, *failed};
      }
      else if (is(typeid(Fabrel::PDFAsset)))
      {
        if (auto* pdf = dynamic_cast<Fabrel::PDFAsset*>(&item))
          if (std::optional<QString> failed = setPdf(transaction, *pdf, parameters))
            return Refusal{ERR_CODE_BAD_REQUEST, *failed};
      }
      else if (is(typeid(Fabrel::ImageAsset)))
      {
        if (auto* image = dynamic_cast<Fabrel::ImageAsset*>(&item))
          setTitleAndFilename(transaction, *image, parameters);
      }
      else if (is(typeid(Fabrel::Browser)))
      {
        if (auto* browser = dynamic_cast<Fabrel::Browser*>(&item))
          setBrowser(transaction, *browser, parameters);
      }
      else if (is(typeid(Fabrel::VideoAsset)))
      {
        // The server's time is read once here and handed down, so the position and the timestamp
        // that setVideo records belong together.
        if (auto* video = dynamic_cast<Fabrel::VideoAsset*>(&item))
          setVideo(transaction, *video, parameters, Callory::currentServerTime());
      }
      else if (is(typeid(Fabrel::Anchor)))
      {
        if (auto* anchor = dynamic_cast<Fabrel::Anchor*>(&item))
          setAnchor(transaction, *anchor, canvas, parameters);
      }
      else if (is(typeid(Fabrel::Table)))
      {
        if (auto* table = dynamic_cast<Fabrel::Table*>(&item))
          setText(transaction, parameters, QStringLiteral("title"), table->title);
      }
      else if (is(typeid(Fabrel::VideoOutputAnchor)))
      {
        if (auto* anchor = dynamic_cast<Fabrel::VideoOutputAnchor*>(&item))
          setText(transaction, parameters, QStringLiteral("title"), anchor->title);
      }
      else if (is(typeid(Fabrel::IPVideoStream)))
      {
        if (auto* stream = dynamic_cast<Fabrel::IPVideoStream*>(&item))
        {
          setText(transaction, parameters, QStringLiteral("title"), stream->title);
          setText(transaction, parameters, QStringLiteral("source"), stream->source);
        }
      }
      else if (is(typeid(Fabrel::ScreenShareStream)))
      {
        if (auto* stream = dynamic_cast<Fabrel::ScreenShareStream*>(&item))
          setText(transaction, parameters, QStringLiteral("title"), stream->title);
      }
      else if (is(typeid(Fabrel::RdpConnection)))
      {
        if (auto* connection = dynamic_cast<Fabrel::RdpConnection*>(&item))
        {
          setText(transaction, parameters, QStringLiteral("title"), connection->title);
          // This key is spelled with a hyphen, unlike the underscores in the other keys.
          setText(transaction, parameters, QStringLiteral("connection-name"), connection->connectionName);
        }
      }
      return std::nullopt;
    }

    /// The largest depth of the canvas items under `parent`, counting `item`
    /// (which may be on its way there) at `itemDepth`.
    float largestSiblingDepth(const Attrix::Node& parent, const Fabrel::CanvasItem& item, float itemDepth)
    {
      // Never less than 1, the smallest depth a request may set. With siblings at 3 and 7 and the
      // item at 2 the result is 7; with the item at 9 it is 9.
      float largest = std::max(1.0f, itemDepth);
      for (const auto& entry : parent.attributes())
      {
        const auto* sibling = dynamic_cast<const Fabrel::CanvasItem*>(entry.second);
        // The item may already be among the children; its stored depth is passed over because
        // itemDepth, possibly a new value from the request, stands in for it.
        if (sibling && sibling != &item)
          largest = std::max(largest, sibling->depth().value());
      }
      return largest;
    }
  } // namespace WidgetUpdateDetail

  // Refusals up to the creation of the transaction leave the item untouched. From there on each
  // way out goes through finish, which commits what has been recorded and answers once the commit
  // is done. Unreadable numbers for location, size, depth or scale are logged and skipped, and the
  // rest of the request still applies.
  void WidgetTreeModel::setWidgetImpl(int requestId, Fabrel::CanvasItem& item, const std::type_index& elementType,
                                      const VariantMap& parameters)
  {
    using namespace WidgetUpdateDetail;
    // Kept as a copy because the answer is sent after the commit, when the item may no longer
    // exist and has to be looked up by id.
    const QByteArray itemId = item.name();
    if (!m_document || m_document->isViewOnly())
    {
      m_callory.sendErrorStatus(requestId, ERR_CODE_FORBIDDEN, QStringLiteral("View-only users cannot modify widgets"));
      return;
    }

    // Numbers for single-precision attributes are checked before anything is
    // recorded: one beyond that range would be stored as an infinity.
    if (const std::optional<QString> fault = singlePrecisionFault(parameters, singlePrecisionUpdateKeys()))
    {
      m_callory.sendErrorStatus(requestId, ERR_CODE_BAD_REQUEST, *fault);
      return;
    }

    // The new parent is checked before anything is recorded.
    const QString parentKey = QStringLiteral("parent_id");
    Fabrel::CanvasItem* newParent = nullptr;
    if (parameters.contains(parentKey))
    {
      const QString parentId = parameters.value(parentKey).toString();
      // An empty "parent_id" means the document's root, not an unknown id; the message further
      // down therefore takes the root's own name when the request has none to show.
      Tandel::Element* found = parentId.isEmpty() ? &m_document->documentRoot() : findElement(parentId);
      if (!found)
      {
        m_callory.sendErrorStatus(requestId, ERR_CODE_NOT_FOUND,
                                  QStringLiteral("There is no node with ID %1 in the document").arg(parentId));
        return;
      }
      // An element can exist without being able to hold widgets, a connector for instance if it is
      // no canvas item, so the kind is checked apart from the existence.
      newParent = dynamic_cast<Fabrel::CanvasItem*>(found);
      if (!newParent)
      {
        m_callory.sendErrorStatus(requestId, ERR_CODE_NOT_FOUND,
                                  QStringLiteral("Node with ID %1 is not a widget")
                                    .arg(parentId.isEmpty() ? QString::fromUtf8(found->name()) : parentId));
        return;
      }
      if (isItemOrBelow(item, newParent))
      {
        m_callory.sendErrorStatus(
          requestId, ERR_CODE_BAD_REQUEST,
          QStringLiteral("Node with ID %1 can't be moved under itself").arg(QString::fromUtf8(itemId)));
        return;
      }
    }

    Tandel::NodeTransaction transaction(*m_document);
    // Commits even when there is a refusal, which is what keeps the keys recorded before it. Call
    // it once on a path and return right after.
    const auto finish = [&](const Refusal& refusal) {
      answerElementFromCommit(requestId, transaction.commit(), itemId, refusal.code, refusal.text);
    };

    const QString locationKey = QStringLiteral("location");
    // Naming the parent the item already has records no move.
    if (newParent && newParent != item.host())
    {
      if (!parameters.contains(locationKey))
        Torvik::Trace::trace("Callory", Torvik::Trace::ERROR,
                             "Reparenting widget %s without location — coordinates will be interpreted relative to "
                             "new parent",
                             itemId.constData());
      // Recorded ahead of the location, because the coordinates that follow are meant relative to
      // the new parent.
      transaction.reparentNode(item, newParent);
    }

    if (parameters.contains(locationKey))
    {
      // NaN serves as the fallback that marks an unreadable value. One bad coordinate discards the
      // pair, so the item does not move along a single axis.
      const Geomi::Vector2T<float> location = vector2Value(parameters, locationKey, Geomi::Vector2T<float>(NAN, NAN));
      if (std::isnan(location.x) || std::isnan(location.y))
        Torvik::Trace::trace("Callory", Torvik::Trace::ERROR, "Ignoring invalid Location change request for node ID %s",
                             itemId.constData());
      else
        transaction.setAttributeValue(item.location(), location);
    }

    const QString sizeKey = QStringLiteral("size");
    if (parameters.contains(sizeKey))
    {
      Geomi::SizeT<float> size = sizeValue(parameters, sizeKey, Geomi::SizeT<float>(NAN, NAN));
      if (std::isnan(size.width) || std::isnan(size.height))
        Torvik::Trace::trace("Callory", Torvik::Trace::ERROR, "Ignoring invalid Size change request for node ID %s",
                             itemId.constData());
      else if (size.width <= 0 || size.height <= 0)
        Torvik::Trace::trace("Callory", Torvik::Trace::ERROR,
                             "Ignoring invalid size (zero/negative dimension) for widget");
      else
      {
        const Geomi::SizeT<float> current = item.size().value();
        // Decided by the route's type, not by the item's class: the same image resized through the
        // generic route takes the requested size as it is.
        const bool keepsAspect = elementType == std::type_index(typeid(Fabrel::ImageAsset)) ||
                                 elementType == std::type_index(typeid(Fabrel::VideoAsset));
        if (keepsAspect && current.width > 0 && current.height > 0)
        {
          const float ratio = current.width / current.height;
          // Shrinks one side so that the result fits into the requested box. For an item of 400 by
          // 200 the ratio is 2: a request of 300 by 300 gives 300 by 150, and one of 500 by 100
          // gives 200 by 100. Current sides of 0 skip this step, as they have no ratio.
          if (size.width / size.height > ratio)
            size.width = size.height * ratio;
          else
            size.height = size.width / ratio;
        }
        transaction.setAttributeValue(item.size(), size);
      }
    }

    // The depth is recorded once, from the request's depth and the
    // automatic raise together, so the transaction carries one change of it.
    float depth = item.depth().value();
    // Tells a depth that was asked for from one merely read as a starting point, so that a request
    // without depth keys records no depth.
    bool depthChanged = false;
    const QString depthKey = QStringLiteral("depth");
    if (parameters.contains(depthKey))
    {
      const float requested = floatValue(parameters, depthKey, NAN);
      if (std::isnan(requested))
        Torvik::Trace::trace("Callory", Torvik::Trace::ERROR, "Ignoring invalid Depth change request for node ID %s",
                             itemId.constData());
      else if (requested < 1)
      {
        // Ends the recording in the middle: a new parent, location and size from the same request
        // are committed, while scale, pinned and the keys of the kind are not looked at. A depth
        // of 0.5 is refused, exactly 1 is accepted.
        finish(Refusal{ERR_CODE_BAD_REQUEST,
                       QStringLiteral("Depth must be >= %1, got %2").arg(numberText(1), numberText(requested))});
        return;
      }
      else
      {
        depth = requested;
        depthChanged = true;
      }
    }
    if (boolValue(parameters, QStringLiteral("auto_raise"), false))
    {
      // Above every sibling in the parent the item ends up in; this wins
      // over an explicit depth.
      const Attrix::Node* parent = newParent ? newParent : item.host();
      // Starts from the requested depth if there is one. With siblings at 3 and 7, an item at 2
      // goes to 8; with "depth" 10 in the same request it goes to 11. Without a parent the result
      // is 2, the same as for an only child at depth 1.
      depth = parent ? 1.0f + largestSiblingDepth(*parent, item, depth) : 2.0f;
      depthChanged = true;
    }
    if (depthChanged)
      transaction.setAttributeValue(item.depth(), depth);

    const QString scaleKey = QStringLiteral("scale");
    if (parameters.contains(scaleKey))
    {
      const float scale = floatValue(parameters, scaleKey, NAN);
      if (std::isnan(scale))
        Torvik::Trace::trace("Callory", Torvik::Trace::ERROR, "Ignoring invalid Scale change request for node ID %s",
                             itemId.constData());
      else
        transaction.setAttributeValue(item.scale(), scale);
    }
    const QString pinnedKey = QStringLiteral("pinned");
    if (parameters.contains(pinnedKey))
      transaction.setAttributeValue(item.pinned(), boolValue(parameters, pinnedKey, false));

    // Comes last, so a refused note or PDF key leaves the general keys above recorded; finish
    // commits them and then sends the refusal.
    if (std::optional<Refusal> refused = setKindKeys(transaction, item, elementType, sharedCanvas(), parameters))
    {
      finish(*refused);
      return;
    }
    // Also reached when no key was recognised; the caller then gets the element's current state
    // after the commit.
    finish(Refusal{});
  }

  void WidgetTreeModel::answerElementFromCommit(int requestId, Async::Future<Async::Unit> committed,
                                                const QByteArray& elementId, int refusalCode,
                                                const QString& refusalText)
  {
    // The texts and the id are captured by value because the callback runs after this call has
    // returned. It looks at the refusal first, then fetches the element anew by its id, and
    // reports not found if the element has disappeared by the time the commit is through.
    answerWhenReady(
      requestId, std::move(committed), [this, requestId, elementId, refusalCode, refusalText](Async::Unit) {
        if (refusalCode != ERR_CODE_SUCCESS)
          m_callory.sendErrorStatus(requestId, refusalCode, refusalText);
        else if (auto* element = dynamic_cast<Fabrel::CanvasElement*>(findElement(QString::fromUtf8(elementId))))
          notifySubscriberOnElement(requestId, *element);
        else
          m_callory.sendErrorStatus(
            requestId, ERR_CODE_NOT_FOUND,
            QStringLiteral("There is no node with ID %1 in the document").arg(QString::fromUtf8(elementId)));
      });
  }
} // namespace Callory
