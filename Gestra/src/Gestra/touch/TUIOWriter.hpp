// Gestra/touch/TUIOWriter.hpp - sends a provider's samples as TUIO bundles over UDP.
#pragma once

#include <Torvik/thread/Thread.hpp>

#include <cstdint>
#include <memory>

class QString;

namespace Attrix
{
  class GraphicsCoordinates;
}

namespace Gestra
{
  class SampleProvider;

  /// Follows the provider's sample numbers one by one on its own thread
  /// ("TUIOWriter") and sends each sample as one frame: cursor bundles
  /// (fingers), object bundles (markers and pens) and hand bundles, each
  /// bundle one datagram of at most the packet size, positions normalised to
  /// the tracking area. A frame whose area has no width or height is
  /// skipped. The provider and the coordinates must outlive the writer.
  class TUIOWriter : public Torvik::Thread
  {
  public:
    enum Flags
    {
      HANDS = 0x1,
      OBJECTS = 0x2,
      FINGERS = 0x4,
      OBJECTS_AS_FINGERS = 0x8,
      VERBOSE = 0x10,
    };

    /// `features` holds the words "verbose", "silent", "fingers", "hands",
    /// "objects", "objects_as_fingers" (default: fingers and objects); the
    /// packet size is clamped to 576 ... 65507 (0: 65507).
    TUIOWriter(SampleProvider* provider, const QString& host, int port, const QString& features,
               Attrix::GraphicsCoordinates* coordinates, int packetSize);
    ~TUIOWriter() override;

    void start();
    void stop();

    int features() const;
    int maxPacketSize() const;
    /// Frames built so far: the frame number of the next frame.
    int frameCounter() const;
    /// Builds the frame of that sample number without sending it and
    /// returns its packet count (0: skipped); for benchmarks, while the
    /// writer's thread is not running.
    int createFrameForTest(int64_t sampleNumber);

  protected:
    void childLoop() override;

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Gestra
