// Gestra/TUIOTracker.cpp - the TUIO receive loop, its per-session state and
// the samples built from it.
#include <Gestra/TUIOTracker.hpp>

#include <Gestra/CVResults.hpp>
#include <Gestra/CVTracePrivate.hpp>
#include <Gestra/MarkerData.hpp>
#include <Gestra/ObjectIdFactory.hpp>
#include <Gestra/SampleData.hpp>

#include <Attrix/GraphicsCoordinates.hpp>

#include <Torvik/formats/ChunkT.hpp>
#include <Torvik/formats/Variant.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/net/UDPSocket.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>

#include <ip/IpEndpointName.h>
#include <osc/OscPacketListener.h>
#include <osc/OscReceivedElements.h>

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <unordered_set>

namespace Gestra
{
  namespace
  {
    /// The receive buffer of one datagram; a longer datagram is dropped.
    constexpr int tuioMaxDatagram = 4098;
    constexpr float tuioTwoPi = 6.2831855f;

    // Applies only the upper-left 2x2 part of the matrix, for displacements and not positions.
    // With a scale of 1920 and a shift of 100, a displacement of 0.5 becomes 960; mapped as a
    // position it would wrongly gain the shift and become 1060.
    Geomi::Vector2T<float> tuioLinear(const Geomi::Matrix3T<float>& m, Geomi::Vector2T<float> v)
    {
      return {m(0, 0) * v.x + m(0, 1) * v.y, m(1, 0) * v.x + m(1, 1) * v.y};
    }

    /// Markers of TUIO objects, each held by itself so that a pointer to one
    /// stays valid until it is removed. Not part of the binary sample stream.
    class MarkerStorage : public CVResults
    {
    public:
      MarkerStorage() : CVResults("TUIOMarkerResults") {}
      void clearResults() override { m_markers.clear(); }
      // Erasing destroys the marker, so pointers handed out by marker() for this id are invalid
      // afterwards. Returns false for an unknown id.
      bool removeMarker(ObjectId id) override
      {
        for (auto it = m_markers.begin(); it != m_markers.end(); ++it)
        {
          if ((*it)->id == id)
          {
            m_markers.erase(it);
            return true;
          }
        }
        return false;
      }
      // The storage keeps ownership of the marker returned; an index out of range, negative ones
      // included, gives null.
      MarkerData* marker(int index) override
      {
        return index >= 0 && size_t(index) < m_markers.size() ? m_markers[size_t(index)].get() : nullptr;
      }
      size_t markerCount() const override { return m_markers.size(); }
      // Stores a copy. The origin is set on the caller's object first, so that the copy carries it
      // too.
      void addMarker(MarkerData& marker)
      {
        marker.setOrigin(this);
        m_markers.push_back(std::make_unique<MarkerData>(marker));
      }

    private:
      std::vector<std::unique_ptr<MarkerData>> m_markers;
    };

    // State of one cursor between samples, in the coordinates the sender uses. inputTransform is
    // applied only when a sample is built, so a change of the tracking area also takes effect for
    // cursors already down.
    struct CursorTrack
    {
      Geomi::Vector2T<float> position{0, 0};
      // The position at the last sample, not at the last packet: several packets between two
      // samples add up to one motion.
      Geomi::Vector2T<float> previousPosition{0, 0};
      // Stands in for the missing earlier position when the motion of the first sample is worked
      // out.
      Geomi::Vector2T<float> velocity{0, 0};
      // Samples this cursor has appeared in. While it is 0 the cursor is not removed, see
      // fillSampleCursors.
      int32_t sampleCount = 0;
      Geomi::Vector2T<float> initialPosition{0, 0};
    };

    struct ObjectTrack
    {
      Geomi::Vector2T<float> position{0, 0};
      float angle = 0;
      int32_t classId = 0;
      int32_t sampleCount = 0;
    };

