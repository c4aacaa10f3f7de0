// Glimra/gl/GLErrors.hpp - turns the GL errors queued on the current context
// into log messages.
#pragma once

#include <functional>

class QString;

namespace Glimra
{
  /// The same for errors read from `nextError` (glGetError of some context):
  /// logs each until it answers 0; returns whether any was read.
  bool logGlErrors(const QString& location, int line, const std::function<unsigned()>& nextError);

  /// Logs every queued error of the current context as "location:line: name"
  /// and returns whether there was any. Without a current context: true. The
  /// same error read twice in a row means the context is broken: logged
  /// once, true.
  bool glErrorToString(const QString& location, int line);
}
