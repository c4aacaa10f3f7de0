// Glimra/gl/RenderDriverGLCommands.cpp - recording a frame's draws and state
// changes, and executing them at the flush: state changes in recording
// order, the opaque draws between two of them regrouped by GL state and run
// from the last to the first, the translucent ones in recording order.
#include <Glimra/gl/RenderDriverGL.hpp>
#include <Glimra/gl/RenderDriverGLPrivate.hpp>

#include <Glimra/gl/BufferGL.hpp>
#include <Glimra/gl/CommandBuffersGL.hpp>
#include <Glimra/gl/FrameBufferGL.hpp>
#include <Glimra/gl/ProgramGL.hpp>
#include <Glimra/gl/TextureGL.hpp>
#include <Glimra/gl/VertexArrayGL.hpp>
#include <Glimra/render/Buffer.hpp>
#include <Glimra/render/FrameBuffer.hpp>
#include <Glimra/render/Program.hpp>
#include <Glimra/render/Texture.hpp>
#include <Glimra/render/VertexArray.hpp>

#include <Async/ManualExecutor.hpp>
#include <Torvik/formats/ColorPMA.hpp>
#include <Torvik/log/Trace.hpp>

#include <QOpenGLFunctions_4_1_Core>

namespace Glimra
{
  namespace
  {
    /// Fills the sort entry's key and the command's record ranges.
    struct CommandRanges
    {
      // Half-open index ranges into the sampler and uniform lists that all commands share. Equal
      // begin and end mean no records.
      uint32_t samplersBegin = 0;
      uint32_t samplersEnd = 0;
      uint32_t uniformsBegin = 0;
      uint32_t uniformsEnd = 0;
    };

    void commandsSetUniform(QOpenGLFunctions_4_1_Core& gl, int location, const ShaderUniform& uniform)
    {
      // The same bytes are viewed as the three element types, and the uniform's type decides which
      // view is read. The calls act on the program in use, so it must be bound beforehand.
      const void* data = uniform.data();
      const auto* i = static_cast<const GLint*>(data);
      const auto* u = static_cast<const GLuint*>(data);
      const auto* f = static_cast<const GLfloat*>(data);
      switch (uniform.type())
      {
      case ShaderUniform::TYPE_INT:
        return gl.glUniform1iv(location, 1, i);
      case ShaderUniform::TYPE_INT2:
        return gl.glUniform2iv(location, 1, i);
      case ShaderUniform::TYPE_INT3:
        return gl.glUniform3iv(location, 1, i);
      case ShaderUniform::TYPE_INT4:
        return gl.glUniform4iv(location, 1, i);
      case ShaderUniform::TYPE_UINT:
        return gl.glUniform1uiv(location, 1, u);
      case ShaderUniform::TYPE_UINT2:
        return gl.glUniform2uiv(location, 1, u);
      case ShaderUniform::TYPE_UINT3:
        return gl.glUniform3uiv(location, 1, u);
      case ShaderUniform::TYPE_UINT4:
        return gl.glUniform4uiv(location, 1, u);
      case ShaderUniform::TYPE_FLOAT:
        return gl.glUniform1fv(location, 1, f);
      case ShaderUniform::TYPE_FLOAT2:
        return gl.glUniform2fv(location, 1, f);
      case ShaderUniform::TYPE_FLOAT3:
        return gl.glUniform3fv(location, 1, f);
      case ShaderUniform::TYPE_FLOAT4:
        return gl.glUniform4fv(location, 1, f);
      case ShaderUniform::TYPE_MATRIX2:
        // The matrices are stored row by row, so GL is asked to transpose them into its column
        // order.
        return gl.glUniformMatrix2fv(location, 1, GL_TRUE, f);
      case ShaderUniform::TYPE_MATRIX3:
        return gl.glUniformMatrix3fv(location, 1, GL_TRUE, f);
      case ShaderUniform::TYPE_MATRIX4:
        return gl.glUniformMatrix4fv(location, 1, GL_TRUE, f);
      default:
        // Nothing is set for an unknown type, so the program keeps the value it had.
        Torvik::Trace::error("RenderDriverGL: Unknown shader uniform type %d", uniform.type());
      }
    }