    void tuioDebug(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    void tuioDebug(const char* fmt, ...)
    {
      // Leaves before any formatting, since this is called for each packet and message.
      if (!CVTracePrivate::debugEnabled())
        return;
      char text[512];
      va_list args;
      va_start(args, fmt);
      // Longer text is cut to fit the buffer and still ends in a null character.
      std::vsnprintf(text, sizeof text, fmt, args);
      va_end(args);
      // The text goes in as an argument and not as the format, because it can contain strings from
      // the network with percent signs in them.
      Torvik::Trace::trace("CV", Torvik::Trace::DEBUG, "%s", text);
    }
  } // namespace

  // Holds the state shared by the receive thread and the callers of createSample. Packets change
  // the tracks and collect session ids in the added and removed sets; createSample works those
  // sets off and turns the tracks into fingers, hands and markers. Ids of the sender (session ids)
  // are the keys throughout, and the maps of finger, hand and marker ids translate them to ids of
  // this process.
  class TUIOTracker::D : public osc::OscPacketListener
  {
  public:
    explicit D(TUIOTracker& tracker) : tracker(tracker) {}

    /// One datagram, under `lock`; nothing it holds escapes as an exception.
    void ProcessPacket(const char* data, int size, const IpEndpointName& remote) override;
    void ProcessMessage(const osc::ReceivedMessage& message, const IpEndpointName& remote) override;

    int32_t bundleFseq(const osc::ReceivedBundle& bundle);
    int32_t messageFseq(const osc::ReceivedMessage& message);
    void process2DCur(const osc::ReceivedMessage& message);
    void process2DObj(const osc::ReceivedMessage& message);
    void processALIVE(const osc::ReceivedMessage& message, std::unordered_set<int32_t>& added,
                      std::unordered_set<int32_t>& alive, std::unordered_set<int32_t>& removed);
    void newTUIOCursor(int32_t s, Geomi::Vector2T<float> p);
    void resetSessions();
    void setArea(const Geomi::RectT<float>& newArea);
    void fillSampleCursors(SampleData& sample);
    void fillSample2DObjs(SampleData& sample);

    TUIOTracker& tracker;
    // Written by init before the receive thread starts; childLoop reads it without the lock.
    Torvik::ChunkT<Torvik::Variant> config;
    Attrix::GraphicsCoordinates* coordinates = nullptr;
    int boundsListener = -1;
    /// Whether the receive loop may run (setActive); `quit` ends it for good.
    std::atomic<bool> running{true};
    std::atomic<bool> quit{false};
    std::atomic<bool> listening{false};
    // Used by the receive loop alone, hence outside the lock.
    bool oversizeLogged = false;

    /// Guards everything below: the receive thread, `createSample` and the
    /// graphics-bounds listener.
    mutable Torvik::Mutex lock;
    Geomi::RectT<float> area;
    // Maps the sender's 0 to 1 coordinates to the tracking area; kept in step with area by
    // setArea.
    Geomi::Matrix3T<float> inputTransform;
    // The highest frame number accepted so far, or -1 before the first one.
    int32_t expectedFseq = -1;
    // The alive set is replaced by each alive message, while added and removed grow until the next
    // sample consumes them. The object sets below work the same way.
    std::unordered_set<int32_t> cursorsAdded, cursorsAlive, cursorsRemoved;
    std::map<int32_t, CursorTrack> cursorTracks;
    std::map<int32_t, int32_t> cursorFingerIds;
    std::map<int32_t, int32_t> cursorHandIds;
    std::unordered_set<int32_t> objectsAdded, objectsAlive, objectsRemoved;
    std::map<int32_t, ObjectTrack> objectTracks;
    std::map<int32_t, int32_t> objectMarkerIds;
  };

  TUIOTracker::TUIOTracker() : Torvik::Thread(QStringLiteral("TUIOTracker")), m_d(std::make_unique<D>(*this)) {}

  TUIOTracker::~TUIOTracker()
  {
    // Set before waiting, or the loop would not end. The thread uses m_d, so it must be finished
    // before the members are destroyed.
    m_d->quit = true;
    waitEnd(0);
    // The listener holds a plain pointer to D and must not be called after this object is gone.
    if (m_d->coordinates && m_d->boundsListener >= 0)
      m_d->coordinates->eventRemoveListener(m_d->boundsListener);
  }

