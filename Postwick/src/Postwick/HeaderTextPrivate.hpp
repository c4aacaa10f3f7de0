// Postwick/HeaderTextPrivate.hpp - not part of the library's interface.
//
// Texts that callers choose (names, addresses, subjects, file names) end up in
// header lines and SMTP commands, where a CR or LF would start a new line of
// the caller's making. These helpers keep them on their one line.
#pragma once

#include <QtCore/QString>

namespace Postwick::detail
{
  /// The text with every CR, LF and NUL replaced by a space.
  QString singleLine(const QString& text);
  /// Whether the text holds a character that must never reach an SMTP command
  /// line: CR, LF, NUL or another control character.
  bool holdsControlCharacter(const QString& text);
} // namespace Postwick::detail
