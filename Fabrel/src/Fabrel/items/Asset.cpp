// Fabrel/items/Asset.cpp - the media asset items.
#include <Fabrel/items/Asset.hpp>

#include <Fabrel/items/AssetFile.hpp>
#include <Fabrel/items/CopyRules.hpp>
#include <Fabrel/items/ItemTypes.hpp>
#include <Fabrel/items/TableEnumAttribute.hpp>
#include <Fabrel/items/VersionGates.hpp>

#include <Attrix/AttributeT.hpp>
#include <Attrix/AttributeTuple.hpp>

#include <Wendrel/AttributeValueTypes.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QRegularExpression>

#include <typeinfo>


namespace Fabrel
{
  // Falls into two groups. The names, the title and both file references have the asset as host
  // from construction; the five view attributes start with a null host and join only when
  // attachForServerVersion finds that the server knows them.
  struct Asset::D
  {
    explicit D(Asset* self)
      : originalFilename(self, "original-filename", QString()),
        title(self, "title", QString()),
        source(*self, "source"),
        backdropColor(nullptr, "backdrop-color", Torvik::ColorPMA(0.0f, 0.0f, 0.0f, 1.0f)),
        modelYaw(nullptr, "model-yaw", 0.0f),
        modelPitch(nullptr, "model-pitch", 0.43633232f),
        cameraFov(nullptr, "camera-fov", 45.0f),
        modelRoll(nullptr, "model-roll", 0.0f),
        companionsSource(*self, "companions-source")
    {
    }

    Attrix::AttributeT<QString> originalFilename;
    Attrix::AttributeT<QString> title;
    AssetFile source;
    // Created without a host: initialize attaches those the server knows.
    Attrix::AttributeT<Torvik::ColorPMA> backdropColor;
    // Until they are attached, these hold their defaults and can still be read, written and copied
    // through the accessors.
    Attrix::AttributeT<float> modelYaw;
    Attrix::AttributeT<float> modelPitch;
    Attrix::AttributeT<float> cameraFov;
    Attrix::AttributeT<float> modelRoll;
    AssetFile companionsSource;
  };

  Asset::Asset() : CanvasItem(0), m_d(std::make_unique<D>(this)) {}

  Asset::~Asset() = default;

  Attrix::AttributeT<QString>& Asset::originalFilename() { return m_d->originalFilename; }
  Attrix::AttributeT<QString>& Asset::title() { return m_d->title; }
  AssetFile& Asset::source() { return m_d->source; }
  const AssetFile& Asset::source() const { return m_d->source; }
  Attrix::AttributeT<Torvik::ColorPMA>& Asset::backdropColor() { return m_d->backdropColor; }
  Attrix::AttributeT<float>& Asset::modelYaw() { return m_d->modelYaw; }
  Attrix::AttributeT<float>& Asset::modelPitch() { return m_d->modelPitch; }
  Attrix::AttributeT<float>& Asset::cameraFov() { return m_d->cameraFov; }
  Attrix::AttributeT<float>& Asset::modelRoll() { return m_d->modelRoll; }
  AssetFile& Asset::companionsSource() { return m_d->companionsSource; }
  const AssetFile& Asset::companionsSource() const { return m_d->companionsSource; }

  // Binds in two stages: first both file references, which need no version, then the
  // version-dependent attributes. A failed version lookup therefore costs only the second stage.
  void Asset::initialize(Tandel::DocumentConnection& connection)
  {
    m_d->source.initialize(connection);
    m_d->companionsSource.initialize(connection);
    const std::optional<Torvik::VersionString> version = VersionGates::serverVersion(connection);
    // Without a version no gate can be decided, so the five optional attributes stay unattached;
    // the two references above are already bound.
    if (!version)
    {
      Torvik::Trace::error("Asset::initialize # No connection to determine version");
      return;
    }
    attachForServerVersion(*version);
  }