  // Recomputes the transform for a new area. The caller holds the lock, and config must already be
  // set because the configured transform is read from it.
  void TUIOTracker::D::setArea(const Geomi::RectT<float>& newArea)
  {
    area = newArea;
    const float w = area.high.x - area.low.x;
    const float h = area.high.y - area.low.y;
    const Geomi::Matrix3T<float> s(w, 0, 0, 0, h, 0, 0, 0, 1);
    const Geomi::Matrix3T<float> t(1, 0, area.low.x, 0, 1, area.low.y, 0, 0, 1);
    // Read from right to left: scale to the area's size, apply the configured transform, shift to
    // the area's corner. For an area from (100, 50) to (2020, 1130) and an identity transform,
    // (0.5, 0.5) becomes (960, 540) and then (1060, 590).
    inputTransform = t * TrackingSource::parseInputTransform(config) * s;
  }

  // Takes the area from the first source that has one: the configured resolution, then the
  // graphics bounds, then the primary screen. Only the graphics bounds are followed when they
  // change later.
  bool TUIOTracker::init(const Torvik::ChunkT<Torvik::Variant>& config, Attrix::GraphicsCoordinates* coordinates)
  {
    Torvik::Guard guard(m_d->lock);
    m_d->config = config;
    float resolution[2] = {0, 0};
    // Both numbers must be there; a single one counts as no resolution and the next source is
    // tried.
    if (config.get(QStringLiteral("input-resolution")).getFloats(resolution, 2) == 2)
      m_d->setArea(Geomi::RectT<float>(0, 0, resolution[0], resolution[1]));
    else if (coordinates)
    {
      m_d->coordinates = coordinates;
      m_d->setArea(coordinates->graphicsBounds());
      // The listener runs on whichever thread sends the event: it takes the
      // lock, since createSample reads the area and the transform under it.
      m_d->boundsListener = coordinates->eventAddListener(
        QByteArrayLiteral("graphics-bounds-changed"),
        [d = m_d.get()] {
          Torvik::Guard listenerGuard(d->lock);
          d->setArea(d->coordinates->graphicsBounds());
        },
        Attrix::Node::DIRECT);
    }
    else
    {
      // Gives null without an application object or with one that is not a GUI application, and
      // the screen is then not asked for.
      const auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
      const QScreen* screen = app ? QGuiApplication::primaryScreen() : nullptr;
      const QRect geometry = screen ? screen->geometry() : QRect();
      if (!screen)
        Torvik::Trace::warning("TUIOTracker::init # no primary screen: the tracking area is empty");
      m_d->setArea(Geomi::RectT<float>(0, 0, float(geometry.width()), float(geometry.height())));
    }
    // Last, because the new thread reads the configuration. Its first packet waits for the lock
    // until this method returns.
    run();
    return true;
  }

  Geomi::RectT<float> TUIOTracker::trackingArea() const
  {
    Geomi::Matrix3T<float> m;
    {
      Torvik::Guard guard(m_d->lock);
      // Only the copy needs the lock; the corners are mapped without holding up the receive
      // thread.
      m = m_d->inputTransform;
    }
    Geomi::RectT<float> result;
    // All four corners are mapped, since the configured transform may turn or mirror the area; the
    // result is the box around them.
    for (const Geomi::Vector2T<float> corner : {Geomi::Vector2T<float>(0, 0), Geomi::Vector2T<float>(1, 0),
                                                Geomi::Vector2T<float>(0, 1), Geomi::Vector2T<float>(1, 1)})
      result.expand(m.mapProjective(corner));
    return result;
  }

  void TUIOTracker::setActive(bool active)
  {
    // exchange returns the former value, so a call that changes nothing stops here and cannot
    // start a second loop. Switching off only clears the flag: the loop ends by itself at its next
    // test.
    if (m_d->running.exchange(active) == active)
      return;
    if (active)
    {
      // A loop that saw the old value may still be ending.
      waitEnd(0);
      run();
    }
  }

  bool TUIOTracker::isListening() const { return m_d->listening; }