    template <typename Command>
    void commandsApplyRecords(QOpenGLFunctions_4_1_Core& gl, const CommandBuffersGL& buffers, const Command& command,
                              GLuint uniformBuffer)
    {
      // Sampler and uniform values belong to the program in use, so bindState must have bound the
      // right one. They are set for each command, even when the state key has not changed, because
      // two commands with equal keys can carry different values.
      for (uint32_t s = command.samplersBegin; s < command.samplersEnd; ++s)
        gl.glUniform1i(buffers.samplers[s].location, buffers.samplers[s].unit);
      for (uint32_t u = command.uniformsBegin; u < command.uniformsEnd; ++u)
        commandsSetUniform(gl, buffers.uniforms[u].location, buffers.uniforms[u].value);
      // Commands can share one uniform buffer and differ only in their slice of it. The slice is
      // therefore bound per command, while the buffer itself is part of the state key.
      gl.glBindBufferRange(GL_UNIFORM_BUFFER, 0, uniformBuffer, GLintptr(command.uniformOffsetBytes),
                           GLsizeiptr(command.uniformSizeBytes));
    }
  }

  /// Steps shared by both command factories: the state key, the textures
  /// uploaded and given units, the sampler and uniform records.
  static SortEntryGL fillCommand(RenderDriverGL& driver, CommandBuffersGL& buffers, bool& translucent,
                                 const VertexArray& vertexArray, const Buffer& uniformBuffer, const Program& program,
                                 const std::map<QByteArray, const Texture*>* textures,
                                 const std::map<QByteArray, ShaderUniform>* uniforms, CommandRanges& ranges)
  {
    // Both ranges start at the current end of the shared lists. They stay contiguous because
    // nothing else appends to the lists until this function returns.
    ranges.samplersBegin = ranges.samplersEnd = uint32_t(buffers.samplers.size());
    ranges.uniformsBegin = ranges.uniformsEnd = uint32_t(buffers.uniforms.size());
    SortEntryGL entry;
    // The program comes first: the vertex array takes its attribute locations from it, and the
    // sampler and uniform lookups below need it linked.
    ProgramGL& programGL = driver.handle(program);
    entry.key.program = &programGL;
    entry.key.vertexArray = &driver.handle(vertexArray, &programGL);
    BufferGL& uniformGL = driver.handle(uniformBuffer);
    // Uploads happen while recording; the flush only binds the result.
    uniformGL.upload(uniformBuffer, Buffer::BUFFER_UNIFORM);
    entry.key.uniformBuffer = &uniformGL;

    // The unit each map entry's texture got; -1 for none (invalid, or past
    // the eight a draw binds).
    std::vector<int> units;
    if (textures && !textures->empty())
    {
      units.reserve(textures->size());
      int unit = 0;
      for (const auto& [name, texture] : *textures)
      {
        // A missing or invalid texture uses up no unit, so the valid ones stay packed from unit 0.
        // bindState relies on this when it stops at the first empty slot.
        if (!texture || !texture->isValid())
        {
          units.push_back(-1);
          continue;
        }
        // With ten valid textures, the first eight in map order get units 0 to 7 and the last two
        // get none.
        if (unit >= StateKeyGL::MaxTextures)
        {
          // insert reports true only the first time a program is added, so a program over the
          // limit is not logged again for each draw.
          if (buffers.textureLimitWarned.insert(&programGL).second)
            Torvik::Trace::warning("RenderDriverGL::createRenderCommand # more than %d valid textures for one "
                                   "draw; binding the first %d, '%s' and later ones get no unit",
                                   StateKeyGL::MaxTextures, StateKeyGL::MaxTextures, name.constData());
          units.push_back(-1);
          continue;
        }
        // One translucent texture moves the whole draw to the translucent list. The parameter is a
        // reference, so the calling factory sees the change when it appends the entry.
        if (texture->translucent())
          translucent = true;
        TextureGL& textureGL = driver.handle(*texture);
        textureGL.upload(*texture, unit, {});
        entry.key.textures[size_t(unit)] = &textureGL;
        units.push_back(unit);
        ++unit;
      }
      // This second pass walks the same unchanged map in the same order, so position n in units
      // belongs to the nth entry. The index advances before any continue, which keeps the two in
      // step.
      size_t index = 0;
      for (const auto& [name, texture] : *textures)
      {
        const int unitOfEntry = units[index++];
        const int32_t location = programGL.uniformLocation(name);
        // The location is tested before the unit, so an unknown sampler name is logged even when
        // its texture is invalid.
        if (location < 0)
        {
          Torvik::Trace::warning("RenderDriverGL - Cannot bind sampler %s - No such sampler found", name.constData());
          continue;
        }
        if (unitOfEntry < 0)
          continue;
        // A record and the range end advance together. If the list held 5 records and two are
        // accepted, the range is 5 to 7, and skipped entries leave no gap.
        buffers.samplers.push_back({location, unitOfEntry});
        ++ranges.samplersEnd;
      }
    }
    if (uniforms)
    {
      for (const auto& [name, value] : *uniforms)
      {
        // An unknown uniform is logged and left out, and the draw is still recorded.
        const int32_t location = programGL.uniformLocation(name);
        if (location < 0)
        {
          Torvik::Trace::warning("RenderDriverGL - Cannot bind uniform %s - No such uniform", name.constData());
          continue;
        }
        buffers.uniforms.push_back({location, value});
        ++ranges.uniformsEnd;
      }
    }
    return entry;
  }

