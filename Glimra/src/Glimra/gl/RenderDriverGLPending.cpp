// Glimra/gl/RenderDriverGLPending.cpp - the driver operations whose parts are
// not built yet: the GL objects and their release, the upload pool and the
// command buffers. Each logs an error once per process and does nothing (the
// command factories throw, since they have no record to hand out). The files
// of those parts replace this one as they land.
#include <Glimra/gl/RenderDriverGL.hpp>

#include <Torvik/log/Trace.hpp>

#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

namespace Glimra
{
  namespace
  {
    // Keeps the names already reported in a set and logs when the insertion is new. The name is
    // stored as a std::string, so it is compared by content and not by the literal's address. A
    // thousand calls of draw and one of drawIndexed give two log lines.
    void pendingNotBuilt(const char* operation)
    {
      // Both statics are shared by all drivers in the process, so the mutex is needed when drivers
      // on different threads report at once. The lock is held through the logging.
      static std::mutex mutex;
      static std::set<std::string> logged;
      std::lock_guard lock(mutex);
      if (logged.insert(operation).second)
        Torvik::Trace::error("RenderDriverGL::%s # not built yet: the GL objects, upload pool and command buffers "
                             "are missing",
                             operation);
    }
  }

  // The parameters here and below are unnamed because nothing reads them. The string passed on is
  // the key of the once-only log, so each operation needs a name of its own.
  void RenderDriverGL::clear(ClearMask, const Torvik::ColorPMA&, double, int) { pendingNotBuilt("clear"); }

  void RenderDriverGL::draw(PrimitiveType, unsigned, unsigned) { pendingNotBuilt("draw"); }

  void RenderDriverGL::drawIndexed(PrimitiveType, unsigned, unsigned) { pendingNotBuilt("drawIndexed"); }

  void RenderDriverGL::setRenderBuffers(bool, bool, bool) { pendingNotBuilt("setRenderBuffers"); }

  RenderCommand& RenderDriverGL::createRenderCommand(bool, const VertexArray&, const Buffer&, const Program&,
                                                     const std::map<QByteArray, const Texture*>*,
                                                     const std::map<QByteArray, ShaderUniform>*)
  {
    // Logged before the throw, so the error is on record even if a caller swallows the exception.
    // A second call throws again but adds no log line.
    pendingNotBuilt("createRenderCommand");
    throw std::logic_error("RenderDriverGL::createRenderCommand # the command buffers are not built yet");
  }

  MultiDrawCommand& RenderDriverGL::createMultiDrawCommand(bool, int, const VertexArray&, const Buffer&, const Program&,
                                                           const std::map<QByteArray, const Texture*>*,
                                                           const std::map<QByteArray, ShaderUniform>*)
  {
    // Follows createRenderCommand: the return type is a reference, so there is no null to return,
    // and the exception is the way out.
    pendingNotBuilt("createMultiDrawCommand");
    throw std::logic_error("RenderDriverGL::createMultiDrawCommand # the command buffers are not built yet");
  }

  void RenderDriverGL::flush() { pendingNotBuilt("flush"); }

  // Silent, unlike its neighbours: deInitialize calls it as its last step, and with no commands
  // recorded there is nothing to release.
  void RenderDriverGL::deInitializeCommands() {}

  void RenderDriverGL::setBlendMode(const BlendMode&) { pendingNotBuilt("setBlendMode"); }

  void RenderDriverGL::setDepthMode(const DepthMode&) { pendingNotBuilt("setDepthMode"); }

  void RenderDriverGL::setStencilMode(const StencilMode&) { pendingNotBuilt("setStencilMode"); }

  void RenderDriverGL::setCullMode(const CullMode&) { pendingNotBuilt("setCullMode"); }

  void RenderDriverGL::setFrontFace(FaceWinding) { pendingNotBuilt("setFrontFace"); }

  void RenderDriverGL::enableClipDistance(const QList<int>&) { pendingNotBuilt("enableClipDistance"); }

  void RenderDriverGL::disableClipDistance(const QList<int>&) { pendingNotBuilt("disableClipDistance"); }

  void RenderDriverGL::setDrawBuffers(const std::vector<unsigned>&) { pendingNotBuilt("setDrawBuffers"); }

  void RenderDriverGL::setViewport(const Geomi::RectT<int>&) { pendingNotBuilt("setViewport"); }

  void RenderDriverGL::setScissor(const Geomi::RectT<int>&) { pendingNotBuilt("setScissor"); }

  void RenderDriverGL::blit(const Geomi::RectT<int>&, const Geomi::RectT<int>&, ClearMask, Texture::Filter)
  {
    pendingNotBuilt("blit");
  }
}