  void TUIOTracker::createSample(SampleData& sample)
  {
    // One lock covers both steps, so no packet comes between the cursors and the objects of a
    // sample.
    Torvik::Guard guard(m_d->lock);
    m_d->fillSampleCursors(sample);
    m_d->fillSample2DObjs(sample);
  }

  void TUIOTracker::childLoop()
  {
    const QByteArray host = m_d->config.get(QStringLiteral("host")).getString(QStringLiteral("0.0.0.0")).toUtf8();
    const int port = m_d->config.get(QStringLiteral("port")).getInt(3333);
    Torvik::UDPSocket socket;
    const int code = socket.openServer(port, host.constData());
    // A failure ends the thread without a retry; switching the tracker off and on through
    // setActive starts a new attempt.
    if (code != 0)
    {
      Torvik::Trace::error("Failed to listen to UDP socket %d for TUIO tracker: %s", port, std::strerror(code));
      return;
    }
    // The tracker may have been stopped while the socket was being opened; it then never reports
    // itself as listening.
    if (!m_d->running || m_d->quit)
      return;
    Torvik::Trace::info("Listening for TUIO UDP packets at %s:%d", host.constData(), port);
    m_d->listening = true;
    // One byte more than a datagram may have, so that a longer one shows.
    std::vector<char> buffer(tuioMaxDatagram + 1);
    const IpEndpointName remote;
    while (m_d->running && !m_d->quit)
    {
      // The wait is bounded so that running and quit are tested even when nothing is received.
      if (!socket.isPendingInput(100000))
        continue;
      const int n = socket.read(buffer.data(), int(buffer.size()), false);
      if (n <= 0)
        continue;
      // A datagram of 4098 bytes passes; a longer one fills the extra byte, so n is 4099 and the
      // incomplete data is not parsed.
      if (n > tuioMaxDatagram)
      {
        if (!m_d->oversizeLogged)
          Torvik::Trace::warning("TUIOTracker::childLoop # dropped a datagram above %d bytes", tuioMaxDatagram);
        m_d->oversizeLogged = true;
        continue;
      }
      m_d->ProcessPacket(buffer.data(), n, remote);
    }
    m_d->listening = false;
  }

  // Goes through the packet twice: first for its frame number alone, then for its contents. The
  // number may stand at the end of a bundle, and a late packet has to be recognised before it
  // changes any track.
  void TUIOTracker::D::ProcessPacket(const char* data, int size, const IpEndpointName& remote)
  {
    Torvik::Guard guard(lock);
    try
    {
      const osc::ReceivedPacket packet(data, size);
      const bool bundle = packet.IsBundle();
      const int32_t f = bundle ? bundleFseq(osc::ReceivedBundle(packet)) : messageFseq(osc::ReceivedMessage(packet));
      tuioDebug("TUIOTracker::D::ProcessPacket # %d", f);
      // Equal numbers are accepted, so a frame may span several packets. A number more than 100
      // behind is taken as a sender that started again. With 500 expected, 501 moves the mark to
      // 501, 450 leaves it and is dropped below as late, and 399 becomes the new mark.
      if (f > 0 && (f >= expectedFseq || expectedFseq - f > 100))
        expectedFseq = f;
      // Frame 0 starts a new count. The reset also sets expectedFseq to 0, so this packet passes
      // the next test and is processed.
      if (f == 0)
        resetSessions();
      // A packet without a frame number has f = -1. It passes while expectedFseq is still -1 and
      // is dropped once a number has been seen.
      if (f < expectedFseq)
      {
        Torvik::Trace::warning(
          "TUIOTracker::ProcessPacket # ignoring late packet (received fseq %d, expected fseq >= %d)", f, expectedFseq);
        return;
      }
      // The base class walks through the bundle and calls ProcessMessage for each message in it.
      if (bundle)
        ProcessBundle(osc::ReceivedBundle(packet), remote);
      else
        ProcessMessage(osc::ReceivedMessage(packet), remote);
    }
    catch (const std::exception& error)
    {
      // A datagram that is not well-formed OSC: drop it and go on receiving.
      Torvik::Trace::error("TUIOTracker::D::ProcessPacket # dropped a malformed packet of %d bytes (%s)", size,
                           error.what());
    }
  }

