// SplineManagerDrawing.cpp - drawing the stroke manager's batches: one
// triangle-strip command per batch of the last update over the manager's own
// vertex array, with the stroke program's uniform block in a shared buffer.
#include "SplineRenderSteps.hpp"

#include <Glimra/gl/RenderContext.hpp>
#include <Glimra/render/RenderCommand.hpp>
#include <Glimra/spline/SplineManager.hpp>

namespace Glimra
{
  void SplineManager::render(RenderContext& context) const
  {
    const std::vector<Batch>& all = batches();
    if (all.empty())
      return;
    const Program& program = context.splineShader();
    const bool translucent = isTranslucent() || context.opacity() < 0.9999f;
    const size_t blockBytes = context.alignUniform(SplineRenderSteps::strokeBlockBytes);
    for (const Batch& batch : all)
    {
      // A live batch whose strokes made no vertex has nothing to draw.
      if (batch.first < 0 || batch.count <= 0)
        continue;
      unsigned slot = 0;
      auto [block, shared] = context.sharedBuffer(blockBytes, 1, Buffer::BUFFER_UNIFORM, slot);
      float depth = 0.0f;
      RenderCommand& command =
        context.createRenderCommand(translucent, vertexArray(), shared->buffer, depth, program, nullptr, nullptr);
      command.primitiveType = PRIMITIVE_TRIANGLE_STRIP;
      command.primitiveSize = 1.0f;
      command.primitiveCount = uint64_t(batch.count);
      command.vertexOffset = uint32_t(batch.first);
      command.indexed = false;
      command.uniformSizeBytes = uint32_t(blockBytes);
      command.uniformOffsetBytes = uint32_t(size_t(slot) * blockBytes);
      SplineRenderSteps::writeStrokeBlock(block, context.viewTransform(), context.transform(), context.opacity(),
                                          depth);
    }
  }
} // namespace Glimra
