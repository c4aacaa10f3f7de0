// ZorvTessaryServerLib/SettingsFileCheck.hpp - the check of a configuration
// file by name and type before the server reads it.
//
// Every line is a comment (";" or "#"), a section header "[name]" or a
// "key=value" pair; any other line, and a value of a number or yes/no key
// that does not parse as one, is a fault that names the file, the line and
// the key. A key that no part of the server reads is a warning that names
// it, its section and the nearest known key.
#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>

namespace TessaryServer
{
  struct SettingsFileCheck
  {
    /// One text per fault: the start must not go on.
    QStringList errors;
    /// One text per unknown key.
    QStringList warnings;
  };

  /// Checks the file at `path` (an unreadable file gives one error).
  [[nodiscard]] SettingsFileCheck checkSettingsFile(const QString& path);
}