  // Walks the gates from the oldest to the newest and stops at the first one that fails. For a
  // server of 26.07.4 the backdrop colour, yaw and pitch are attached, then the camera field of
  // view; the roll gate fails and modelRoll stays without a host. A new gate belongs at the place
  // its version has in this order.
  void Asset::attachForServerVersion(const Torvik::VersionString& version)
  {
    // The host test makes the step repeatable: a second initialize, or a second call with the same
    // version, does not add an attribute twice.
    auto attach = [this](Attrix::Attribute& attribute) {
      if (attribute.host() != this)
        addAttribute(&attribute);
    };
    // Failing here leaves all five out, since the later gates are reached only through this one.
    if (!VersionGates::passes(version, VersionGates::assetBackdrop))
      return;
    attach(m_d->backdropColor);
    attach(m_d->modelYaw);
    attach(m_d->modelPitch);
    if (!VersionGates::passes(version, VersionGates::assetCameraFov))
      return;
    attach(m_d->cameraFov);
    if (!VersionGates::passes(version, VersionGates::assetModelRoll))
      return;
    attach(m_d->modelRoll);
  }

  // Subclasses call this after their own, narrower type test. The plain values are written
  // directly, whereas the two file references go through setAsset, which sends a request to the
  // server or waits for a document, so they may change later than the rest.
  bool Asset::copyValues(const CanvasElement& source)
  {
    const auto* other = dynamic_cast<const Asset*>(&source);
    // Rejects a foreign source before anything is written.
    if (!other)
      return false;
    // Remembered for the return value only; a false result here does not stop the copying below.
    const bool result = CanvasItem::copyValues(source);
    const D& from = *other->m_d;
    using CopyRules::copyUserValue;
    copyUserValue(m_d->originalFilename, from.originalFilename);
    // A null item (the file is not in this client's store) clears the
    // reference.
    m_d->source.setAsset(from.source.item());
    copyUserValue(m_d->title, from.title);
    // Copied whether or not the attributes are attached on either side, so a value taken from an
    // item on a newer server is kept here even if this item's server does not know it.
    copyUserValue(m_d->backdropColor, from.backdropColor);
    copyUserValue(m_d->modelYaw, from.modelYaw);
    copyUserValue(m_d->modelPitch, from.modelPitch);
    copyUserValue(m_d->cameraFov, from.cameraFov);
    copyUserValue(m_d->modelRoll, from.modelRoll);
    // Unlike the main source, a companion that cannot be resolved is skipped: the reference this
    // item already has stays in place instead of being cleared.
    if (AssetFile::ItemPtr companion = from.companionsSource.item())
      m_d->companionsSource.setAsset(companion);
    return result;
  }

  // Simplifying happens before the emptiness test, so a title of blanks counts as missing. With
  // the title "  " and the file name " my  plan.png" the result is "my plan.png".
  QString Asset::uiTitle() const
  {
    const QString title = m_d->title.value().simplified();
    if (!title.isEmpty())
      return title;
    const QString name = m_d->originalFilename.value().simplified();
    if (!name.isEmpty())
      return name;
    return uiTitleDefault();
  }

  namespace
  {
    // The qualified class name from the fixed type table (never from the
    // compiler's spelling of the type).
    QByteArray className(const Asset& item)
    {
      // The three kinds derive directly from Asset and not from each other, so their order is
      // free, but the plain Asset name must stay the last resort because every kind is also an
      // Asset. A new kind needs its own test here, or it is titled like a plain asset.
      if (dynamic_cast<const VideoAsset*>(&item))
        return QByteArrayLiteral("Fabrel::VideoAsset");
      if (dynamic_cast<const PDFAsset*>(&item))
        return QByteArrayLiteral("Fabrel::PDFAsset");
      if (dynamic_cast<const ImageAsset*>(&item))
        return QByteArrayLiteral("Fabrel::ImageAsset");
      return QByteArrayLiteral("Fabrel::Asset");
    }
  }

  // Looks the class name up in the item type table and cuts the suffix. A video gives
  // "Fabrel::VideoAsset" and then "Fabrel::Video". A name without a table row falls back to the
  // plain asset's name.
  QString Asset::uiTitleDefault() const
  {
    const ItemType* row = findItemClass(className(*this));
    QString name = QString::fromLatin1(row ? row->className : "Fabrel::Asset");
    // Anchored at the end so that only the suffix goes, and static so that the pattern is built
    // once.
    static const QRegularExpression trailingAsset(QStringLiteral("Asset$"));
    return name.remove(trailingAsset);
  }

