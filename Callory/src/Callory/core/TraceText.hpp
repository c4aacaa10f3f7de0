// Callory/core/TraceText.hpp - texts from a request as the REST core's trace
// lines show them: control characters escaped, so that a request cannot
// start a line of its own in the log, and the values of secret query
// parameters left out.
#pragma once

#include <QtCore/QByteArray>

class QString;

namespace Callory
{
  /// `text` as UTF-8 with every control character (C0, DEL, C1) and the
  /// line and paragraph separators written as an escape: U+000A as "\x0a",
  /// U+0085 as "\x85", U+2028 as "\u2028". Everything else stays as it is.
  [[nodiscard]] QByteArray traceText(const QString& text);

  /// A raw query string for a trace line: every pair whose name is "token"
  /// or "password" (in any case, also percent-encoded) keeps its name and
  /// "=" and loses its value; the pairs stay in order; then escaped as
  /// traceText does.
  [[nodiscard]] QByteArray loggedQuery(const QString& query);
} // namespace Callory
