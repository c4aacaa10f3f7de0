// Callory/foldertree/CanvasInfo.hpp - the flat record of one canvas entry of
// the server index and its canvas JSON object, the one JSON form of a canvas
// in the whole REST interface (lists, reads, change notices, creation).
#pragma once

#include <QtCore/QDateTime>
#include <QtCore/QJsonObject>
#include <QtCore/QString>

#include <cstdint>
#include <optional>
#include <string>

namespace Callory
{
  struct CanvasInfo
  {
    QString id;
    QString name;
    /// The id of the folder that holds the entry; empty without one.
    QString folderId;
    /// "demo" or "normal".
    QString mode;
    /// The acting user's access: "none", "view", "edit", "owner", "nobody".
    QString access;
    /// The first 12 hexadecimal digits of the preview's public hash; empty
    /// without a preview.
    QString previewHash;
    uint64_t assetSize = 0;
    /// Null for a stamp of 0 or below.
    QDateTime createdAt;
    QDateTime modifiedAt;
    /// True only for the deletion notice.
    bool deleted = false;
    /// Empty only for the deletion notice.
    std::optional<bool> inTrash;

    /// The canvas JSON object: "id" and "state" always, the other keys as
    /// their fields are set ("preview_hash" and "asset_size" unless deleted).
    [[nodiscard]] QJsonObject toJson() const;
    /// Appends the compact text of toJson() to `out`, byte for byte what
    /// QJsonDocument writes for it, without building the object: the canvas
    /// lists write one per canvas.
    void appendJson(std::string& out) const;
  };
} // namespace Callory
