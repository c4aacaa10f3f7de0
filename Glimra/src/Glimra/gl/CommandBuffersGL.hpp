// Glimra/gl/CommandBuffersGL.hpp - what a GL driver records between two
// flushes: draw commands with their sort entries, state changes opening
// segments, sampler and uniform records, the multi-draw count arena, and the
// frame-buffer stack (which outlives the flush).
#pragma once

#include <Glimra/gl/CountArena.hpp>
#include <Glimra/gl/PipelineCommandsGL.hpp>
#include <Glimra/gl/SortEntryGL.hpp>
#include <Glimra/render/RenderCommand.hpp>
#include <Glimra/render/ShaderUniform.hpp>

#include <cstdint>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace Glimra
{
  class FrameBufferGL;
  class ProgramGL;

  class CommandBuffersGL
  {
  public:
    /// A state change and the draws recorded after it, as ranges of the
    /// two sort-entry lists.
    struct Segment
    {
      /// Null for the segment of draws recorded before any state change.
      std::unique_ptr<PipelineCommand> command;
      uint32_t opaqueBegin = 0;
      uint32_t opaqueEnd = 0;
      uint32_t translucentBegin = 0;
      uint32_t translucentEnd = 0;
    };

    struct SamplerRecord
    {
      int32_t location = -1;
      int32_t unit = 0;
    };

    struct UniformRecord
    {
      int32_t location = -1;
      ShaderUniform value;
    };

    /// Opens a segment for `command` (null: one without a state change).
    void appendSegment(std::unique_ptr<PipelineCommand> command);
    /// Appends the entry to the opaque or translucent list and extends the
    /// last segment, opening one without a state change when there is none.
    void appendEntry(const SortEntryGL& entry, bool translucent);
    /// Empties what the flush consumed; capacities stay.
    void reset();

    std::vector<RenderCommand> renderCommands;
    std::vector<MultiDrawCommand> multiDrawCommands;
    std::vector<SortEntryGL> opaque;
    std::vector<SortEntryGL> translucent;
    std::vector<Segment> segments;
    std::vector<SamplerRecord> samplers;
    std::vector<UniformRecord> uniforms;
    CountArena counts;
    /// Each entry holds a busy count on its object while it is on the stack.
    std::vector<FrameBufferGL*> frameBufferStack;
    /// The bind target each entry was pushed with, so that one frame buffer
    /// can be pushed for reading in one place and for drawing in another.
    std::vector<FrameBuffer::FrameBufferBind> frameBufferBinds;
    /// Programs already warned about binding more than eight textures.
    std::set<const ProgramGL*> textureLimitWarned;
  };
}
