// Screel/framework/DummyDecoder.hpp - the test back end "dummy": noise frames
// of 1920 x 1080 at 60 frames per second, without a source.
#pragma once

#include <Screel/framework/AVDecoder.hpp>

namespace Screel
{
  class DummyDecoder : public AVDecoder
  {
  public:
    DummyDecoder();
    ~DummyDecoder() override;

    void close() override;
    AVSync::PlayMode playMode() override;
    void setPlayMode(AVSync::PlayMode mode) override;
    int seek(const SeekRequest& request) override;
    using AVDecoder::seek;
    Geomi::SizeT<int> videoSize() override;
    /// After a seek the clock has no position and nothing is shown.
    std::shared_ptr<VideoFrame> playFrame(Torvik::TimeStamp ts, ErrorFlags& errors, PlayFlags flags) override;
    std::shared_ptr<VideoFrame> peekFrame(std::shared_ptr<VideoFrame> ref, int offset) override;
    bool isEof() const override;
    /// BT.601 limited range.
    Geomi::Matrix4T<float> yuvMatrix() const override;
    QString source() const override;

    /// The embedded clock (tests set it up).
    AVSync& syncForTesting();

  protected:
    void load(const Options& options) override;
    void runDecoder() override;

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
}
