// Callory/foldertree/CanvasInfo.cpp - the canvas JSON object.
#include <Callory/foldertree/CanvasInfo.hpp>

#include <Callory/base/JsonText.hpp>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>

#include <algorithm>
#include <limits>

namespace Callory
{
  namespace
  {
    /// ISO 8601 in UTC with milliseconds and a trailing "Z".
    QString canvasTimeText(const QDateTime& time) { return time.toUTC().toString(Qt::ISODateWithMs); }

    /// "asset_size": the size as the signed 64-bit integer toJson inserts.
    qint64 assetSizeValue(uint64_t size)
    {
      return static_cast<qint64>(std::min<uint64_t>(size, std::numeric_limits<qint64>::max()));
    }

    void appendDigits(std::string& out, int value, int width)
    {
      char digits[4];
      for (int i = width - 1; i >= 0; --i, value /= 10)
        digits[i] = char('0' + value % 10);
      out.append(digits, size_t(width));
    }

    /// The quoted text of canvasTimeText: written directly for instants from
    /// 1970 to the end of 9999 (the days counted into a civil date), through
    /// QDateTime for any other.
    void appendCanvasTime(std::string& out, const QDateTime& time)
    {
      constexpr qint64 msPerDay = 86400000;
      constexpr qint64 endOf9999 = 253402300800000; // 10000-01-01T00:00:00Z
      const qint64 ms = time.isValid() ? time.toMSecsSinceEpoch() : -1;
      if (ms < 0 || ms >= endOf9999)
      {
        JsonText::appendString(out, canvasTimeText(time));
        return;
      }
      // Days since 1970-01-01 into year, month and day, over eras of 400
      // years starting on a 1st of March.
      const qint64 days = ms / msPerDay + 719468;
      const qint64 era = days / 146097;
      const qint64 dayOfEra = days - era * 146097;
      const qint64 yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
      const qint64 dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
      const qint64 shiftedMonth = (5 * dayOfYear + 2) / 153;
      const int day = int(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
      const int month = int(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
      const int year = int(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
      const qint64 msOfDay = ms % msPerDay;
      out += '"';
      appendDigits(out, year, 4);
      out += '-';
      appendDigits(out, month, 2);
      out += '-';
      appendDigits(out, day, 2);
      out += 'T';
      appendDigits(out, int(msOfDay / 3600000), 2);
      out += ':';
      appendDigits(out, int(msOfDay / 60000 % 60), 2);
      out += ':';
      appendDigits(out, int(msOfDay / 1000 % 60), 2);
      out += '.';
      appendDigits(out, int(msOfDay % 1000), 3);
      out += "Z\"";
    }

    /// A whole number below 2^53 in magnitude as its digits; a larger one
    /// as QJsonDocument writes the double it becomes.
    void appendJsonInteger(std::string& out, qint64 value)
    {
      constexpr qint64 exactLimit = qint64(1) << 53;
      if (value > -exactLimit && value < exactLimit)
      {
        JsonText::appendInteger(out, value);
        return;
      }
      const QByteArray text = QJsonDocument(QJsonArray{QJsonValue(value)}).toJson(QJsonDocument::Compact);
      out.append(text.constData() + 1, size_t(text.size() - 2));
    }

    /// The members of one object, each after a comma but the first.
    struct Members
    {
      std::string& out;
      bool first = true;

      void key(const char* name)
      {
        if (!first)
          out += ',';
        first = false;
        out += '"';
        out += name;
        out += "\":";
      }
      /// A string member, left out when `value` is empty.
      void text(const char* name, const QString& value)
      {
        if (value.isEmpty())
          return;
        key(name);
        JsonText::appendString(out, value);
      }
      /// A time member, left out when `value` is null.
      void time(const char* name, const QDateTime& value)
      {
        if (value.isNull())
          return;
        key(name);
        appendCanvasTime(out, value);
      }
    };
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
      json.insert(QStringLiteral("asset_size"), assetSizeValue(assetSize));
    json.insert(QStringLiteral("state"), deleted ? QStringLiteral("deleted") : QStringLiteral("normal"));
    return json;
  }

  void CanvasInfo::appendJson(std::string& out) const
  {
    // The keys of toJson in the order QJsonDocument writes them: sorted.
    out += '{';
    Members members{out};
    members.text("access", access);
    if (!deleted)
    {
      members.key("asset_size");
      appendJsonInteger(out, assetSizeValue(assetSize));
    }
    members.time("created_at", createdAt);
    members.text("folder_id", folderId);
    members.key("id");
    JsonText::appendString(out, id);
    if (inTrash)
    {
      members.key("in_trash");
      out += *inTrash ? "true" : "false";
    }
    members.text("mode", mode);
    members.time("modified_at", modifiedAt);
    members.text("name", name);
    if (!deleted)
    {
      members.key("preview_hash");
      JsonText::appendString(out, previewHash);
    }
    members.key("state");
    out += deleted ? "\"deleted\"" : "\"normal\"";
    out += '}';
  }
} // namespace Callory