  // Forgets every session without reporting removals. Cursors still down are created again by the
  // messages that follow, with new finger and hand ids.
  void TUIOTracker::D::resetSessions()
  {
    cursorsAdded.clear();
    cursorsAlive.clear();
    cursorsRemoved.clear();
    objectsAdded.clear();
    objectsAlive.clear();
    objectsRemoved.clear();
    cursorFingerIds.clear();
    cursorHandIds.clear();
    objectMarkerIds.clear();
    cursorTracks.clear();
    objectTracks.clear();
    expectedFseq = 0;
  }

  // Searches nested bundles as well and returns -1 if no message carries a frame number. If
  // several differ, the last one counts.
  int32_t TUIOTracker::D::bundleFseq(const osc::ReceivedBundle& bundle)
  {
    int32_t found = -1;
    for (auto it = bundle.ElementsBegin(); it != bundle.ElementsEnd(); ++it)
    {
      const int32_t f = it->IsBundle() ? bundleFseq(osc::ReceivedBundle(*it)) : messageFseq(osc::ReceivedMessage(*it));
      if (f == -1)
        continue;
      if (found != -1 && f != found)
        Torvik::Trace::warning("findTUIOBundleFSEQ # bundle contains multiple different FSEQ messages (%d vs %d). "
                               "This is not supported.",
                               found, f);
      found = f;
    }
    return found;
  }

  // Returns -1 for a message of another kind. An argument of the wrong type makes the stream
  // throw, which is caught here so that one odd message does not cost the whole packet.
  int32_t TUIOTracker::D::messageFseq(const osc::ReceivedMessage& message)
  {
    try
    {
      osc::ReceivedMessageArgumentStream args = message.ArgumentStream();
      const char* command = nullptr;
      args >> command;
      if (std::strcmp(command, "fseq") != 0)
        return -1;
      osc::int32 f = -1;
      args >> f;
      return f;
    }
    catch (const osc::Exception& error)
    {
      Torvik::Trace::error("findTUIOMessageFSEQ # %s", error.what());
      return -1;
    }
  }

  void TUIOTracker::D::ProcessMessage(const osc::ReceivedMessage& message, const IpEndpointName&)
  {
    const char* address = message.AddressPattern();
    tuioDebug("TUIOTracker::D::ProcessMessage # %s", address);
    // Errors are caught for each message, so the rest of the bundle is still processed.
    try
    {
      if (std::strcmp(address, "/tuio/2Dcur") == 0)
        process2DCur(message);
      else if (std::strcmp(address, "/tuio/2Dobj") == 0)
        process2DObj(message);
      else if (std::strncmp(address, "/tuio/_", 7) != 0)
        Torvik::Trace::error("TUIOTracker::D::ProcessMessage # Unknown address [%s]", address);
    }
    catch (const std::exception& error)
    {
      Torvik::Trace::error("TUIOTracker::D::ProcessMessage # %s", error.what());
    }
  }

  void TUIOTracker::D::process2DCur(const osc::ReceivedMessage& message)
  {
    osc::ReceivedMessageArgumentStream args = message.ArgumentStream();
    const char* command = nullptr;
    args >> command;
    tuioDebug("TUIOTracker::D::process2DCur # %s", command);
    if (std::strcmp(command, "set") == 0)
    {
      osc::int32 s = 0;
      float x = 0, y = 0, vx = 0, vy = 0, m = 0;
      // A missing argument or one of another type throws here, before any track is touched. The
      // last value is read but not used.
      args >> s >> x >> y >> vx >> vy >> m;
      tuioDebug("TUIOTracker::D::processCursorSET # %d %f %f", int(s), double(x), double(y));
      auto track = cursorTracks.find(s);
      if (track != cursorTracks.end())
      {
        track->second.position = {x, y};
        track->second.velocity = {vx, vy};
      }
      else
        newTUIOCursor(s, {x, y});
    }
    else if (std::strcmp(command, "alive") == 0)
      processALIVE(message, cursorsAdded, cursorsAlive, cursorsRemoved);
  }

