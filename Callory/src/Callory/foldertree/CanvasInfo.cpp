// Callory/foldertree/CanvasInfo.cpp - the canvas JSON object.
#include <Callory/foldertree/CanvasInfo.hpp>

#include <algorithm>
#include <limits>

namespace Callory
{
  namespace
  {
    /// ISO 8601 in UTC with milliseconds and a trailing "Z".
    QString canvasTimeText(const QDateTime& time) { return time.toUTC().toString(Qt::ISODateWithMs); }
  } // namespace

  QJsonObject CanvasInfo::toJson() const
  {
    QJsonObject json;
    json.insert(QStringLiteral("id"), id);
    if (!name.isEmpty())
      json.insert(QStringLiteral("name"), name);
    if (!mode.isEmpty())
      json.insert(QStringLiteral("mode"), mode);
    if (!folderId.isEmpty())
      json.insert(QStringLiteral("folder_id"), folderId);
    if (!access.isEmpty())
      json.insert(QStringLiteral("access"), access);
    if (inTrash)
      json.insert(QStringLiteral("in_trash"), *inTrash);
    if (!deleted)
      json.insert(QStringLiteral("preview_hash"), previewHash);
    if (!createdAt.isNull())
      json.insert(QStringLiteral("created_at"), canvasTimeText(createdAt));
    if (!modifiedAt.isNull())
      json.insert(QStringLiteral("modified_at"), canvasTimeText(modifiedAt));
    // JSON numbers are written from signed 64-bit integers (as doubles); a
    // larger size is written as the largest one rather than as a negative one.
    if (!deleted)
      json.insert(QStringLiteral("asset_size"),
                  static_cast<qint64>(std::min<uint64_t>(assetSize, std::numeric_limits<qint64>::max())));
    json.insert(QStringLiteral("state"), deleted ? QStringLiteral("deleted") : QStringLiteral("normal"));
    return json;
  }
} // namespace Callory
