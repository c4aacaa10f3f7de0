// SettingsFileFuzz.cpp - libFuzzer target over the settings file: Torvik's
// INI reader (IniFile::parseData) and the engine's configuration on top of it
// (Settings::load and every getter of the key table).
//
// A text the INI reader accepts must write back (writeData) to a text that it
// accepts again, with the same sections, keys and values, and that writes the
// very same text again.
#include "FuzzSupport.hpp"

#include <Tandel/base/Settings.hpp>
#include <Tandel/base/SettingsKeys.hpp>

#include <Torvik/io/IniFile.hpp>

#include <QtCore/QStringList>
#include <QtCore/QUrl>
#include <QtCore/QVariant>

#include <optional>

namespace
{
  const char* const TARGET = "SettingsFileFuzz";

  /// Every "section/key" with its value, sorted.
  QStringList contents(const Torvik::IniFile& ini)
  {
    QStringList lines;
    for (const QString& section : ini.sections(QString()))
      for (const QString& key : ini.keys(section))
        lines << key + QLatin1Char('=') + ini.value(key).toString();
    lines.sort();
    return lines;
  }

  void readEveryKey(Tandel::Settings& settings)
  {
#define ZORV_FUZZ_READ(Kind, Type, getter, setter, Key, Default, Share) (void)settings.getter();
    TANDEL_SETTINGS_KEYS(ZORV_FUZZ_READ)
#undef ZORV_FUZZ_READ
  }
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  ZorvFuzz::initProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const QByteArray text = ZorvFuzz::bytesOf(data, size);
  Torvik::IniFile ini;
  if (ini.parseData(text, QStringLiteral("fuzz.ini")))
  {
    const QByteArray written = ini.writeData();
    Torvik::IniFile again;
    if (!again.parseData(written, QStringLiteral("written.ini")))
      ZorvFuzz::finding(
        TARGET, QStringLiteral("the written text does not read back: %1").arg(QString::fromLatin1(written.toHex())));
    if (contents(again) != contents(ini))
      ZorvFuzz::finding(TARGET, QStringLiteral("the values change in a round trip: [%1] / [%2]")
                                  .arg(contents(ini).join(QLatin1Char('|')), contents(again).join(QLatin1Char('|'))));
    if (again.writeData() != written)
      ZorvFuzz::finding(TARGET, QStringLiteral("the written text changes between two round trips"));
  }

  const QString path = ZorvFuzz::scratchFolder() + QStringLiteral("/settings.ini");
  if (!ZorvFuzz::writeFile(path, text))
    ZorvFuzz::finding(TARGET, QStringLiteral("cannot write the file"));
  if (std::optional<Tandel::Settings> settings = Tandel::Settings::load(path))
    readEveryKey(*settings);
  return 0;
}
