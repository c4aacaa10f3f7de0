// Screel/ffmpeg/FfmpegDecoder.hpp - the FFmpeg back end: media files, network
// streams and capture devices decoded on the decoder's own thread.
//
// Decoded pictures are queued without copying (each queued frame references
// the decoder's buffers, and its holder returns to a pool when the last
// reference goes, from any thread); decoded sound goes to an AudioTransfer
// module in the audio network. `playFrame` picks the frame for a
// presentation time on the decoder's clock, which seeks start new
// generations of.
#pragma once

#include <Screel/framework/AVDecoder.hpp>

#include <QtCore/QList>

#include <cstdint>

namespace Screel
{
  struct BufferState
  {
    int queuedFrames = 0;
    int maxQueuedFrames = 0;
    float audioBufferedSeconds = 0.0f;
    float audioCapacitySeconds = 0.0f;
  };

  class FfmpegDecoder : public AVDecoder
  {
  public:
    FfmpegDecoder();
    ~FfmpegDecoder() override;

    void close() override;
    AVSync::PlayMode playMode() override;
    void setPlayMode(AVSync::PlayMode mode) override;
    int seek(const SeekRequest& request) override;
    using AVDecoder::seek;
    bool realTimeSeeking() const override;
    bool setRealTimeSeeking(bool on) override;
    Geomi::SizeT<int> videoSize() override;
    bool isLooping() const override;
    bool setLooping(bool on) override;
    /// Seconds; 0 without a duration.
    double duration() const override;
    std::shared_ptr<VideoFrame> playFrame(Torvik::TimeStamp ts, ErrorFlags& errors, PlayFlags flags) override;
    std::shared_ptr<VideoFrame> peekFrame(std::shared_ptr<VideoFrame> ref, int offset) override;
    bool isEof() const override;
    Geomi::Matrix4T<float> yuvMatrix() const override;
    QByteArray audioPannerSourceId() const override;
    bool setAudioGain(float gain) override;
    QString source() const override;
    void audioTransferDeleted() override;

    BufferState bufferState() const;
    /// The clock the decoder follows.
    std::shared_ptr<AVSync> sync() const;

    /// The FFmpeg pixel formats passed on unconverted for `pixelFormat`
    /// (0 all seventeen, 1 to 6 one group, anything else none).
    static QList<int> supportedPixelFormats(int pixelFormat);
    /// The input format for a source: "dshow" for "video=" and "audio="
    /// sources, "v4l2" for a V4L2 device or a link to one, else `demuxer`.
    static QString demuxerFor(const QString& source, const QString& demuxer);
    /// The name part of the audio transfer's id: the source when it has at
    /// most 50 characters, else "..." and its last 47.
    static QString transferName(const QString& source);
    /// Whether the capture monitor, where one exists (none is created here),
    /// lists `source` as a Datapath Vision card: the first listed source
    /// whose device equals the string byte for byte decides by its display
    /// name. Such a source is opened without the capture-format scan.
    static bool isDatapathVisionSource(const QString& source);
    /// The matrix from (Y, U, V, 1) in 0..1 to RGB for an FFmpeg colour space.
    static Geomi::Matrix4T<float> yuvMatrixFor(int colorspace, bool fullRange);
    /// Frame holders (with their AVFrame) made so far, process-wide.
    static uint64_t frameHoldersCreatedForTesting();

  protected:
    void load(const Options& options) override;
    void runDecoder() override;

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
}