  void TUIOTracker::D::process2DObj(const osc::ReceivedMessage& message)
  {
    osc::ReceivedMessageArgumentStream args = message.ArgumentStream();
    const char* command = nullptr;
    args >> command;
    if (std::strcmp(command, "set") == 0)
    {
      osc::int32 s = 0, classId = 0;
      float x = 0, y = 0, a = 0, vx = 0, vy = 0, va = 0, m = 0, r = 0;
      // Everything is read before the track is looked up, so a malformed message does not create
      // one. The velocities and accelerations are not used.
      args >> s >> classId >> x >> y >> a >> vx >> vy >> va >> m >> r;
      // Creates the track on first sight; its marker id follows in fillSample2DObjs, from the
      // added set.
      ObjectTrack& track = objectTracks[s];
      track.position = {x, y};
      track.angle = a;
      track.classId = classId;
    }
    else if (std::strcmp(command, "alive") == 0)
      processALIVE(message, objectsAdded, objectsAlive, objectsRemoved);
  }

  // Compares the new list of live sessions with the previous one. With 3 and 4 alive before and a
  // message listing 4 and 5, session 3 goes to removed and 5 to added. A message with no ids
  // removes all.
  void TUIOTracker::D::processALIVE(const osc::ReceivedMessage& message, std::unordered_set<int32_t>& added,
                                    std::unordered_set<int32_t>& alive, std::unordered_set<int32_t>& removed)
  {
    const std::unordered_set<int32_t> old = alive;
    alive.clear();
    int count = 0;
    auto it = message.ArgumentsBegin();
    // The first argument is the command word, which the caller has already read, so stepping over
    // it is valid.
    for (++it; it != message.ArgumentsEnd(); ++it, ++count)
      alive.insert(it->AsInt32());
    tuioDebug("TUIOTracker::D::processALIVE # %d objects", count);
    for (int32_t id : old)
      if (!alive.count(id))
        removed.insert(id);
    for (int32_t id : alive)
      if (!old.count(id))
        added.insert(id);
  }

  // Reached from a set message and again from fillSampleCursors, whichever comes first. A later
  // call for the same session returns early, so ids and initial position stay as they were.
  void TUIOTracker::D::newTUIOCursor(int32_t s, Geomi::Vector2T<float> p)
  {
    tuioDebug("TUIOTracker::D::newTUIOCursor # %d %f %f", int(s), double(p.x), double(p.y));
    if (cursorFingerIds.count(s))
    {
      tuioDebug("TUIOTracker::D::newTUIOCursor # The cursor is already");
      return;
    }
    // Reserves two ids in a row, the first for the finger and the next for its hand: 40 and 41,
    // for example.
    const ObjectId first = ObjectIdFactory::instance().generateId(2);
    cursorFingerIds[s] = first;
    cursorHandIds[s] = first + 1;
    CursorTrack& track = cursorTracks[s];
    // All three start equal, so the cursor has no displacement until it moves.
    track.position = track.previousPosition = track.initialPosition = p;
  }

