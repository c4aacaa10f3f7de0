// Glimra/gl/RenderDriverGLHandles.cpp - the driver's GL objects: one per
// resource it has drawn with, made on first use and released when the
// resource is destroyed or has been idle past its expiration; and the upload
// pool they upload through.
#include <Glimra/gl/RenderDriverGL.hpp>
#include <Glimra/gl/RenderDriverGLPrivate.hpp>

#include <Glimra/gl/BufferGL.hpp>
#include <Glimra/gl/CommandBuffersGL.hpp>
#include <Glimra/gl/FrameBufferGL.hpp>
#include <Glimra/gl/ProgramGL.hpp>
#include <Glimra/gl/RenderBufferGL.hpp>
#include <Glimra/gl/TextureGL.hpp>
#include <Glimra/gl/UploadBufferPool.hpp>
#include <Glimra/gl/VertexArrayGL.hpp>
#include <Glimra/render/Buffer.hpp>
#include <Glimra/render/FrameBuffer.hpp>
#include <Glimra/render/RenderBuffer.hpp>
#include <Glimra/render/RenderManager.hpp>
#include <Glimra/render/Texture.hpp>
#include <Glimra/render/VertexArray.hpp>

#include <algorithm>

namespace Glimra
{
  namespace
  {
    // Finds the GL object under the resource's id, or makes one from the driver's state on a miss.
    // The map keeps ownership and the caller gets a plain reference, good until a release pass
    // erases the entry; adding other entries to a std::map does not move it. T must be
    // constructible from the state alone, which is why buffers have their own version below.
    template <typename T, typename Map>
    T& driverHandle(Map& map, StateGL& state, const RenderResource& resource)
    {
      auto it = map.find(resource.resourceId());
      if (it == map.end())
      {
        auto object = std::make_shared<T>(state);
        // The expiration is read once, when the object is made; a later call finds the entry and
        // does not read it again.
        object->setExpiration(int32_t(resource.expiration()));
        it = map.emplace(resource.resourceId(), std::move(object)).first;
      }
      return *it->second;
    }

    // A linear search, run for each map entry: 300 textures against 20 released ids cost up to
    // 6000 comparisons in one pass.
    bool driverReleased(const std::vector<RenderResource::Id>& released, RenderResource::Id id)
    {
      return std::find(released.begin(), released.end(), id) != released.end();
    }

    /// An object of a destroyed resource, or one idle past its expiration,
    /// goes unless it is busy: then it is only marked and goes at a later
    /// pass once idle (its mark makes it expired).
    template <typename Map>
    void driverReleaseMap(Map& map, const std::vector<RenderResource::Id>& released)
    {
      for (auto it = map.begin(); it != map.end();)
      {
        auto& object = *it->second;
        if (!driverReleased(released, it->first) && !object.isExpired())
        {
          ++it;
          continue;
        }
        if (object.busy() != 0)
        {
          object.setReleaseRequested(true);
          ++it;
          continue;
        }
        // erase returns the entry after the removed one, so this branch must not advance the
        // iterator again.
        it = map.erase(it);
      }
    }

    // Drops what is not busy, without asking about expiration or destroyed resources. Busy objects
    // stay in the map.
    template <typename Map>
    void driverReleaseIdle(Map& map)
    {
      std::erase_if(map, [](const auto& entry) { return entry.second->busy() == 0; });
    }
  }

  // Must run before releaseHandles and the upload-pool calls below, which dereference the pool
  // without a check.
  void RenderDriverGL::makeObjects()
  {
    m_d->uploadPool = std::make_shared<UploadBufferPool>(m_d->state);
    m_d->commands = std::make_shared<CommandBuffersGL>();
  }

  // The same find-or-make as driverHandle, written out because BufferGL is constructed from the
  // buffer as well as the state.
  BufferGL& RenderDriverGL::handle(const Buffer& buffer)
  {
    auto it = m_d->buffers.find(buffer.resourceId());
    if (it == m_d->buffers.end())
    {
      auto object = std::make_shared<BufferGL>(m_d->state, buffer);
      object->setExpiration(int32_t(buffer.expiration()));
      it = m_d->buffers.emplace(buffer.resourceId(), std::move(object)).first;
    }
    return *it->second;
  }

  TextureGL& RenderDriverGL::handle(const Texture& texture)
  {
    return driverHandle<TextureGL>(m_d->textures, m_d->state, texture);
  }

  // Looks up without making anything: null means that this driver holds no object for the texture
  // at present.
  TextureGL* RenderDriverGL::findHandle(const Texture& texture)
  {
    auto it = m_d->textures.find(texture.resourceId());
    return it == m_d->textures.end() ? nullptr : it->second.get();
  }

  RenderBufferGL& RenderDriverGL::handle(const RenderBuffer& renderBuffer)
  {
    RenderBufferGL& object = driverHandle<RenderBufferGL>(m_d->renderBuffers, m_d->state, renderBuffer);
    // sync runs on found objects too, not just on new ones; the texture overload, in contrast,
    // returns its object as it is.
    object.sync(renderBuffer);
    return object;
  }

