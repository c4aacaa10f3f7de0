// Glimra/render/RenderCommand.hpp - the records through which a draw call hands its
// work to the render driver.
//
// The driver makes both records in its command buffer and owns their
// storage; a reference to one is valid until the driver's next flush. The
// render context's reserving factory fills the counts, offsets and uniform
// range; the caller sets the primitive type and size. The sampler and
// uniform ranges index records that the driver keeps beside the commands.
#pragma once

#include <Glimra/render/RenderStates.hpp>

#include <cstdint>

namespace Glimra
{
  /// One draw.
  struct RenderCommand
  {
    PrimitiveType primitiveType = PRIMITIVE_TRIANGLE_STRIP;
    /// The aligned size of the command's uniform block.
    uint32_t uniformSizeBytes = 0;
    /// Where the uniform block starts in the uniform buffer.
    uint32_t uniformOffsetBytes = 0;
    uint32_t samplersBegin = 0;
    uint32_t samplersEnd = 0;
    uint32_t uniformsBegin = 0;
    uint32_t uniformsEnd = 0;
    /// The index count when indexed, else the vertex count.
    uint64_t primitiveCount = 0;
    /// Line width or point size.
    float primitiveSize = 1.0f;
    bool indexed = false;
    /// The first index, counted in indices.
    uint32_t offset = 0;
    /// The first vertex, counted in vertices.
    uint32_t vertexOffset = 0;
  };

  /// Several draws of one vertex array in one command.
  struct MultiDrawCommand
  {
    PrimitiveType primitiveType = PRIMITIVE_TRIANGLE_STRIP;
    uint32_t uniformSizeBytes = 0;
    uint32_t uniformOffsetBytes = 0;
    uint32_t samplersBegin = 0;
    uint32_t samplersEnd = 0;
    uint32_t uniformsBegin = 0;
    uint32_t uniformsEnd = 0;
    int32_t drawCount = 0;
    /// `drawCount` first vertices and vertex counts, in the driver's storage.
    int32_t* offsets = nullptr;
    int32_t* counts = nullptr;
  };
}