  // Removals come first, then additions, then one finger and one hand for each track. The caller
  // holds the lock and must have set sample.dt, which the first motion of a cursor uses.
  void TUIOTracker::D::fillSampleCursors(SampleData& sample)
  {
    for (auto it = cursorsRemoved.begin(); it != cursorsRemoved.end();)
    {
      const int32_t s = *it;
      tuioDebug("TUIOTracker::D::removeTUIOCursor # %d", int(s));
      const auto track = cursorTracks.find(s);
      // A touch that began and ended between two samples has not been shown yet. It stays in the
      // removed set, appears in this sample with count 1, and is deleted when the next sample is
      // built.
      if (track != cursorTracks.end() && track->second.sampleCount <= 0)
      {
        tuioDebug("TUIOTracker::D::removeTUIOCursor # %d not ready for deleting", int(s));
        ++it;
        continue;
      }
      cursorFingerIds.erase(s);
      cursorHandIds.erase(s);
      cursorTracks.erase(s);
      it = cursorsRemoved.erase(it);
    }
    // Cursors already created by a set message are left alone by newTUIOCursor; this serves those
    // known only from an alive message.
    for (int32_t s : cursorsAdded)
      newTUIOCursor(s, cursorTracks[s].position);
    cursorsAdded.clear();

    const Geomi::Matrix3T<float>& m = inputTransform;
    for (auto& [s, track] : cursorTracks)
    {
      const ObjectId fingerId = cursorFingerIds[s];
      const ObjectId handId = cursorHandIds[s];
      ++track.sampleCount;
      const Geomi::Vector2T<float> location = m.mapProjective(track.position);
      const Geomi::Vector2T<float> initial = m.mapProjective(track.initialPosition);
      // The first sample has no earlier position and estimates the motion from the velocity: 0.2
      // per second over a dt of 0.01 gives 0.002. Later samples use the distance covered since the
      // previous one.
      const Geomi::Vector2T<float> d =
        track.sampleCount == 1 ? track.velocity * sample.dt : track.position - track.previousPosition;
      track.previousPosition = track.position;
      const Geomi::Vector2T<float> motion = tuioLinear(m, d);

      FingerData finger;
      finger.id = fingerId;
      finger.location = location;
      finger.initLocation = initial;
      finger.sampleCount = track.sampleCount;
      finger.motion = motion;
      finger.rawLocation = location;
      finger.tipDirection = {0, 0};
      finger.handId = handId;
      sample.fingers.push_back(finger);

      HandData hand;
      hand.id = handId;
      hand.location = location;
      hand.initLocation = initial;
      hand.sampleCount = track.sampleCount;
      hand.fingerCount = 1;
      // Taken from the size after the push, since the sample may have held fingers before this
      // method ran.
      hand.fingerIndices[0] = int32_t(sample.fingers.size() - 1);
      hand.owner = &sample;
      sample.hands.push_back(hand);
    }
  }

  void TUIOTracker::D::fillSample2DObjs(SampleData& sample)
  {
    // The lookup adds an empty entry if there is none, which is then filled with a new storage.
    // The cast below relies on this key holding nothing but a MarkerStorage.
    std::shared_ptr<CVResults>& results = sample.cvResults[QByteArrayLiteral("TUIOMarkerResults")];
    if (!results)
      results = std::make_shared<MarkerStorage>();
    auto* storage = static_cast<MarkerStorage*>(results.get());
    // Destroys the markers of an earlier call; the storage is refilled from the tracks each time.
    storage->clearResults();
    for (int32_t s : objectsRemoved)
    {
      objectMarkerIds.erase(s);
      objectTracks.erase(s);
    }
    objectsRemoved.clear();
    for (int32_t s : objectsAdded)
      objectMarkerIds[s] = ObjectIdFactory::instance().generateId(1);
    objectsAdded.clear();

    const Geomi::Matrix3T<float>& m = inputTransform;
    for (auto& [s, track] : objectTracks)
    {
      MarkerData marker;
      marker.id = objectMarkerIds[s];
      marker.location = m.mapProjective(track.position);
      marker.sampleCount = ++track.sampleCount;
      // Widened with its sign before it becomes unsigned, so a class id of -1 turns into the code
      // with all 64 bits set.
      marker.setCode(uint64_t(int64_t(track.classId)));
      const float a = track.angle;
      // Sends the direction (cos a, sin a) through the linear part and measures its angle again,
      // so that a turned, mirrored or unevenly scaled area is respected. With x scaled twice as
      // much as y, 45 degrees becomes atan2(1, 2), about 26.6 degrees.
      const float r =
        std::atan2(m(1, 0) * std::cos(a) + m(1, 1) * std::sin(a), m(0, 0) * std::cos(a) + m(0, 1) * std::sin(a));
      // atan2 gives -pi to pi; this brings it to one positive turn. For -1.57 the floor is -1, and
      // adding 6.28 gives 4.71.
      marker.setRotation(r - std::floor(r / tuioTwoPi) * tuioTwoPi);
      // The count before adding is the index of the new marker. The sample must point at the
      // stored copy, because the local one ends with this pass.
      const size_t n = storage->markerCount();
      storage->addMarker(marker);
      sample.markers.push_back(storage->marker(int(n)));
    }
  }
} // namespace Gestra
