// Fabrel/items/RemoteDesktop.cpp - remote-desktop items.
#include <Fabrel/items/RemoteDesktop.hpp>

#include <Fabrel/items/Asset.hpp>
#include <Fabrel/items/CopyRules.hpp>

#include <Attrix/AttributeTuple.hpp>
#include <Geomi/SizeT.hpp>

namespace Fabrel
{
  RdpConnection::RdpConnection()
    : CanvasItem(0),
      connectionName(this, "connection-name", QString()),
      hostSite(this, "host-site", QString()),
      contentId(this, "content-id", QString()),
      title(this, "title", QString())
  {
    size().setValue(Geomi::SizeT<float>(1920.0f, 1080.0f), Attrix::Attribute::DEFAULT);
  }

  RdpConnection::~RdpConnection() = default;

  Asset* RdpConnection::asset() const { return findByGuid<Asset>(contentId.value().toUtf8()); }

  bool RdpConnection::copyValues(const CanvasElement& element)
  {
    const auto* other = dynamic_cast<const RdpConnection*>(&element);
    if (!other)
      return false;
    const bool result = CanvasItem::copyValues(element);
    CopyRules::copyUserValue(connectionName, other->connectionName);
    CopyRules::copyUserValue(hostSite, other->hostSite);
    CopyRules::copyUserValue(contentId, other->contentId);
    CopyRules::copyUserValue(title, other->title);
    return result;
  }

  QString RdpConnection::uiTitleDefault() const { return QStringLiteral("RDP connection"); }
} // namespace Fabrel
