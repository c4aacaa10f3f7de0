/*
 * Fills a ring of 20 noise pictures on the decoder thread, then serves them by frame number. The
 * clock starts at zero once the ring is complete, and `playFrame` turns its media time into a
 * number that `slot` wraps onto the ring. The ring pointers are written before `ringReady` is set
 * and stay unchanged afterwards, so `slot` reads them without a lock. Mode changes and seeks edit
 * only the shared clock.
 */
#include <Screel/framework/DummyDecoder.hpp>

#include <Screel/framework/VideoFrame.hpp>

#include <array>
#include <atomic>
#include <cmath>
#include <random>

namespace Screel
{
  class DummyDecoder::D
  {
  public:
    std::atomic<bool> running{true};
    /// Shared with the rate control, which re-bases it.
    std::shared_ptr<AVSync> sync = std::make_shared<AVSync>();
    int width = 1920;
    int height = 1080;
    double fps = 60.0;
    std::array<std::shared_ptr<Frame>, 20> ring;
    /// Set once the ring is filled; the thread then ends and the ring stays.
    std::atomic<bool> ringReady{false};

    std::shared_ptr<VideoFrame> slot(uint64_t n)
    {
      if (!ringReady.load(std::memory_order_acquire))
        return {};
      // `n` wraps onto the ring while the index keeps the full number, which `peekFrame` steps
      // from: n = 45 gives ring[5] with index 45.
      std::shared_ptr<Frame> frame = ring[size_t(n % ring.size())];
      frame->index = int(uint32_t(n));
      return frame;
    }
  };

  DummyDecoder::DummyDecoder() : m_d(std::make_unique<D>())
  {
    setName(QStringLiteral("DummyDecoder"));
    setPlaybackRateSync(m_d->sync);
  }

  DummyDecoder::~DummyDecoder()
  {
    m_d->running = false;
    waitEnd(0);
  }

  void DummyDecoder::load(const Options& options) { setPlayMode(options.playMode); }

  void DummyDecoder::runDecoder()
  {
    state().setState(STATE_HEADER_READY);
    const int w = m_d->width;
    const int h = m_d->height;
    for (size_t i = 0; i < m_d->ring.size() && m_d->running; ++i)
    {
      auto frame = std::make_shared<Frame>();
      frame->format = VideoFrame::FORMAT_YUV;
      frame->planes = 3;
      frame->size = {w, h};
      frame->planeSize[0] = {w, h};
      frame->planeSize[1] = {w / 2, h / 2};
      frame->planeSize[2] = {w / 2, h / 2};
      frame->lineSize[0] = w;
      frame->lineSize[1] = w / 2;
      frame->lineSize[2] = w / 2;
      // One luma plane and two quarter-size chroma planes: 2073600 + 2 * 518400 = 3110400 bytes.
      // The size must be final before `data` points into the vector, since a later resize could
      // move the bytes.
      frame->bytes.resize(size_t(w) * size_t(h) + 2 * size_t(w / 2) * size_t(h / 2));
      std::mt19937 noise(uint32_t(i + 1));
      for (uint8_t& byte : frame->bytes)
        byte = uint8_t(noise() >> 24);
      frame->data[0] = frame->bytes.data();
      frame->data[1] = frame->data[0] + size_t(w) * size_t(h);
      frame->data[2] = frame->data[1] + size_t(w / 2) * size_t(h / 2);
      m_d->ring[i] = std::move(frame);
    }
    // A stop during the fill leaves `ringReady` false, so `slot` hands out nothing from a partly
    // filled ring.
    if (!m_d->running)
      return;
    m_d->ringReady.store(true, std::memory_order_release);
    m_d->sync->update([](AVSync::Snapshot& s) {
      s.baseTime = Torvik::TimeStamp::currentTime();
      s.position = 0.0;
      s.generation = std::max(s.generation, 0);
    });
    state().setState(STATE_READY);
  }

  std::shared_ptr<VideoFrame> DummyDecoder::playFrame(Torvik::TimeStamp ts, ErrorFlags&, PlayFlags)
  {
    if (state().state() != STATE_READY)
      return {};
    const double t = m_d->sync->currentTime(ts).first;
    // A seek leaves the clock without a position; converting NaN (or a
    // negative time) to an unsigned frame number would be undefined.
    if (!std::isfinite(t) || t < 0)
      return {};
    // At 60 frames per second t = 0.51 gives 30.6, cut to frame 30 and so ring slot 10.
    return m_d->slot(uint64_t(t * m_d->fps));
  }

  std::shared_ptr<VideoFrame> DummyDecoder::peekFrame(std::shared_ptr<VideoFrame> ref, int offset)
  {
    if (!ref)
      return {};
    return m_d->slot(uint64_t(int64_t(ref->index) + offset));
  }

  int DummyDecoder::seek(const SeekRequest&)
  {
    int generation = 0;
    // Raising the number inside `update` gives two concurrent seeks different generations, each
    // returned to its own caller.
    m_d->sync->update([&](AVSync::Snapshot& s) {
      generation = ++s.generation;
      s.position = std::numeric_limits<double>::quiet_NaN();
    });
    return generation;
  }

  AVSync::PlayMode DummyDecoder::playMode() { return m_d->sync->playMode(); }

  void DummyDecoder::setPlayMode(AVSync::PlayMode mode)
  {
    // The re-base of a rate change, keeping the rate: the media time reached
    // becomes the position.
    const Torvik::TimeStamp now = Torvik::TimeStamp::currentTime();
    m_d->sync->update([&](AVSync::Snapshot& s) {
      if (s.playMode == mode)
        return;
      // `mediaTime` reads the old base and mode, so this comes before they change: position 2 s,
      // paused 3 s after the base at rate 1, becomes 5 s.
      s.position = s.mediaTime(now);
      s.baseTime = now;
      s.playMode = mode;
    });
  }

  void DummyDecoder::close()
  {
    m_d->running = false;
    state().setState(STATE_FINISHED);
  }

  Geomi::SizeT<int> DummyDecoder::videoSize() { return {m_d->width, m_d->height}; }
  bool DummyDecoder::isEof() const { return false; }
  QString DummyDecoder::source() const { return QStringLiteral("DummyDecoder"); }
  AVSync& DummyDecoder::syncForTesting() { return *m_d->sync; }

  Geomi::Matrix4T<float> DummyDecoder::yuvMatrix() const
  {
    // The fourth number of a row is an offset for samples scaled to 0..1: in the first row luma
    // 16/255 with chroma 0.5 gives 0.0731 + 0.7980 - 0.8711 = 0.
    return Geomi::Matrix4T<float>(1.16438f, 0.0f, 1.59602f, -0.871071f, 1.16438f, -0.391769f, -0.812973f, 0.529312f,
                                  1.16438f, 2.01723f, 0.0f, -1.08167f, 0.0f, 0.0f, 0.0f, 1.0f);
  }
}