  template <typename Command>
  static void setRanges(Command& command, const CommandRanges& ranges)
  {
    // A template, because the render and multi-draw commands carry the same four range fields.
    command.samplersBegin = ranges.samplersBegin;
    command.samplersEnd = ranges.samplersEnd;
    command.uniformsBegin = ranges.uniformsBegin;
    command.uniformsEnd = ranges.uniformsEnd;
  }

  RenderCommand& RenderDriverGL::createRenderCommand(bool translucent, const VertexArray& vertexArray,
                                                     const Buffer& uniformBuffer, const Program& program,
                                                     const std::map<QByteArray, const Texture*>* textures,
                                                     const std::map<QByteArray, ShaderUniform>* uniforms)
  {
    CommandBuffersGL& buffers = *m_d->commands;
    CommandRanges ranges;
    // fillCommand can turn translucent on, so the flag must not be used to choose a list until it
    // has returned.
    SortEntryGL entry =
      fillCommand(*this, buffers, translucent, vertexArray, uniformBuffer, program, textures, uniforms, ranges);
    // Taken before the command is added, so the size is the index the new command will get.
    entry.renderIndex = int32_t(buffers.renderCommands.size());
    RenderCommand& command = buffers.renderCommands.emplace_back();
    command = RenderCommand{};
    // This has to follow the reset to defaults, which would wipe the ranges.
    setRanges(command, ranges);
    buffers.appendEntry(entry, translucent);
    // The caller completes the command through this reference, for example its primitive type, and
    // must do so before the flush reads it.
    return command;
  }

  MultiDrawCommand& RenderDriverGL::createMultiDrawCommand(bool translucent, int drawCount,
                                                           const VertexArray& vertexArray, const Buffer& uniformBuffer,
                                                           const Program& program,
                                                           const std::map<QByteArray, const Texture*>* textures,
                                                           const std::map<QByteArray, ShaderUniform>* uniforms)
  {
    CommandBuffersGL& buffers = *m_d->commands;
    CommandRanges ranges;
    SortEntryGL entry =
      fillCommand(*this, buffers, translucent, vertexArray, uniformBuffer, program, textures, uniforms, ranges);
    // runEntry looks at renderIndex first, so that index must stay negative for this entry to run
    // as a multi-draw.
    entry.multiDrawIndex = int32_t(buffers.multiDrawCommands.size());
    MultiDrawCommand& command = buffers.multiDrawCommands.emplace_back();
    command = MultiDrawCommand{};
    setRanges(command, ranges);
    // A negative count becomes 0. Converted directly to size_t it would ask for an enormous
    // allocation.
    const size_t count = drawCount > 0 ? size_t(drawCount) : 0;
    command.drawCount = int32_t(count);
    // Both arrays get one element per draw, for the caller to fill. They must stay valid until the
    // flush has handed them to GL.
    command.offsets = buffers.counts.allocate(count);
    command.counts = buffers.counts.allocate(count);
    buffers.appendEntry(entry, translucent);
    return command;
  }

