// Glimra/gl/RenderDriverGLPrivate.hpp - the private state of the GL render
// driver, shared by the driver's files: set-up, frames and the worker
// (RenderDriverGL.cpp), the GL objects, the upload pool and the command
// buffers (their own files), which each fill their part of it.
#pragma once

#include <Glimra/gl/RenderDriverGL.hpp>
#include <Glimra/gl/StateGL.hpp>
#include <Glimra/gl/Worker.hpp>
#include <Glimra/render/RenderResource.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace Glimra
{
  class CommandBuffersGL;
  class UploadBufferPool;

  struct RenderDriverGL::D
  {
    D(unsigned threadIndex, RenderDriverGL& driver) : state(threadIndex, driver) {}

    StateGL state;

    /// Handle maps: one GL object per resource this driver has drawn with.
    /// Programs are keyed by their hash, so equal program texts link once.
    std::map<RenderResource::Hash, std::shared_ptr<ProgramGL>> programs;
    std::map<RenderResource::Id, std::shared_ptr<TextureGL>> textures;
    /// Other code may hold a buffer's GL object too.
    std::map<RenderResource::Id, std::shared_ptr<BufferGL>> buffers;
    std::map<RenderResource::Id, std::shared_ptr<VertexArrayGL>> vertexArrays;
    std::map<RenderResource::Id, std::shared_ptr<RenderBufferGL>> renderBuffers;
    std::map<RenderResource::Id, std::shared_ptr<FrameBufferGL>> frameBuffers;

    /// Bytes the upload pool keeps, chosen by initGl.
    uint64_t uploadPoolSize = 0;
    /// The pixel-upload buffers of this context, made on the state cache.
    std::shared_ptr<UploadBufferPool> uploadPool;
    /// Render and multi-draw commands, sort entries, segments, sampler and
    /// uniform records, the frame-buffer stack and the count arena.
    std::shared_ptr<CommandBuffersGL> commands;

    /// Ids of destroyed resources, appended under the render manager's
    /// resource lock from any thread.
    std::vector<RenderResource::Id> pendingReleases;
    /// What the current release pass works on (render thread only).
    std::vector<RenderResource::Id> workingReleases;

    uint64_t frameCount = 0;
    uint32_t gpuId = 0xFFFFFFFF;
    QOpenGLFunctions_4_1_Core* gl = nullptr;
    QOpenGLFunctions_4_5_Core* gl45 = nullptr;
    /// Null once the worker was refused or handed away.
    std::unique_ptr<Worker> worker;
    bool nvidiaMemoryInfo = false;
    bool amdMemoryInfo = false;
  };
}
