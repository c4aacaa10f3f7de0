// ZorvTessaryServerLib/SettingsFileCheck.cpp - the configuration file's
// lines, key names and value types checked against the keys the server reads.
#include <ZorvTessaryServerLib/SettingsFileCheck.hpp>

#include <Tandel/base/Settings.hpp>
#include <Tandel/base/SettingsKeys.hpp>

#include <Torvik/text/StringUtils.hpp>

#include <QtCore/QFile>
#include <QtCore/QHash>

#include <cstdint>
#include <type_traits>

class QUrl;

namespace TessaryServer
{
  namespace
  {
    // The table's enum type, kept as its name in the file.
    using SMTPSecurity = Tandel::Settings::SMTPSecurity;

    enum class ValueType
    {
      Text,
      Bool,
      Integer,
      Number,
    };

    template <typename T>
    constexpr ValueType valueTypeOf()
    {
      if constexpr (std::is_same_v<T, bool>)
        return ValueType::Bool;
      else if constexpr (std::is_integral_v<T>)
        return ValueType::Integer;
      else if constexpr (std::is_floating_point_v<T>)
        return ValueType::Number;
      else
        return ValueType::Text;
    }

    /// Every key the server reads, with the type its value must parse as:
    /// the engine's key table and the keys the front-end settings and the
    /// canvas defaults read beside it.
    const QHash<QString, ValueType>& knownKeys()
    {
      static const QHash<QString, ValueType> keys = [] {
        QHash<QString, ValueType> table;
#define ZORV_SETTINGS_KEY_ROW(Kind, Type, getter, setter, Key, Default, Share)                                         \
  table.insert(QStringLiteral(Key), valueTypeOf<Type>());
        TANDEL_SETTINGS_KEYS(ZORV_SETTINGS_KEY_ROW)
#undef ZORV_SETTINGS_KEY_ROW
        for (const char* key : {"canvas/default-note-background-color-presets", "canvas/default-pen-color-presets",
                                "rest-api/default-browser-url", "reverse-proxy/session-secret",
                                "reverse-proxy/tessary-media-url", "reverse-proxy/web-client-path", "system/log-path"})
          table.insert(QString::fromLatin1(key), ValueType::Text);
        for (const char* key :
             {"system/enforce-personal-folder-password", "system/enforce-personal-folder-registration"})
          table.insert(QString::fromLatin1(key), ValueType::Bool);
        table.insert(QStringLiteral("export-archive/max-inflated-bytes"), ValueType::Integer);
        return table;
      }();
      return keys;
    }

    /// The older name of the "sql" section, still read.
    const QString OldSqlSection = QStringLiteral("tessary-connect-sql");

    /// `key` as the table names it: the old sql section read as "sql".
    QString tableKey(const QString& section, const QString& name)
    {
      // Names are read regardless of case.
      const QString lower = section.toLower();
      return (lower == OldSqlSection ? QStringLiteral("sql") : lower) + QLatin1Char('/') + name.toLower();
    }

    /// The known key nearest to `key` ("section/name").
    QString nearestKey(const QString& key)
    {
      QString best;
      int bestDistance = 0;
      for (auto it = knownKeys().cbegin(); it != knownKeys().cend(); ++it)
      {
        const int distance = Torvik::StringUtils::editDistance(key, it.key());
        if (best.isEmpty() || distance < bestDistance || (distance == bestDistance && it.key() < best))
        {
          best = it.key();
          bestDistance = distance;
        }
      }
      return best;
    }

    /// Why `value` is not of `type`; empty when it is.
    QString typeFault(ValueType type, const QString& value)
    {
      QString text = value.trimmed();
      // A quoted value is read without its quotes.
      if (text.size() >= 2 && text.startsWith(QLatin1Char('"')) && text.endsWith(QLatin1Char('"')))
        text = text.mid(1, text.size() - 2).trimmed();
      bool ok = false;
      switch (type)
      {
      case ValueType::Text:
        return QString();
      case ValueType::Bool:
        // What the server reads as yes or no; any other text would be read
        // as one of them without saying so.
        for (const char* word : {"true", "false", "1", "0"})
        {
          if (text.compare(QLatin1String(word), Qt::CaseInsensitive) == 0)
            return QString();
        }
        return QStringLiteral("'%1' is not true or false").arg(value);
      case ValueType::Integer:
        (void)text.toLongLong(&ok);
        return ok ? QString() : QStringLiteral("'%1' is not a whole number").arg(value);
      case ValueType::Number:
        (void)text.toDouble(&ok);
        return ok ? QString() : QStringLiteral("'%1' is not a number").arg(value);
      }
      return QString();
    }
  } // namespace

  SettingsFileCheck checkSettingsFile(const QString& path)
  {
    SettingsFileCheck check;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
    {
      check.errors << QStringLiteral("Cannot read the configuration file %1: %2").arg(path, file.errorString());
      return check;
    }
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    QString section;
    for (qsizetype i = 0; i < lines.size(); ++i)
    {
      const int number = int(i + 1);
      const QString line = lines[i].trimmed();
      if (line.isEmpty() || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#')))
        continue;
      if (line.startsWith(QLatin1Char('[')))
      {
        if (!line.endsWith(QLatin1Char(']')) || line.size() < 3)
        {
          check.errors << QStringLiteral("Configuration file %1 line %2: '%3' is not a section header ('[name]')")
                            .arg(path)
                            .arg(number)
                            .arg(line);
          continue;
        }
        section = line.mid(1, line.size() - 2).trimmed();
        continue;
      }
      const qsizetype equals = line.indexOf(QLatin1Char('='));
      if (equals <= 0)
      {
        check.errors << QStringLiteral("Configuration file %1 line %2: '%3' is no 'key=value' line")
                          .arg(path)
                          .arg(number)
                          .arg(line);
        continue;
      }
      const QString name = line.left(equals).trimmed();
      const QString value = line.mid(equals + 1);
      const QString key = tableKey(section.isEmpty() ? QStringLiteral("General") : section, name);
      const auto known = knownKeys().constFind(key);
      if (known == knownKeys().cend())
      {
        check.warnings
          << QStringLiteral(
               "Configuration file %1 line %2: unknown key '%3' in section [%4] (the nearest known key is '%5')")
               .arg(path)
               .arg(number)
               .arg(name, section, nearestKey(key));
        continue;
      }
      const QString fault = typeFault(*known, value);
      if (!fault.isEmpty())
        check.errors
          << QStringLiteral("Configuration file %1 line %2: key '%3': %4").arg(path).arg(number).arg(key, fault);
    }
    return check;
  }
}