  void RenderDriverGL::flush()
  {
    CommandBuffersGL& buffers = *m_d->commands;
    StateGL& state = m_d->state;
    QOpenGLFunctions_4_1_Core& gl = *m_d->gl;
    // Set by bindState and read by runEntry, so it carries the bound key's buffer over to the
    // following entries that share the key.
    GLuint uniformBuffer = 0;

    auto bindState = [&](const StateKeyGL& key) {
      key.program->bind();
      // The textures are packed from unit 0, so the first empty slot ends the list. Higher units
      // keep what they had.
      for (int unit = 0; unit < StateKeyGL::MaxTextures && key.textures[size_t(unit)]; ++unit)
        key.textures[size_t(unit)]->bind(unit);
      if (key.vertexArray)
      {
        key.vertexArray->bind();
      }
      else if (state.currentVertexArray != 0)
      {
        state.currentVertexArray = 0;
        gl.glBindVertexArray(0);
      }
      uniformBuffer = key.uniformBuffer ? key.uniformBuffer->handle() : 0;
    };

    auto runEntry = [&](const SortEntryGL& entry) {
      if (entry.renderIndex >= 0)
      {
        const RenderCommand& command = buffers.renderCommands[size_t(entry.renderIndex)];
        commandsApplyRecords(gl, buffers, command, uniformBuffer);
        // Line width and point size are context state that outlasts a draw, so they are set again
        // for each line or point command.
        const GLenum primitive = command.primitiveType;
        if (primitive == GL_LINES || primitive == GL_LINE_STRIP)
          gl.glLineWidth(command.primitiveSize);
        else if (primitive == GL_POINTS)
          gl.glPointSize(command.primitiveSize);
        // The offset counts 32-bit indices and GL wants bytes, so offset 10 becomes 40.
        // vertexOffset is added to every index, which lets each command number its vertices from
        // 0.
        if (command.indexed)
          gl.glDrawElementsBaseVertex(primitive, GLsizei(command.primitiveCount), GL_UNSIGNED_INT,
                                      reinterpret_cast<const void*>(uintptr_t(command.offset) * 4),
                                      GLint(command.vertexOffset));
        else
          gl.glDrawArrays(primitive, GLint(command.vertexOffset), GLsizei(command.primitiveCount));
        return;
      }
      const MultiDrawCommand& command = buffers.multiDrawCommands[size_t(entry.multiDrawIndex)];
      commandsApplyRecords(gl, buffers, command, uniformBuffer);
      gl.glMultiDrawArrays(command.primitiveType, command.offsets, command.counts, command.drawCount);
    };

    auto runRange = [&](SortEntryGL* first, SortEntryGL* last, bool backwards) {
      // Starting without a previous key forces a bind for the first entry of each range. After
      // that, state is bound again only where the key differs from the one before.
      const StateKeyGL* previous = nullptr;
      const ptrdiff_t n = last - first;
      for (ptrdiff_t k = 0; k < n; ++k)
      {
        // With three entries, backwards runs 2, 1, 0.
        const SortEntryGL& entry = backwards ? first[n - 1 - k] : first[k];
        if (!previous || !(entry.key == *previous))
          bindState(entry.key);
        previous = &entry.key;
        runEntry(entry);
      }
    };

    for (CommandBuffersGL::Segment& segment : buffers.segments)
    {
      // The state change that opened the segment runs before the draws recorded after it. Within
      // the segment, opaque draws precede translucent ones, so the latter blend over them.
      if (segment.command)
        segment.command->execute();
      if (segment.opaqueEnd > segment.opaqueBegin)
      {
        SortEntryGL* first = buffers.opaque.data() + segment.opaqueBegin;
        SortEntryGL* last = buffers.opaque.data() + segment.opaqueEnd;
        // Sorting brings equal keys together, which saves binds. It stays inside the segment,
        // because a draw moved past a state change would run under the wrong state.
        sortEntries(first, last);
        runRange(first, last, true);
      }
      // These are not sorted, since the result of blending depends on the drawing order.
      if (segment.translucentEnd > segment.translucentBegin)
        runRange(buffers.translucent.data() + segment.translucentBegin,
                 buffers.translucent.data() + segment.translucentEnd, false);
    }

    // The segments, entries and records above all live in these buffers, so they can be emptied
    // only after the loop.
    buffers.reset();
    // Index-buffer bindings are stored in the bound vertex array, so leaving one bound would let
    // later buffer work change it.
    if (state.currentVertexArray != 0)
    {
      state.currentVertexArray = 0;
      gl.glBindVertexArray(0);
    }
    // Tasks queued for the render thread run once the frame's draws have been issued and no vertex
    // array is bound.
    renderThreadExecutor().run();
  }