  FrameBufferGL& RenderDriverGL::handle(const FrameBuffer& frameBuffer)
  {
    FrameBufferGL& object = driverHandle<FrameBufferGL>(m_d->frameBuffers, m_d->state, frameBuffer);
    object.sync(frameBuffer);
    return object;
  }

  VertexArrayGL& RenderDriverGL::handle(const VertexArray& vertexArray) { return handle(vertexArray, nullptr); }

  // Brings the vertex array and the buffers it names up to date before handing out the object. The
  // program goes no further than the vertex array's upload, so it has no effect when that upload
  // is skipped.
  VertexArrayGL& RenderDriverGL::handle(const VertexArray& vertexArray, ProgramGL* program)
  {
    VertexArrayGL& object = driverHandle<VertexArrayGL>(m_d->vertexArrays, m_d->state, vertexArray);
    object.touch();
    // Object at generation 3 and array at 5: upload. Both at 5: skipped.
    if (object.generation() < vertexArray.generation())
      object.upload(vertexArray, program);
    // Buffers are offered for upload on each call, even when the generations match, since a buffer
    // is a resource of its own. An id that yields no buffer is skipped.
    for (size_t i = 0; i < vertexArray.bindingCount(); ++i)
    {
      if (const Buffer* buffer = RenderManager::getResource<Buffer>(vertexArray.binding(i).buffer))
        handle(*buffer).upload(*buffer, Buffer::BUFFER_VERTEX);
    }
    // Id 0 stands for an array without an index buffer.
    if (const RenderResource::Id indexId = vertexArray.indexBuffer(); indexId != 0)
    {
      if (const Buffer* index = RenderManager::getResource<Buffer>(indexId))
        handle(*index).upload(*index, Buffer::BUFFER_INDEX);
    }
    return object;
  }

  void RenderDriverGL::releaseHandles()
  {
    const std::vector<RenderResource::Id>& released = m_d->workingReleases;
    // The pool trims on the worker by this frame's clock.
    m_d->uploadPool->setFrameTime(m_d->state.frameTime);
    driverReleaseMap(m_d->vertexArrays, released);
    // Other code may hold a buffer's object: it leaves the map when its
    // resource is gone, or when the map holds the last reference and it expired.
    for (auto it = m_d->buffers.begin(); it != m_d->buffers.end();)
    {
      // A destroyed resource's entry goes even if others hold the object; their shared pointers
      // keep it alive. Mere expiry is not enough: with a use count of 2 the entry stays.
      if (driverReleased(released, it->first) || (it->second.use_count() == 1 && it->second->isExpired()))
        it = m_d->buffers.erase(it);
      else
        ++it;
    }
    driverReleaseMap(m_d->textures, released);
    // Programs are keyed by hash, so the released ids cannot be matched against them; expiry alone
    // decides.
    std::erase_if(m_d->programs, [](const auto& entry) { return entry.second->isExpired(); });
    driverReleaseMap(m_d->renderBuffers, released);
    // Frame buffers come after textures and render buffers here, so an attachment kept busy by a
    // frame buffer erased now is left for a later pass.
    driverReleaseMap(m_d->frameBuffers, released);
  }

  void RenderDriverGL::deInitialize()
  {
    // Frame buffers first: their attachments keep textures and render buffers busy.
    driverReleaseIdle(m_d->frameBuffers);
    driverReleaseIdle(m_d->vertexArrays);
    driverReleaseIdle(m_d->buffers);
    driverReleaseIdle(m_d->textures);
    driverReleaseIdle(m_d->programs);
    driverReleaseIdle(m_d->renderBuffers);
    // The pool is null if makeObjects has not run.
    if (m_d->uploadPool)
      m_d->uploadPool->release(0, 0);
    deInitializeCommands();
  }

  void RenderDriverGL::preallocateUploadPool(uint64_t bytes) { m_d->uploadPool->preallocate(bytes); }

  void RenderDriverGL::trimUploadPool(uint64_t keep, uint64_t limit) { m_d->uploadPool->release(keep, limit); }

  UploadBufferRef RenderDriverGL::uploadBuffer(unsigned size) { return m_d->uploadPool->allocate(size); }

  UploadBufferPool& RenderDriverGL::uploadPool() { return *m_d->uploadPool; }

  // Makes the buffer's GL object if this is its first use on the driver.
  void* RenderDriverGL::mapBuffer(const Buffer& buffer, Buffer::Type type, int offset, size_t length,
                                  Torvik::FlagsT<Buffer::MapAccess> access)
  {
    return handle(buffer).map(type, offset, length, access);
  }

  // Finds the object again by id, so the entry must survive from map to unmap: after a release in
  // between, handle would make a new object that was never mapped.
  void RenderDriverGL::unmapBuffer(const Buffer& buffer, Buffer::Type type, int offset, size_t length)
  {
    handle(buffer).unmap(type, offset, length);
  }
}
