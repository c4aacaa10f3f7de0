// Glimra/gl/CommandBuffersGL.cpp - what a GL driver records between flushes.
#include <Glimra/gl/CommandBuffersGL.hpp>

namespace Glimra
{
  // Both ranges start empty at the current list ends: after 5 opaque and 2 translucent entries
  // they are 5 to 5 and 2 to 2.
  void CommandBuffersGL::appendSegment(std::unique_ptr<PipelineCommand> command)
  {
    Segment segment;
    segment.command = std::move(command);
    segment.opaqueBegin = segment.opaqueEnd = uint32_t(opaque.size());
    segment.translucentBegin = segment.translucentEnd = uint32_t(translucent.size());
    segments.push_back(std::move(segment));
  }

  // Only the last segment ever grows, which keeps each segment's entries contiguous in both lists.
  void CommandBuffersGL::appendEntry(const SortEntryGL& entry, bool isTranslucent)
  {
    if (segments.empty())
      appendSegment(nullptr);
    if (isTranslucent)
    {
      translucent.push_back(entry);
      segments.back().translucentEnd = uint32_t(translucent.size());
    }
    else
    {
      opaque.push_back(entry);
      segments.back().opaqueEnd = uint32_t(opaque.size());
    }
  }

  // Resetting counts invalidates the arrays it handed out, so the recorded multi-draws must have
  // been issued by then.
  void CommandBuffersGL::reset()
  {
    segments.clear();
    opaque.clear();
    translucent.clear();
    renderCommands.clear();
    multiDrawCommands.clear();
    samplers.clear();
    uniforms.clear();
    counts.reset();
  }
}