  void RenderDriverGL::deInitializeCommands()
  {
    if (!m_d->commands)
      return;
    CommandBuffersGL& buffers = *m_d->commands;
    // State changes that were recorded but not flushed are dropped, not executed.
    buffers.segments.clear();
    // Each push added one busy mark, so each frame buffer still on the stack gives one back. The
    // objects must therefore still exist at this point.
    for (FrameBufferGL* frameBuffer : buffers.frameBufferStack)
      frameBuffer->removeBusy();
    buffers.frameBufferStack.clear();
    buffers.frameBufferBinds.clear();
  }

  void RenderDriverGL::pushFrameBuffer(const FrameBuffer& frameBuffer)
  {
    CommandBuffersGL& buffers = *m_d->commands;
    FrameBufferGL& object = handle(frameBuffer);
    // Paired with removeBusy in popFrameBuffer or deInitializeCommands. A frame buffer pushed
    // twice is marked twice.
    object.addBusy();
    // The stack and the list of bind targets grow and shrink together, so equal positions belong
    // to the same push.
    buffers.frameBufferStack.push_back(&object);
    buffers.frameBufferBinds.push_back(frameBuffer.targetBind());
    // The bind is recorded, so draws made before the push still go to the earlier frame buffer.
    buffers.appendSegment(std::make_unique<CommandChangeFrameBufferGL>(*m_d->gl, object, frameBuffer.targetBind()));
  }

  void RenderDriverGL::popFrameBuffer()
  {
    CommandBuffersGL& buffers = *m_d->commands;
    // An unmatched pop is logged and changes nothing; back() and pop_back() on an empty vector
    // would be undefined.
    if (buffers.frameBufferStack.empty())
    {
      Torvik::Trace::error("RenderDriverGL::popFrameBuffer # the frame-buffer stack is empty");
      return;
    }
    buffers.frameBufferStack.back()->removeBusy();
    buffers.frameBufferStack.pop_back();
    buffers.frameBufferBinds.pop_back();
    // After pushing A and then B, a pop records a bind of A with the target A was pushed with.
    if (!buffers.frameBufferStack.empty())
      buffers.appendSegment(std::make_unique<CommandChangeFrameBufferGL>(*m_d->gl, *buffers.frameBufferStack.back(),
                                                                         buffers.frameBufferBinds.back()));
  }

  size_t RenderDriverGL::frameBufferStackSize() const { return m_d->commands->frameBufferStack.size(); }

  void RenderDriverGL::clear(ClearMask mask, const Torvik::ColorPMA& color, double depth, int stencil)
  {
    // Recorded like a state change, so the clear keeps its place among the draws and opaque draws
    // are not sorted across it.
    m_d->commands->appendSegment(std::make_unique<CommandClearGL>(
      *m_d->gl, mask, std::array<float, 4>{color.red(), color.green(), color.blue(), color.alpha()}, float(depth),
      stencil));
  }

