// SettingsKeysTest.cpp - every row of the settings key table through the file
// and the shared configuration.
#include <Tandel/base/Settings.hpp>
#include <Tandel/base/SettingsKeys.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QMap>
#include <QtCore/QSet>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using Tandel::Settings;

namespace
{
  // One row of the key table as the round trip sees it.
  struct KeyRow
  {
    QByteArray key;
    bool shared = false;
    // Writes a value of its own through the setter and returns the text that
    // the file and the shared configuration hold for it; null for a row
    // without a generated setter.
    std::function<QByteArray(Settings&)> write;
    // The getter's value as that text.
    std::function<QByteArray(const Settings&)> read;
  };

  QByteArray boolBytes(bool value) { return value ? QByteArray("true") : QByteArray("false"); }

#define KEY_ROW_Text(getter, setter, n)                                                                                \
  [](Settings& s) {                                                                                                    \
    s.setter(QStringLiteral("text-%1").arg(n));                                                                        \
    return QStringLiteral("text-%1").arg(n).toUtf8();                                                                  \
  },                                                                                                                   \
    [](const Settings& s) { return s.getter().toUtf8(); }
#define KEY_ROW_Bool(getter, setter, n)                                                                                \
  [](Settings& s) {                                                                                                    \
    const bool v = !s.getter();                                                                                        \
    s.setter(v);                                                                                                       \
    return boolBytes(v);                                                                                               \
  },                                                                                                                   \
    [](const Settings& s) { return boolBytes(s.getter()); }
#define KEY_ROW_Int(getter, setter, n)                                                                                 \
  [](Settings& s) {                                                                                                    \
    s.setter(1000 + n);                                                                                                \
    return QByteArray::number(1000 + n);                                                                               \
  },                                                                                                                   \
    [](const Settings& s) { return QByteArray::number(s.getter()); }
#define KEY_ROW_Double(getter, setter, n)                                                                              \
  [](Settings& s) {                                                                                                    \
    s.setter(n + 0.25);                                                                                                \
    return QByteArray::number(n + 0.25);                                                                               \
  },                                                                                                                   \
    [](const Settings& s) { return QByteArray::number(s.getter()); }
#define KEY_ROW_TextReadOnly(getter, setter, n) nullptr, nullptr
#define KEY_ROW_Custom(getter, setter, n) nullptr, nullptr
#define KEY_ROW(Kind, Type, getter, setter, key, def, share)                                                           \
  KeyRow{key, QByteArray(#share) == "Shared", KEY_ROW_##Kind(getter, setter, __COUNTER__)},

  std::vector<KeyRow> keyRows() { return {TANDEL_SETTINGS_KEYS(KEY_ROW)}; }
#undef KEY_ROW
#undef KEY_ROW_Text
#undef KEY_ROW_Bool
#undef KEY_ROW_Int
#undef KEY_ROW_Double
#undef KEY_ROW_TextReadOnly
#undef KEY_ROW_Custom
} // namespace

// Every generated key survives a save and a load under its own text, and the
// shared configuration holds exactly the keys marked shared, with the value's
// text.
TEST(SettingsKeys, EveryKeyRoundTripsAndSharesAsItsRowSays)
{
  const std::vector<KeyRow> rows = keyRows();
  Settings settings;
  QMap<QByteArray, QByteArray> written;
  for (const KeyRow& row : rows)
  {
    if (row.write)
      written[row.key] = row.write(settings);
  }
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("server.ini"));
  ASSERT_TRUE(settings.save(path));
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  // The lines of the file, each ending in "\n" (the file's own line ends may differ).
  const QByteArray fileText = QByteArray(file.readAll() + "\n").replace("\r\n", "\n");
  const auto loaded = Settings::load(path);
  ASSERT_TRUE(loaded.has_value());
  const auto shared = loaded->sharedConfig();

  QSet<QByteArray> sharedKeys;
  for (const KeyRow& row : rows)
  {
    SCOPED_TRACE(row.key.toStdString());
    if (row.shared)
      sharedKeys.insert(row.key);
    EXPECT_EQ(shared.contains(row.key), row.shared);
    if (!row.write)
      continue;
    const QByteArray name = row.key.mid(row.key.indexOf('/') + 1);
    EXPECT_TRUE(fileText.contains("\n" + name + "=" + written[row.key] + "\n")) << fileText.toStdString();
    EXPECT_EQ(row.read(*loaded), written[row.key]);
    if (row.shared)
    {
      EXPECT_EQ(shared.value(row.key), written[row.key]);
    }
  }
  EXPECT_EQ(sharedKeys.size(), 14);
  for (auto it = shared.cbegin(); it != shared.cend(); ++it)
    EXPECT_TRUE(sharedKeys.contains(it.key())) << it.key().toStdString();
}
