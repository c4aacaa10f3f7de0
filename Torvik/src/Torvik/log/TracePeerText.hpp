// Torvik/log/TracePeerText.hpp - peer-supplied texts made safe for the log.
//
// A text from a client, a file or a database may hold line feeds and other
// control bytes; logged raw, it could start forged log lines or steer the
// terminal that shows the log. Every place that logs such a text passes it
// through escapedPeerText first.
#pragma once

class QByteArray;
class QString;

namespace Torvik::Trace
{
  /// The text for one log line: control bytes (0x00-0x1f, 0x7f) become
  /// "\n", "\r", "\t" or "\xHH" and a backslash becomes "\\", so the result
  /// reads back unambiguously; every other byte (UTF-8 included) stays.
  QByteArray escapedPeerText(const QByteArray& text);
  /// The UTF-8 form of the text, escaped the same way.
  QByteArray escapedPeerText(const QString& text);
}
