// Glimra/gl/TextureGL.cpp - a driver's GL texture: storage, uploads and
// sampling parameters.
#include <Glimra/gl/TextureGL.hpp>

#include <Glimra/gl/RenderDriverGL.hpp>
#include <Glimra/gl/StateGL.hpp>
#include <Glimra/gl/TextureLayoutGL.hpp>
#include <Glimra/gl/UploadBufferPool.hpp>
#include <Glimra/render/InitOpenGL.hpp>
#include <Glimra/render/Texture.hpp>

#include <Async/ManualExecutor.hpp>
#include <Torvik/formats/ColorPMA.hpp>
#include <Torvik/log/Trace.hpp>

#include <QMutex>
#include <QMutexLocker>
#include <QOpenGLFunctions_4_1_Core>
#include <QWaitCondition>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace Glimra
{
  namespace
  {
    // Keeps one GL texture in step with a Texture. upload() compares the generation, parameter
    // generation and dirty region with what was last applied, allocates storage when the shape
    // changed, and sends pixels. 1D and 3D textures are sent whole on the calling thread; 2D
    // textures go by rectangles and may be handed to the driver's worker, which reports back
    // through Sync. A target of 0 means that storage must be made. After an upload that returned
    // false, isUploaded() tells when the worker's fences have passed.
    std::atomic<int> textureGLUploadMethod{METHOD_TEXTURE};
    std::atomic<bool> textureGLAsyncEnabled{false};
    // Shared by the whole process: the timeout warning is logged once, not once per texture.
    std::atomic<bool> textureGLWaitWarned{false};

    /// Storage of this size or larger is checked after allocation: drivers
    /// may commit less than asked for large textures without an error.
    constexpr int textureGLCheckedSide = 1024;
    // Limits the halving after a failed allocation. From 16384 the tries are 8192, 4096, 2048,
    // 1024 and 512; from 4096 they stop at the floor of 256 after four.
    constexpr int textureGLSelfHealTries = 5;
    constexpr int textureGLSelfHealFloor = 256;
  }

  /// What the mutex guards, with the condition render threads wait on.
  class TextureGL::Sync
  {
  public:
    QMutex mutex;
    QWaitCondition condition;
    // Uploads queued and not yet finished by the worker; it says nothing about whether the GPU has
    // executed them.
    int32_t pendingUploads = 0;
    // Fences left by finished worker tasks, owned here until a wait, a poll or the destructor
    // deletes them.
    std::vector<GLsync> fences;
  };

  /// One worker upload: the data stays alive until the task is destroyed.
  struct TextureGL::AsyncUpload
  {
    Texture::DataInfo info;
    QRegion region;
    bool mipmaps = false;
    bool compressed = false;
    // Set only when the storage was allocated in the same call that queued the upload; otherwise
    // the worker has nothing to wait for.
    GLsync allocationFence = nullptr;
    /// The storage size and target when queued: the render thread may
    /// change its own fields before the worker runs.
    int32_t width = 0;
    int32_t height = 0;
    uint32_t target = 0;
  };

  TextureGL::TextureGL(StateGL& state) : ObjectGL(state), m_sync(std::make_unique<Sync>())
  {
    GLuint glName = 0;
    // Only the name is made here; storage and target follow at the first upload.
    state.gl->glGenTextures(1, &glName);
    m_handle = glName;
  }

  TextureGL::~TextureGL()
  {
    // Queued tasks use this object, so they get time to finish first. With `false` the wait
    // neither warns nor touches the fences, which are deleted below.
    if (m_asynchronous)
      waitForUploads(500, false);
    {
      QMutexLocker locker(&m_sync->mutex);
      for (GLsync fence : m_sync->fences)
        state().gl->glDeleteSync(fence);
      m_sync->fences.clear();
    }
    const GLuint glName = handle();
    if (glName != 0)
      state().gl->glDeleteTextures(1, &glName);
  }

  // A QMutex cannot be moved, so the new object gets its own Sync with no pending uploads and no
  // fences.
  TextureGL::TextureGL(TextureGL&& other) noexcept
    : ObjectGL(std::move(other)),
      m_uploadedGeneration(other.m_uploadedGeneration),
      m_paramsGeneration(other.m_paramsGeneration),
      m_internalFormat(other.m_internalFormat),
      m_target(other.m_target),
      m_pendingRegion(other.m_pendingRegion),
      m_samples(other.m_samples),
      m_sync(std::make_unique<Sync>())
  {
  }

  TextureGL::UploadMethod TextureGL::defaultUploadMethod()
  {
    // Relaxed order is enough, as no other data is published through this value.
    return UploadMethod(textureGLUploadMethod.load(std::memory_order_relaxed));
  }

  void TextureGL::setDefaultUploadMethod(UploadMethod method)
  {
    textureGLUploadMethod.store(method, std::memory_order_relaxed);
  }

  bool TextureGL::isAsyncUploadingEnabled() { return textureGLAsyncEnabled.load(std::memory_order_relaxed); }

  void TextureGL::setAsyncUploadingEnabled(bool enabled)
  {
    textureGLAsyncEnabled.store(enabled, std::memory_order_relaxed);
  }

  // Only the unit switch is skipped when it is already active; the texture bind itself is always
  // issued. m_target must be set before the call.
  void TextureGL::bind(int unit)
  {
    StateGL& s = state();
    if (s.activeTextureUnit != unit)
    {
      s.activeTextureUnit = unit;
      s.gl->glActiveTexture(GLenum(GL_TEXTURE0 + unit));
    }
    s.gl->glBindTexture(m_target, handle());
    touch();
  }

  // Lets the steps of one upload ask for a bind independently while at most one is issued. It
  // relies on upload() having selected the unit.
  void TextureGL::bindOnce(bool& bound)
  {
    if (bound)
      return;
    bind(state().activeTextureUnit);
    bound = true;
  }

  // Copies the sampling state into members without calling GL. It answers true once per parameter
  // generation, so the caller must follow up with setTexParameters() while the texture is bound.
  bool TextureGL::syncParameters(const Texture& texture)
  {
    if (texture.paramsGeneration() == m_paramsGeneration)
      return false;
    m_paramsGeneration = texture.paramsGeneration();
    Texture::Wrap s;
    Texture::Wrap t;
    Texture::Wrap r;
    texture.getWrap(s, t, r);
    m_wrapS = s;
    m_wrapT = t;
    m_wrapR = r;
    m_minFilter = texture.getMinFilter();
    m_magFilter = texture.getMagFilter();
    const Torvik::ColorPMA& border = texture.borderColor();
    m_borderColor = {border.red(), border.green(), border.blue(), border.alpha()};
    return true;
  }

  void TextureGL::setTexParameters() const
  {
    // Multisample targets have no filter or wrap state; setting it would raise a GL error.
    if (m_samples > 0)
      return;
    auto& gl = *state().gl;
    const GLenum target = m_target;
    gl.glTexParameteri(target, GL_TEXTURE_MIN_FILTER, m_minFilter);
    gl.glTexParameteri(target, GL_TEXTURE_MAG_FILTER, m_magFilter);
    gl.glTexParameteri(target, GL_TEXTURE_WRAP_S, TextureLayoutGL::wrapMode(m_wrapS));
    gl.glTexParameteri(target, GL_TEXTURE_WRAP_T, TextureLayoutGL::wrapMode(m_wrapT));
    gl.glTexParameteri(target, GL_TEXTURE_WRAP_R, TextureLayoutGL::wrapMode(m_wrapR));
    gl.glTexParameterfv(target, GL_TEXTURE_BORDER_COLOR, m_borderColor.data());
  }

  // True means that there is nothing left to wait for, which includes the error cases; false means
  // that worker uploads are still under way.
  bool TextureGL::upload(const Texture& texture, int unit, Torvik::FlagsT<UploadFlag> flags)
  {
    touch();
    // Every bind of the paths below goes to the unit the caller named.
    StateGL& s = state();
    if (s.activeTextureUnit != unit)
    {
      s.activeTextureUnit = unit;
      s.gl->glActiveTexture(GLenum(GL_TEXTURE0 + unit));
    }
    switch (texture.dimensions())
    {
    case 1:
      return upload1D(texture);
    case 2:
      return upload2D(texture, flags);
    case 3:
      return upload3D(texture);
    default:
      Torvik::Trace::error(
        "TextureGL::upload # Error: unknown number of dimensions (%d) while trying to upload texture",
        int(texture.dimensions()));
      return true;
    }
  }

  // Works in three steps: compare the shape, allocate if the target was reset, then send the full
  // width when the generation changed. Dirty regions are not consulted.
  bool TextureGL::upload1D(const Texture& texture)
  {
    auto& gl = *state().gl;
    bool bound = false;
    const bool parametersChanged = syncParameters(texture);
    const PixelFormat& format = texture.dataFormat();
    const int internalFormat = TextureLayoutGL::internalFormat(format, texture.internalFormat());
    bool generationChanged = false;
    if (texture.generation() != m_uploadedGeneration)
    {
      m_uploadedGeneration = texture.generation();
      generationChanged = true;
      if (m_target != GL_TEXTURE_1D || m_width != int(texture.width()) || m_internalFormat != internalFormat ||
          m_samples != int(texture.samples()))
      {
        // Marks the storage as unusable, so the block below allocates it with the new shape.
        m_target = 0;
        m_width = int(texture.width());
        m_height = 1;
        m_depth = 1;
        m_internalFormat = internalFormat;
        m_samples = int(texture.samples());
      }
    }
    if (m_target == 0)
    {
      m_target = GL_TEXTURE_1D;
      bindOnce(bound);
      // Allocates without pixels; the data follows through glTexSubImage1D, the same path that
      // serves unchanged storage.
      gl.glTexImage1D(GL_TEXTURE_1D, 0, internalFormat, m_width, 0, format.layout(), format.type(), nullptr);
    }
    const auto data = texture.data();
    if (data)
    {
      if (m_samples > 0)
      {
        Torvik::Trace::error("TextureGL::upload # Trying to upload data to multisampled texture");
        return true;
      }
      if (generationChanged)
      {
        bindOnce(bound);
        gl.glTexSubImage1D(m_target, 0, 0, m_width, format.layout(), format.type(), data.get());
        if (texture.mipmapsEnabled())
          gl.glGenerateMipmap(m_target);
      }
    }
    if (parametersChanged)
    {
      bindOnce(bound);
      setTexParameters();
    }
    return true;
  }

  bool TextureGL::upload3D(const Texture& texture)
  {
    auto& gl = *state().gl;
    bool bound = false;
    bool parametersChanged = syncParameters(texture);
    const PixelFormat& format = texture.dataFormat();
    const int internalFormat = TextureLayoutGL::internalFormat(format, texture.internalFormat());
    const int samples = int(texture.samples());
    // The sample count selects the target, so switching multisampling on or off also forces new
    // storage.
    const GLenum target = samples > 0 ? GL_TEXTURE_2D_MULTISAMPLE_ARRAY : GL_TEXTURE_3D;
    bool generationChanged = false;
    if (texture.generation() != m_uploadedGeneration)
    {
      m_uploadedGeneration = texture.generation();
      generationChanged = true;
      if (m_target != target || m_width != int(texture.width()) || m_height != int(texture.height()) ||
          m_depth != int(texture.depth()) || m_internalFormat != internalFormat || m_samples != samples)
      {
        m_target = 0;
        m_width = int(texture.width());
        m_height = int(texture.height());
        m_depth = int(texture.depth());
        m_internalFormat = internalFormat;
        m_samples = samples;
      }
    }
    if (m_target == 0)
    {
      m_target = target;
      bindOnce(bound);
      if (m_samples > 0)
        gl.glTexImage3DMultisample(GL_TEXTURE_2D_MULTISAMPLE_ARRAY, m_samples, GLenum(internalFormat), m_width,
                                   m_height, m_depth, GL_FALSE);
      else
        gl.glTexImage3D(GL_TEXTURE_3D, 0, internalFormat, m_width, m_height, m_depth, 0, format.layout(), format.type(),
                        nullptr);
      // Fresh storage may sit on another target, so filters and wraps are sent again even if their
      // generation did not change.
      parametersChanged = true;
    }
    const auto data = texture.data();
    if (data)
    {
      if (m_samples > 0)
      {
        Torvik::Trace::error("TextureGL::upload # Trying to upload data to multisampled texture");
        return true;
      }
      if (generationChanged)
      {
        bindOnce(bound);
        const unsigned line = texture.lineSizeBytes();
        gl.glPixelStorei(GL_UNPACK_ALIGNMENT, TextureLayoutGL::unpackAlignment(line));
        // Tells GL the real row stride of the source when rows are padded.
        gl.glPixelStorei(GL_UNPACK_ROW_LENGTH, TextureLayoutGL::unpackRowLength(line, format.bytesPerPixel()));
        gl.glTexSubImage3D(m_target, 0, 0, 0, 0, m_width, m_height, m_depth, format.layout(), format.type(),
                           data.get());
        // Row length is context state; left set, it would skew the next upload that expects
        // tightly packed rows.
        gl.glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        if (texture.mipmapsEnabled())
          gl.glGenerateMipmap(m_target);
      }
    }
    if (parametersChanged)
    {
      bindOnce(bound);
      setTexParameters();
    }
    return true;
  }

  namespace
  {
    bool textureGLVendorAllowsAsync()
    {
      // The vendor is read once per process, at the first texture that could go to the worker.
      static const bool allowed = glVersion()[0] != "Intel";
      return allowed;
    }
  }

  // Decides on reallocation, gathers the region to send, then transfers it here or through the
  // worker. The order matters: waiting for earlier worker uploads comes before the storage is
  // replaced, and the region is completed before it is handed over.
  bool TextureGL::upload2D(const Texture& texture, Torvik::FlagsT<UploadFlag> flags)
  {
    StateGL& s = state();
    auto& gl = *s.gl;
    bool bound = false;
    const PixelFormat& format = texture.dataFormat();
    const bool compressed = format.compression() != PixelFormat::COMPRESSION_NONE;
    const bool parametersChanged = syncParameters(texture);
    const bool async = bool(flags & UPLOAD_ASYNC);

    if (texture.generation() != m_uploadedGeneration)
    {
      m_uploadedGeneration = texture.generation();
      // Decided once per generation and kept until the next one. All three conditions must hold,
      // and the vendor is asked last.
      m_asynchronous = isAsyncUploadingEnabled() && texture.allowAsyncUpload() && textureGLVendorAllowsAsync();
      const int internalFormat = TextureLayoutGL::internalFormat(format, texture.internalFormat());
      if (m_width == int(texture.width()) && m_height == int(texture.height()) && m_internalFormat == internalFormat &&
          m_samples == int(texture.samples()))
      {
        // Same shape, new content: the storage is kept and the full area is sent again.
        m_pendingRegion = QRegion(0, 0, m_width, m_height);
      }
      else
      {
        m_target = 0;
        m_width = int(texture.width());
        m_height = int(texture.height());
        m_depth = 1;
        m_internalFormat = internalFormat;
        m_samples = int(texture.samples());
      }
    }

    // Worker uploads must be finished before storage is replaced or before this thread writes to
    // the texture itself. The waiting form also orders the GPU behind their fences.
    if (m_asynchronous && (m_target == 0 || !async))
      waitForUploads(2000, true);

    // Added to what is already pending, so areas left over from a call without data are not lost.
    m_pendingRegion += texture.takeDirtyRegion(s.threadIndex);

    bool allocated = false;
    if (m_target == 0)
    {
      allocated = true;
      // New storage has undefined content, so the whole area replaces any smaller dirty region.
      m_pendingRegion = QRegion(0, 0, m_width, m_height);
      m_target = m_samples > 0 ? GL_TEXTURE_2D_MULTISAMPLE : GL_TEXTURE_2D;
      bindOnce(bound);
      const auto data = texture.data();
      if (compressed)
      {
        gl.glCompressedTexImage2D(GL_TEXTURE_2D, 0, GLenum(m_internalFormat), m_width, m_height, 0,
                                  GLsizei(texture.dataSize()), data.get());
        // The compressed data went in with the allocation; an empty region keeps it from being
        // sent twice.
        m_pendingRegion = QRegion();
      }
      else if (m_samples > 0)
      {
        gl.glTexImage2DMultisample(GL_TEXTURE_2D_MULTISAMPLE, m_samples, GLenum(m_internalFormat), m_width, m_height,
                                   GL_TRUE);
      }
      else
      {
        gl.glTexImage2D(GL_TEXTURE_2D, 0, m_internalFormat, m_width, m_height, 0, format.layout(), format.type(),
                        nullptr);
      }
      // The longer side decides: 1024 x 16 is checked, 1000 x 1000 is not.
      if (!compressed && std::max(m_width, m_height) >= textureGLCheckedSide)
      {
        const GLenum levelTarget = m_target;
        GLint committedWidth = 0;
        GLint committedHeight = 0;
        gl.glGetTexLevelParameteriv(levelTarget, 0, GL_TEXTURE_WIDTH, &committedWidth);
        gl.glGetTexLevelParameteriv(levelTarget, 0, GL_TEXTURE_HEIGHT, &committedHeight);
        if (committedWidth != m_width || committedHeight != m_height)
        {
          Torvik::Trace::error("TextureGL::upload # TEXTURE ALLOCATION FAILED: requested %ux%u, driver reports "
                               "%dx%d (glGetError 0x%x). Stale storage will render as CROPPED/CUT content.",
                               unsigned(m_width), unsigned(m_height), committedWidth, committedHeight, gl.glGetError());
          // Smaller storage is acceptable only without source pixels, since rectangles in
          // full-size coordinates would not fit into it.
          if (!data && m_samples == 0)
          {
            int tryWidth = std::max(m_width / 2, 1);
            int tryHeight = std::max(m_height / 2, 1);
            for (int attempt = 0; attempt < textureGLSelfHealTries; ++attempt)
            {
              gl.glTexImage2D(GL_TEXTURE_2D, 0, m_internalFormat, tryWidth, tryHeight, 0, format.layout(),
                              format.type(), nullptr);
              // glGetError returns one recorded flag at a time, so it is called until none is left
              // over from this attempt.
              while (gl.glGetError() != GL_NO_ERROR)
              {
              }
              gl.glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &committedWidth);
              gl.glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &committedHeight);
              if (committedWidth == tryWidth && committedHeight == tryHeight)
              {
                Torvik::Trace::warning(
                  "TextureGL::upload # self-heal: committed %dx%d instead of %ux%u (soft, not cut)", tryWidth,
                  tryHeight, unsigned(m_width), unsigned(m_height));
                break;
              }
              // Both sides have reached the floor, so a further attempt would ask for the same
              // size again.
              if (tryWidth <= textureGLSelfHealFloor && tryHeight <= textureGLSelfHealFloor)
                break;
              tryWidth = std::max(tryWidth / 2, textureGLSelfHealFloor);
              tryHeight = std::max(tryHeight / 2, textureGLSelfHealFloor);
            }
          }
        }
      }
    }

    const auto data = texture.data();
    // A texture without data needs storage and parameters only. The pending region is kept and
    // goes out when data appears.
    if (!data)
    {
      if (parametersChanged)
      {
        bindOnce(bound);
        setTexParameters();
      }
      return true;
    }
    if (m_samples > 0)
    {
      Torvik::Trace::error("TextureGL::upload # Trying to upload data to multisampled texture");
      return true;
    }
    bool result = true;
    if (m_pendingRegion.isEmpty())
    {
      // Nothing new to send, but earlier worker uploads may still be running, so an asynchronous
      // caller gets the state of the fences.
      if (m_asynchronous && async)
        result = pollFences();
    }
    else
    {
      AsyncUpload upload;
      upload.info = texture.dataInfo();
      // Takes the region and empties the member in one step, so that the next call sends only
      // newer changes.
      upload.region = std::exchange(m_pendingRegion, QRegion());
      upload.mipmaps = texture.mipmapsEnabled();
      upload.compressed = compressed;
      upload.width = m_width;
      upload.height = m_height;
      upload.target = m_target;
      if (m_asynchronous && async)
      {
        {
          QMutexLocker locker(&m_sync->mutex);
          // Raised before the task is queued, so the worker cannot lower the count first and no
          // poll can miss the upload.
          ++m_sync->pendingUploads;
        }
        // Matched by removeBusy() at the end of the task.
        addBusy();
        if (allocated)
        {
          // The worker runs GL on its own, so it needs a fence to know that the storage exists.
          // The flush pushes the fence to the GPU; without it a wait from another context might
          // not end.
          upload.allocationFence = gl.glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
          gl.glFlush();
        }
        // The task owns the upload by move and uses the size and target stored there, but reaches
        // the handle and Sync through `this`.
        s.driver.workerThreadExecutor().add([this, upload = std::move(upload)]() mutable {
          auto& workerGl = *state().gl;
          if (upload.allocationFence)
            workerGl.glWaitSync(upload.allocationFence, 0, GL_TIMEOUT_IGNORED);
          // Bound directly rather than through bind(), which would read and change the render
          // thread's cached unit.
          workerGl.glBindTexture(upload.target, handle());
          uploadRegion(upload);
          GLsync fence = workerGl.glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
          // Submits the fence, so that the render thread can wait for it from its side.
          workerGl.glFlush();
          {
            QMutexLocker locker(&m_sync->mutex);
            // Count and fences change under one lock: whoever sees a count of 0 also sees the
            // fence of the last upload. The allocation fence goes along to be deleted with the
            // others.
            --m_sync->pendingUploads;
            m_sync->fences.push_back(fence);
            if (upload.allocationFence)
              m_sync->fences.push_back(upload.allocationFence);
            m_sync->condition.wakeAll();
          }
          upload.allocationFence = nullptr;
          // Comes last, as the task does not touch the texture after this point.
          removeBusy();
        });
        // The pixels are not there yet; the caller asks again through upload() or isUploaded().
        result = false;
      }
      else
      {
        bindOnce(bound);
        uploadRegion(upload);
      }
    }
    if (parametersChanged)
    {
      bindOnce(bound);
      setTexParameters();
    }
    return result;
  }

  // Waits on the CPU until the worker has issued its uploads, then, with `warnOnTimeout`, makes
  // the GPU wait for their fences. After a timeout it goes on with uploads still pending.
  void TextureGL::waitForUploads(int timeoutMs, bool warnOnTimeout)
  {
    QMutexLocker locker(&m_sync->mutex);
    while (m_sync->pendingUploads > 0)
    {
      // The limit applies to each wait, not to the sum. With 2000 ms and three uploads ending at
      // 1500, 3000 and 4500 ms, no timeout occurs.
      if (!m_sync->condition.wait(&m_sync->mutex, static_cast<unsigned long>(timeoutMs)))
      {
        if (warnOnTimeout && !textureGLWaitWarned.exchange(true))
          Torvik::Trace::warning("TextureGL # async upload wait timed out; continuing to avoid a render-thread hang");
        break;
      }
    }
    if (!warnOnTimeout)
      return;
    auto& gl = *state().gl;
    for (GLsync fence : m_sync->fences)
    {
      // Queues the wait in the GPU's command stream and returns at once; later commands run after
      // the upload.
      gl.glWaitSync(fence, 0, GL_TIMEOUT_IGNORED);
      gl.glDeleteSync(fence);
    }
    m_sync->fences.clear();
  }

  // Checks progress without waiting for the GPU. Passed fences are deleted as it goes, so a later
  // poll continues with the first one not yet passed; an empty list answers true.
  bool TextureGL::pollFences()
  {
    QMutexLocker locker(&m_sync->mutex);
    if (m_sync->pendingUploads > 0)
      return false;
    auto& gl = *state().gl;
    auto& fences = m_sync->fences;
    while (!fences.empty())
    {
      // A timeout of 0 only asks for the state.
      const GLenum result = gl.glClientWaitSync(fences.front(), GL_SYNC_FLUSH_COMMANDS_BIT, 0);
      // An expired or failed wait leaves the fence in the list for the next poll.
      if (result != GL_ALREADY_SIGNALED && result != GL_CONDITION_SATISFIED)
        return false;
      gl.glDeleteSync(fences.front());
      fences.erase(fences.begin());
    }
    return true;
  }

  bool TextureGL::isUploaded(const Texture& texture)
  {
    // The generation is recorded when an upload starts, so for worker uploads this test alone is
    // not enough and the fences are polled below.
    if (m_uploadedGeneration != texture.generation() || !texture.dirtyRegion(state().threadIndex).isEmpty())
      return false;
    if (!m_asynchronous)
      return true;
    return pollFences();
  }

  // Runs on the worker or the render thread, with the texture already bound. It takes size, region
  // and pixels from the snapshot, not from members that may have changed since.
  void TextureGL::uploadRegion(const AsyncUpload& upload)
  {
    auto& gl = *state().gl;
    const Texture::DataInfo& info = upload.info;
    const auto* data = static_cast<const uint8_t*>(info.data.get());
    if (upload.compressed)
    {
      // Compressed data is replaced as a whole; the region is not used on this path.
      gl.glCompressedTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, upload.width, upload.height,
                                   GLenum(info.format.compression()), GLsizei(info.dataSize), data);
    }
    else
    {
      const size_t line = info.lineSizeBytes;
      const int pixelBytes = info.format.bytesPerPixel();
      gl.glPixelStorei(GL_UNPACK_ALIGNMENT, TextureLayoutGL::unpackAlignment(line));
      gl.glPixelStorei(GL_UNPACK_ROW_LENGTH, TextureLayoutGL::unpackRowLength(line, pixelBytes));
      for (const QRect& rect : upload.region)
      {
        // Converts the rectangle to its byte offset and length in the source, whose rows are
        // `line` bytes apart.
        const TextureLayoutGL::Span span = TextureLayoutGL::regionSpan(rect, line, pixelBytes);
        // A rectangle outside the data (a texture whose data shrank) is not read.
        if (span.offset >= info.dataSize)
          continue;
        const size_t length = std::min(span.length, info.dataSize - span.offset);
        transferRect(rect, data + span.offset, length, info.format.layout(), info.format.type());
      }
      gl.glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    }
    // Built once after all rectangles, since every lower level derives from the finished level 0.
    if (upload.mipmaps)
      gl.glGenerateMipmap(GL_TEXTURE_2D);
  }

  // Sends one rectangle either straight from client memory or through a pixel unpack buffer, as
  // the process-wide method says. The pixel store settings must have been made by uploadRegion().
  void TextureGL::transferRect(const QRect& rect, const uint8_t* source, size_t length, int layout, int type)
  {
    auto& gl = *state().gl;
    auto direct = [&] {
      gl.glTexSubImage2D(GL_TEXTURE_2D, 0, rect.left(), rect.top(), rect.width(), rect.height(), GLenum(layout),
                         GLenum(type), source);
    };
    // Read once, so a change from another thread cannot mix two methods within one rectangle.
    const UploadMethod method = defaultUploadMethod();
    if (method == METHOD_TEXTURE)
    {
      direct();
      return;
    }
    Torvik::FlagsT<Buffer::MapAccess> access;
    switch (method)
    {
    case METHOD_BUFFER_UPLOAD:
      // No map access is needed, because this method hands the bytes over without mapping.
      break;
    case METHOD_BUFFER_MAP:
      access = Torvik::FlagsT<Buffer::MapAccess>(Buffer::MAP_WRITE);
      break;
    case METHOD_BUFFER_MAP_NOSYNC:
      access = Torvik::FlagsT<Buffer::MapAccess>(Buffer::MAP_WRITE) | Buffer::MAP_UNSYNCHRONIZED;
      break;
    case METHOD_BUFFER_MAP_NOSYNC_ORPHAN:
      access = Torvik::FlagsT<Buffer::MapAccess>(Buffer::MAP_WRITE) | Buffer::MAP_INVALIDATE_BUFFER |
               Buffer::MAP_UNSYNCHRONIZED;
      break;
    default:
      Torvik::Trace::error("TextureGL::uploadData # Unknown upload method %d", int(method));
      return;
    }
    UploadBufferRef slice = state().driver.uploadBuffer(unsigned(length));
    if (method == METHOD_BUFFER_UPLOAD)
    {
      slice.upload(Buffer::BUFFER_UNPACK, 0, length, source);
    }
    else if (void* persistent = slice.persistentMapping())
    {
      // The buffer is already mapped, so a copy and a bind suffice, with no map or unmap.
      std::memcpy(persistent, source, length);
      slice.bind(Buffer::BUFFER_UNPACK);
    }
    else
    {
      void* mapped = slice.map(Buffer::BUFFER_UNPACK, 0, length, access);
      if (!mapped)
      {
        // With an unpack buffer bound, GL would take `source` as an offset into it; unbinding
        // makes it a client pointer again for the fallback.
        gl.glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
        direct();
        return;
      }
      std::memcpy(mapped, source, length);
      slice.unmap(Buffer::BUFFER_UNPACK, 0, length);
    }
    // The null pointer means byte 0 of the bound unpack buffer, where the copied bytes begin.
    gl.glTexSubImage2D(GL_TEXTURE_2D, 0, rect.left(), rect.top(), rect.width(), rect.height(), GLenum(layout),
                       GLenum(type), nullptr);
    // Later uploads pass client pointers, which need the binding to be 0.
    gl.glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
  }
}
