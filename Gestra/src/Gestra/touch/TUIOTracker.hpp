// Gestra/touch/TUIOTracker.hpp - cursors and objects of TUIO senders as fingers,
// hands and markers.
#pragma once

#include <Gestra/touch/SamplingTrackingSource.hpp>

#include <Torvik/thread/Thread.hpp>

#include <memory>

namespace Attrix
{
  class GraphicsCoordinates;
}

namespace Torvik
{
  class Variant;
  template <typename T>
  class ChunkT;
} // namespace Torvik

namespace Gestra
{
  /// Receives TUIO 2D cursor and object messages over UDP on its own thread
  /// ("TUIOTracker") and keeps per-session state; `createSample`, on the
  /// thread that builds samples, turns that state into fingers with their
  /// hands and into markers. Both take the tracker's lock; the receive thread
  /// reads a datagram before it takes it, so a hostile datagram never keeps
  /// `createSample` waiting. Every datagram is handled on its own: a
  /// malformed one is logged and dropped, and the thread keeps receiving.
  class TUIOTracker : public Torvik::Thread, public SamplingTrackingSource
  {
  public:
    TUIOTracker();
    /// Ends the receive loop and waits for the thread.
    ~TUIOTracker() override;

    /// Copies the section ("host", "port", "input-resolution" and the input
    /// transform keys), sets up the area and the transform and starts the
    /// thread. `coordinates` (may be null, must outlive the tracker) gives the
    /// area when no resolution is set, and follows its changes.
    bool init(const Torvik::ChunkT<Torvik::Variant>& config, Attrix::GraphicsCoordinates* coordinates);

    // SamplingTrackingSource
    /// The unit square mapped through the input transform.
    Geomi::RectT<float> trackingArea() const override;
    /// False ends the receive loop; true starts it again with a new socket.
    void setActive(bool active) override;
    /// Adds the cursors (each a finger and a hand) and the objects (markers).
    void createSample(SampleData& sample) override;

    /// Whether the receive loop has its socket bound and runs.
    bool isListening() const;

    /// Handles one datagram as the receive loop does: reads it without the
    /// lock (every OSC size checked before the OSC library walks it), then
    /// applies it under the lock. A malformed datagram is logged and dropped.
    void processDatagram(const char* data, int size);

  protected:
    void childLoop() override;

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Gestra
