// ZorvTessaryServerLib/SettingsFileCheck.hpp - the check of a configuration
// file by name and type before the server reads it.
//
// Every line is a comment (";" or "#"), a section header "[name]" or a
// "key=value" pair; any other line, a value of a number or yes/no key that
// does not parse as one, and a number its key cannot take (a port outside
// 0-65535, a negative size, count or duration, more than the key's type
// holds) is a fault that names the file, the line, the key and the range.
// The mail server's port is checked where mail is sent. A key that no part
// of the server reads is a warning that names it and its section, and the
// known key it most likely means: one of its section whose name begins
// with its own (or it with theirs) or ends in the same word, else one
// within two edits of spelling; no hint when none is near.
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