  void RenderDriverGL::draw(PrimitiveType type, unsigned offset, unsigned count)
  {
    // This draws at once with the program and vertex array bound now, ahead of whatever is still
    // waiting for the flush.
    m_d->gl->glDrawArrays(type, GLint(offset), GLsizei(count));
  }

  void RenderDriverGL::drawIndexed(PrimitiveType type, unsigned offset, unsigned count)
  {
    // Also immediate. The offset counts 32-bit indices, so it is multiplied by 4 to give bytes.
    m_d->gl->glDrawElements(type, GLsizei(count), GL_UNSIGNED_INT,
                            reinterpret_cast<const void*>(uintptr_t(offset) * 4));
  }

  void RenderDriverGL::setRenderBuffers(bool colorBuffer, bool depthBuffer, bool stencilBuffer)
  {
    m_d->commands->appendSegment(
      std::make_unique<CommandChangeRenderBuffersGL>(*m_d->gl, colorBuffer, depthBuffer, stencilBuffer));
  }

  void RenderDriverGL::setBlendMode(const BlendMode& mode)
  {
    // As with the other setters here, the mode applies to draws recorded after this call and
    // closes the group in which earlier opaque draws can be reordered.
    m_d->commands->appendSegment(std::make_unique<CommandSetBlendMode>(*m_d->gl, mode));
  }

  void RenderDriverGL::setDepthMode(const DepthMode& mode)
  {
    m_d->commands->appendSegment(std::make_unique<CommandSetDepthMode>(*m_d->gl, mode));
  }

  void RenderDriverGL::setStencilMode(const StencilMode& mode)
  {
    m_d->commands->appendSegment(std::make_unique<CommandSetStencilMode>(*m_d->gl, mode));
  }

  void RenderDriverGL::setCullMode(const CullMode& mode)
  {
    m_d->commands->appendSegment(std::make_unique<CommandCullMode>(*m_d->gl, mode));
  }

  void RenderDriverGL::setFrontFace(FaceWinding winding)
  {
    m_d->commands->appendSegment(std::make_unique<CommandFrontFace>(*m_d->gl, winding));
  }

  void RenderDriverGL::enableClipDistance(const QList<int>& planes)
  {
    // Enabling and disabling use the same command and differ only in its last argument.
    m_d->commands->appendSegment(std::make_unique<CommandClipDistance>(*m_d->gl, planes, true));
  }

  void RenderDriverGL::disableClipDistance(const QList<int>& planes)
  {
    m_d->commands->appendSegment(std::make_unique<CommandClipDistance>(*m_d->gl, planes, false));
  }

  void RenderDriverGL::setDrawBuffers(const std::vector<unsigned>& buffers)
  {
    m_d->commands->appendSegment(std::make_unique<CommandDrawBuffers>(*m_d->gl, buffers));
  }

  void RenderDriverGL::setViewport(const Geomi::RectT<int>& rect)
  {
    m_d->commands->appendSegment(std::make_unique<CommandViewportGL>(*m_d->gl, rect));
  }

  void RenderDriverGL::setScissor(const Geomi::RectT<int>& rect)
  {
    // The test is enabled immediately, whereas the rectangle takes effect at its place in the
    // flush.
    m_d->gl->glEnable(GL_SCISSOR_TEST);
    m_d->commands->appendSegment(std::make_unique<CommandScissorGL>(*m_d->gl, rect));
  }

  void RenderDriverGL::blit(const Geomi::RectT<int>& source, const Geomi::RectT<int>& destination, ClearMask mask,
                            Texture::Filter filter)
  {
    // Running in recording order lets the copy see the draws recorded before it and not those
    // recorded after.
    m_d->commands->appendSegment(std::make_unique<CommandBlitGL>(*m_d->gl, source, destination, mask, filter));
  }
}
