// Fabrel/serverindex/CanvasEntry.hpp - the entry of one canvas in a client's replica of
// the server index ("canvas_document"): it names the canvas by its id, sits
// in a folder, carries the link permission, and mirrors the client's
// document information of the canvas (name, state, password flags, size and
// times). It is ready, and found by `ServerIndex::findByCanvasId`, exactly
// while that document information exists.
#pragma once

#include <Fabrel/items/AssetFile.hpp>
#include <Fabrel/serverindex/ServerIndexNode.hpp>

#include <Attrix/AttributeT.hpp>
#include <Attrix/AttributeTuple.hpp>

#include <Geomi/SizeT.hpp>

#include <Wendrel/AttributeValueTypes.hpp>

#include <Torvik/time/TimeStamp.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <cstdint>
#include <memory>

namespace Tandel
{
  class DocumentConnection;
  class DocumentInfo;
}

namespace Fabrel
{
  class CanvasDocumentDb;

  class CanvasDocument : public ServerIndexNode
  {
  public:
    CanvasDocument();
    /// Unregisters, then reports a ready entry as erased.
    ~CanvasDocument() override;

    /// The UTF-8 bytes of "canvas-id".
    [[nodiscard]] QByteArray canvasId() const;
    /// The element name of the entry's host; empty without one.
    [[nodiscard]] QByteArray folderId() const;
    /// The document information the entry mirrors; empty when none.
    [[nodiscard]] std::shared_ptr<Tandel::DocumentInfo> documentInfo() const;
    /// "link-permission" lower-cased: "none", "view" or "edit"; any other
    /// text (also one with blanks around it) gives none.
    [[nodiscard]] Tandel::Permission parsedLinkPermissions() const;
    /// The greater of the link permission and the user's own level.
    [[nodiscard]] Tandel::Permission resolveAccess(const User* user) const override;

    void initialize(Tandel::DocumentConnection& connection) override;

    AssetFile preview;
    Attrix::AttributeT<QString> linkPermission;
    Attrix::AttributeT<QString> canvasName;
    /// True while the canvas document's autosave is disabled.
    Attrix::AttributeT<bool> demoCanvas;
    Attrix::AttributeT<bool> hasMainPassword;
    Attrix::AttributeT<bool> hasAccessPassword;
    Attrix::AttributeT<uint64_t> size;
    Attrix::AttributeT<Torvik::TimeStamp> created;
    Attrix::AttributeT<Torvik::TimeStamp> modified;
    /// Passwords requested for a new canvas; read by the server when the
    /// entry is added, never stored.
    Attrix::AttributeT<QString> initialMainPassword;
    Attrix::AttributeT<QString> initialAccessPassword;
    /// The canvas size requested for a new canvas (components "new-width"
    /// and "new-height"); (-1, -1) for none.
    Attrix::AttributeT<Geomi::SizeT<float>> newResolution;
    Attrix::AttributeT<QString> canvasIdAttribute;

  private:
    void onChanged(ServerIndex& index) override;
    void onAdded(ServerIndex& index) override;
    void onReparented(ServerIndex& index, const QByteArray& oldParentId) override;
    void onErased(ServerIndex& index, ServerIndexFolder* oldParent) override;

    void registerEntry();
    void unregisterEntry();
    void linkPermissionChanged();
    void setDocumentInfo(const std::shared_ptr<Tandel::DocumentInfo>& info);
    void mirrorDocumentInfo();

    class D;
    std::unique_ptr<D> m_entry;
  };
} // namespace Fabrel
