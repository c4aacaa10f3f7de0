// Screel/ndi/NdiDecoder.hpp - the decoder back end "ndi": pictures and sound
// of an NDI network source, named by an "ndi://" source string.
#pragma once

#include <Screel/framework/AVDecoder.hpp>

namespace Screel
{
  class NdiRuntime;

  /// A live source: always the newest frame, no seeking. The sound, when the
  /// runtime offers a frame synchroniser, goes into the audio network through
  /// an `AudioTransfer` whose clock follows the decoder's play mode.
  class NdiDecoder : public AVDecoder
  {
  public:
    NdiDecoder();
    ~NdiDecoder() override;

    /// Registers the factory under "ndi" once per process.
    static void registerBackend();

    void close() override;
    AVSync::PlayMode playMode() override;
    /// Changes the decoder's clock and its audio clock together.
    void setPlayMode(AVSync::PlayMode mode) override;
    /// Logs that a live stream cannot seek; the generation stays.
    int seek(const SeekRequest& request) override;
    using AVDecoder::seek;
    Geomi::SizeT<int> videoSize() override;
    /// The newest frame once ready.
    std::shared_ptr<VideoFrame> playFrame(Torvik::TimeStamp ts, ErrorFlags& errors, PlayFlags flags) override;
    /// Within the 8 newest frames.
    std::shared_ptr<VideoFrame> peekFrame(std::shared_ptr<VideoFrame> ref, int offset) override;
    bool isEof() const override;
    /// Identity: the frames are RGB already.
    Geomi::Matrix4T<float> yuvMatrix() const override;
    QString source() const override;

    /// A runtime the decoder uses instead of `NdiRuntime::acquire`; set
    /// before the thread starts.
    void setRuntimeForTesting(std::shared_ptr<NdiRuntime> runtime);
    /// The play mode of the audio transfer's clock; PAUSE before it exists.
    AVSync::PlayMode audioPlayModeForTesting() const;

  protected:
    void load(const Options& options) override;
    void runDecoder() override;

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
}
