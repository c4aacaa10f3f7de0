// Fabrel/items/RemoteDesktop.hpp - a remote-desktop connection placed on a canvas.
#pragma once

#include <Fabrel/items/CanvasItem.hpp>

#include <Attrix/AttributeT.hpp>

#include <QtCore/QString>

namespace Fabrel
{
  class Asset;

  /// "tessary_rdp_connection": 1920 x 1080 on the default layer.
  class RdpConnection : public CanvasItem
  {
  public:
    RdpConnection();
    ~RdpConnection() override;

    /// The asset element of the item's open document named by "content-id";
    /// null when the id is empty, names no asset, or the item is in no open
    /// document.
    [[nodiscard]] Asset* asset() const;

    /// False for a source that is not a remote-desktop item; otherwise the
    /// item part and the four values the source holds on its user layer.
    /// Returns the item part's result.
    bool copyValues(const CanvasElement& source) override;
    /// "RDP connection".
    QString uiTitleDefault() const override;

    Attrix::AttributeT<QString> connectionName;
    Attrix::AttributeT<QString> hostSite;
    Attrix::AttributeT<QString> contentId;
    Attrix::AttributeT<QString> title;
  };
} // namespace Fabrel
