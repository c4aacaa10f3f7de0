// Glimra/render/InitOpenGL.hpp - the record of the OpenGL strings of the
// process's GL contexts.
//
// initOpenGL reads the strings through the given function table, so this
// library never links GL itself; the other callers only read the record.
#pragma once

#include <QtCore/QByteArray>

#include <array>

class QOpenGLFunctions_4_1_Core;

namespace Glimra
{
  /// Records, under a mutex, GL_VENDOR, GL_VERSION,
  /// GL_SHADING_LANGUAGE_VERSION and GL_RENDERER of the current context.
  void initOpenGL(QOpenGLFunctions_4_1_Core& gl);
  /// The four recorded strings in that order: vendor, version, GLSL version,
  /// renderer; empty before the first initOpenGL.
  std::array<QByteArray, 4> glVersion();
  /// Replaces the record, as a driver of another vendor would find it.
  void setGlVersionForTesting(const std::array<QByteArray, 4>& strings);
}
