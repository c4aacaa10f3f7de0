// Glimra/gl/TextureGL.hpp - a driver's GL texture for a `Texture`: storage
// that matches the texture's size, format and samples, uploads of the whole
// image or of its dirty rectangles by the process-wide upload method,
// sampling parameters kept in step, and 2D uploads on the driver's GL
// worker when both the process and the texture allow it.
#pragma once

#include <Glimra/gl/ObjectGL.hpp>
#include <Glimra/render/UploadMethod.hpp>

#include <Torvik/base/FlagsT.hpp>

#include <QRegion>

#include <array>
#include <cstdint>
#include <memory>

namespace Glimra
{
  class Texture;

  class TextureGL : public ObjectGL
  {
  public:
    using UploadMethod = Glimra::UploadMethod;

    enum UploadFlag : uint32_t
    {
      /// The caller accepts that a 2D upload completes later on the worker.
      UPLOAD_ASYNC = 1,
    };

    explicit TextureGL(StateGL& state);
    /// Waits for pending worker uploads (up to 500 ms), deletes the fences
    /// and the GL texture.
    ~TextureGL();
    /// Takes over name, generations, format, target, pending region and
    /// samples; the new object has no size, no pending uploads and no fences.
    TextureGL(TextureGL&& other) noexcept;

    /// Brings the GL texture in step with `texture`. For a 2D texture, true
    /// when its data is on the GPU and usable now, false while a worker
    /// upload or its fence is pending; true for the other dimensions.
    bool upload(const Texture& texture, int unit, Torvik::FlagsT<UploadFlag> flags);
    /// Whether this object holds the texture's generation with nothing
    /// dirty for this render thread and no pending worker upload or fence.
    bool isUploaded(const Texture& texture);
    /// Applies the sampling parameters to the bound texture.
    void setTexParameters() const;
    /// Makes `unit` active (through the state cache) and binds the texture.
    void bind(int unit);

    uint32_t target() const { return m_target; }
    int32_t width() const { return m_width; }
    int32_t height() const { return m_height; }
    int32_t samples() const { return m_samples; }
    int32_t internalFormat() const { return m_internalFormat; }
    int32_t uploadedGeneration() const { return m_uploadedGeneration; }
    bool isAsynchronous() const { return m_asynchronous; }

    static UploadMethod defaultUploadMethod();
    static void setDefaultUploadMethod(UploadMethod method);
    static bool isAsyncUploadingEnabled();
    static void setAsyncUploadingEnabled(bool enabled);

  private:
    struct AsyncUpload;
    class Sync;

    bool upload1D(const Texture& texture);
    bool upload2D(const Texture& texture, Torvik::FlagsT<UploadFlag> flags);
    bool upload3D(const Texture& texture);
    bool syncParameters(const Texture& texture);
    void bindOnce(bool& bound);
    void waitForUploads(int timeoutMs, bool warnOnTimeout);
    bool pollFences();
    void uploadRegion(const AsyncUpload& upload);
    void transferRect(const QRect& rect, const uint8_t* source, size_t length, int layout, int type);

    int32_t m_uploadedGeneration = 0;
    int32_t m_paramsGeneration = -1;
    int32_t m_internalFormat = 0;
    uint32_t m_target = 0;
    QRegion m_pendingRegion;
    int32_t m_width = 0;
    int32_t m_height = 0;
    int32_t m_depth = 0;
    int32_t m_samples = 0;
    int32_t m_minFilter = 0;
    int32_t m_magFilter = 0;
    int32_t m_wrapS = 0;
    int32_t m_wrapT = 0;
    int32_t m_wrapR = 0;
    std::array<float, 4> m_borderColor{0.0f, 0.0f, 0.0f, 1.0f};
    bool m_asynchronous = true;
    std::unique_ptr<Sync> m_sync;
  };
}
