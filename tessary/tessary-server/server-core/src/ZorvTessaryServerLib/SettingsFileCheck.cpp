// ZorvTessaryServerLib/SettingsFileCheck.cpp - the configuration file's
// lines, key names and value types checked against the keys the server reads.
#include <ZorvTessaryServerLib/SettingsFileCheck.hpp>

#include <Tandel/base/Settings.hpp>
#include <Tandel/base/SettingsKeys.hpp>

#include <Torvik/text/StringUtils.hpp>

#include <QtCore/QFile>
#include <QtCore/QHash>

#include <cstdint>
#include <limits>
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

    /// A key's value type and the values it can take.
    struct KeyRule
    {
      ValueType type = ValueType::Text;
      /// The range of a number; a listening port's 0 is a free port chosen
      /// at start.
      double minimum = 0;
      double maximum = 0;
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

    /// The rule of a key whose getter answers a `T`. Numbers are sizes,
    /// counts and durations: never negative, and within what the getter's
    /// type holds. Ports are port numbers.
    template <typename T>
    KeyRule ruleOf(const char* key)
    {
      KeyRule rule{valueTypeOf<T>(), 0, 0};
      if constexpr (std::is_same_v<T, bool>)
        return rule;
      else if constexpr (std::is_integral_v<T>)
        rule.maximum = double(std::numeric_limits<T>::max());
      else if constexpr (std::is_floating_point_v<T>)
        rule.maximum = std::numeric_limits<double>::max();
      const QLatin1String name(key);
      if (name.endsWith(QLatin1String("/port")) || name.endsWith(QLatin1String("-port")))
        rule.maximum = 65535;
      return rule;
    }

    /// Every key the server reads, with the type its value must parse as:
    /// the engine's key table and the keys the front-end settings and the
    /// canvas defaults read beside it.
    const QHash<QString, KeyRule>& knownKeys()
    {
      static const QHash<QString, KeyRule> keys = [] {
        QHash<QString, KeyRule> table;
#define ZORV_SETTINGS_KEY_ROW(Kind, Type, getter, setter, Key, Default, Share)                                         \
  table.insert(QStringLiteral(Key), ruleOf<Type>(Key));
        TANDEL_SETTINGS_KEYS(ZORV_SETTINGS_KEY_ROW)
#undef ZORV_SETTINGS_KEY_ROW
        for (const char* key : {"canvas/default-note-background-color-presets", "canvas/default-pen-color-presets",
                                "rest-api/default-browser-url", "reverse-proxy/session-secret",
                                "reverse-proxy/tessary-media-url", "reverse-proxy/web-client-path", "system/log-path"})
          table.insert(QString::fromLatin1(key), KeyRule{});
        for (const char* key :
             {"system/enforce-personal-folder-password", "system/enforce-personal-folder-registration"})
          table.insert(QString::fromLatin1(key), KeyRule{ValueType::Bool, 0, 0});
        table.insert(QStringLiteral("export-archive/max-inflated-bytes"),
                     ruleOf<int64_t>("export-archive/max-inflated-bytes"));
        // The mail server's port is checked where mail is sent: a port
        // outside 1-65535 is named there and the server starts.
        table[QStringLiteral("smtp/port")].minimum = std::numeric_limits<int32_t>::min();
        table[QStringLiteral("smtp/port")].maximum = std::numeric_limits<int32_t>::max();
        // A negative count of I/O threads keeps the connections on the main
        // thread.
        table[QStringLiteral("tcp/io-threads")].minimum = std::numeric_limits<int32_t>::min();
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

    /// Whether the known key `known` is what an operator may have meant by
    /// `key` for its name: in the same section, one name begins with the
    /// other ("host" for "hostname") or both end in the same word
    /// ("max-size" for "asset-max-size").
    bool sharesName(const QString& key, const QString& known)
    {
      const qsizetype slash = key.indexOf(QLatin1Char('/'));
      const qsizetype knownSlash = known.indexOf(QLatin1Char('/'));
      if (slash < 0 || knownSlash < 0 || key.left(slash) != known.left(knownSlash))
        return false;
      const QString name = key.mid(slash + 1);
      const QString knownName = known.mid(knownSlash + 1);
      if (name.isEmpty() || knownName.isEmpty())
        return false;
      if (knownName.startsWith(name) || name.startsWith(knownName))
        return true;
      const QString lastWord = name.section(QLatin1Char('-'), -1);
      return lastWord.size() > 2 && lastWord == knownName.section(QLatin1Char('-'), -1);
    }

    /// Edits within which two keys are near in spelling.
    constexpr int NearSpelling = 2;

    /// The known key `key` ("section/name") most likely means: of those that
    /// share its name, else of those within a small spelling distance, the
    /// nearest in spelling; empty when none is near.
    QString nearestKey(const QString& key)
    {
      QString best;
      int bestDistance = 0;
      bool bestShares = false;
      for (auto it = knownKeys().cbegin(); it != knownKeys().cend(); ++it)
      {
        const bool shares = sharesName(key, it.key());
        const int distance = Torvik::StringUtils::editDistance(key, it.key());
        if (!shares && distance > NearSpelling)
          continue;
        const bool better =
          best.isEmpty() || (shares && !bestShares) ||
          (shares == bestShares && (distance < bestDistance || (distance == bestDistance && it.key() < best)));
        if (better)
        {
          best = it.key();
          bestDistance = distance;
          bestShares = shares;
        }
      }
      return best;
    }

    /// The text of a bound of a range: a whole number.
    QString numberText(double value) { return QString::number(value, 'f', 0); }

    /// Why `value` is not of `rule`'s type or outside its range; empty when
    /// the key can take it.
    QString valueFault(const KeyRule& rule, const QString& value)
    {
      const ValueType type = rule.type;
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
      case ValueType::Number:
        break;
      }
      double number = 0;
      if (type == ValueType::Integer)
      {
        const qlonglong whole = text.toLongLong(&ok);
        if (!ok)
          return QStringLiteral("'%1' is not a whole number").arg(value);
        number = double(whole);
      }
      else
      {
        number = text.toDouble(&ok);
        if (!ok)
          return QStringLiteral("'%1' is not a number").arg(value);
      }
      if (number >= rule.minimum && number <= rule.maximum)
        return QString();
      const QString range = rule.maximum >= std::numeric_limits<double>::max()
                              ? numberText(rule.minimum) + QStringLiteral(" or more")
                              : numberText(rule.minimum) + QLatin1Char('-') + numberText(rule.maximum);
      return QStringLiteral("%1 is out of range (%2)").arg(text, range);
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
        const QString nearest = nearestKey(key);
        QString warning = QStringLiteral("Configuration file %1 line %2: unknown key '%3' in section [%4]")
                            .arg(path)
                            .arg(number)
                            .arg(name, section);
        if (!nearest.isEmpty())
          warning += QStringLiteral(" (the nearest known key is '%1')").arg(nearest);
        check.warnings << warning;
        continue;
      }
      const QString fault = valueFault(*known, value);
      if (!fault.isEmpty())
        check.errors
          << QStringLiteral("Configuration file %1 line %2: key '%3': %4").arg(path).arg(number).arg(key, fault);
    }
    return check;
  }
}