  // Tries the item, the document's node and the local store in turn. Unlike uiTitle it returns the
  // text as stored, so a name made of blanks counts as found.
  QString Asset::findOriginalFilename() const
  {
    if (!m_d->originalFilename.value().isEmpty())
      return m_d->originalFilename.value();
    // The attribute is looked up by name and then checked for its type; a node without it, or with
    // another value type, simply falls through to the store item.
    if (Tandel::AssetNode* node = m_d->source.assetNode())
      if (auto* name = dynamic_cast<const Attrix::AttributeT<QString>*>(node->attribute("original-filename")))
        if (!name->value().isEmpty())
          return name->value();
    // The item is held weakly by the reference, so it can be null here even when a hash is set.
    if (AssetFile::ItemPtr item = m_d->source.item())
      return item->originalFilename;
    return QString();
  }

  ImageAsset::ImageAsset() = default;
  ImageAsset::~ImageAsset() = default;

  bool ImageAsset::copyValues(const CanvasElement& source)
  {
    // Has no values of its own to copy; the override exists to accept only another image, where
    // the base would take any asset.
    if (!dynamic_cast<const ImageAsset*>(&source))
      return false;
    return Asset::copyValues(source);
  }

  // Separate from the D of Asset, whose m_d is private: inside PDFAsset the name m_d means this
  // one.
  struct PDFAsset::D
  {
    explicit D(PDFAsset* self) : index(self, "index", 0.0f) {}

    Attrix::AttributeT<float> index;
  };

  PDFAsset::PDFAsset() : m_d(std::make_unique<D>(this)) {}
  PDFAsset::~PDFAsset() = default;

  Attrix::AttributeT<float>& PDFAsset::index() { return m_d->index; }

  bool PDFAsset::copyValues(const CanvasElement& source)
  {
    const auto* other = dynamic_cast<const PDFAsset*>(&source);
    // Narrower than the base test, so an image or video source is refused before the shared values
    // are touched.
    if (!other)
      return false;
    const bool result = Asset::copyValues(source);
    CopyRules::copyUserValue(m_d->index, other->m_d->index);
    return result;
  }

  // Like the PDF kind, adds its own D next to the one in Asset. All five attributes have the video
  // as host from construction and depend on no server version.
  struct VideoAsset::D
  {
    explicit D(VideoAsset* self)
      : seekPosition(self, "seek-position", 0.0f),
        seekTimestamp(self, "seek-timestamp", Torvik::TimeStamp()),
        playbackState(self, "playback-state", PlaybackState::Stopped, EnumTables::playbackState()),
        muted(self, "muted", false),
        duration(self, "duration", 0.0f)
    {
    }

    Attrix::AttributeT<float> seekPosition;
    Attrix::AttributeT<Torvik::TimeStamp> seekTimestamp;
    TableEnumAttribute<PlaybackState> playbackState;
    Attrix::AttributeT<bool> muted;
    Attrix::AttributeT<float> duration;
  };

  // With any integer accepted, the stored state may lie outside the named enumerators, so code
  // that switches on it needs a default branch.
  VideoAsset::VideoAsset() : m_d(std::make_unique<D>(this)) { m_d->playbackState.setAcceptsAnyInteger(true); }

  VideoAsset::~VideoAsset() = default;

  Attrix::AttributeT<float>& VideoAsset::seekPosition() { return m_d->seekPosition; }
  Attrix::AttributeT<Torvik::TimeStamp>& VideoAsset::seekTimestamp() { return m_d->seekTimestamp; }
  // Returned as the plain attribute type, which hides the table-specific settings from callers.
  Attrix::AttributeT<PlaybackState>& VideoAsset::playbackState() { return m_d->playbackState; }
  Attrix::AttributeT<bool>& VideoAsset::muted() { return m_d->muted; }
  Attrix::AttributeT<float>& VideoAsset::duration() { return m_d->duration; }

  // The same table the attribute is built with, so names listed here are the ones it understands
  // as text.
  const Attrix::EnumNames& VideoAsset::playbackStates() { return EnumTables::playbackState(); }

  bool VideoAsset::copyValues(const CanvasElement& source)
  {
    const auto* other = dynamic_cast<const VideoAsset*>(&source);
    if (!other)
      return false;
    const bool result = Asset::copyValues(source);
    const D& from = *other->m_d;
    using CopyRules::copyUserValue;
    // Each value is copied as a separate change, so a listener on one of them can run while the
    // others still hold their old values.
    copyUserValue(m_d->seekPosition, from.seekPosition);
    copyUserValue(m_d->seekTimestamp, from.seekTimestamp);
    copyUserValue(m_d->playbackState, from.playbackState);
    copyUserValue(m_d->muted, from.muted);
    copyUserValue(m_d->duration, from.duration);
    return result;
  }
} // namespace Fabrel
