// Gestra/TUIOTracker.cpp - the TUIO receive loop, its per-session state and
// the samples built from it.
#include <Gestra/touch/TUIOTracker.hpp>

#include <Gestra/touch/CVResults.hpp>
#include <Gestra/touch/CVTracePrivate.hpp>
#include <Gestra/touch/MarkerData.hpp>
#include <Gestra/touch/ObjectIdFactory.hpp>
#include <Gestra/touch/SampleData.hpp>

#include <Attrix/GraphicsCoordinates.hpp>

#include <Torvik/formats/ChunkT.hpp>
#include <Torvik/formats/Variant.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/net/UDPSocket.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>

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
#include <string>
#include <unordered_set>
#include <vector>

namespace Gestra
{
  namespace
  {
    /// The receive buffer of one datagram; a longer datagram is dropped.
    constexpr int tuioMaxDatagram = 4098;
    // Used to bring a marker's rotation into one turn, from 0 up to but not including this value.
    constexpr float tuioTwoPi = 6.2831855f;
    /// Bundles nested deeper than this are refused before the OSC library,
    /// which recurses into them, sees the datagram.
    constexpr int oscMaxNesting = 8;

    // OSC numbers are big-endian. The bytes go through unsigned char so that one above 127 does
    // not spread its sign: 00 00 01 2C gives 300, and FF FF FF FC gives -4.
    int32_t oscInt32(const char* p)
    {
      const auto* b = reinterpret_cast<const unsigned char*>(p);
      return int32_t(uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]));
    }

    /// Why the OSC element of `size` bytes at `data` cannot be walked safely,
    /// or empty. The OSC library steps from one bundle element to the next by
    /// the element's own size field and trusts it: a negative size (-4 steps
    /// by nothing) loops for ever, and a size past the end reads beyond the
    /// datagram. Every size is checked here first, at every level.
    std::string oscStructureFault(const char* data, size_t size, int depth)
    {
      if (size % 4 != 0)
        return "size " + std::to_string(size) + " is not a multiple of four";
      // An element that is not a bundle is a message and passes here; its contents are left to the
      // OSC library, which raises an exception that `readDatagram` or `readMessage` catches. The
      // eight bytes compared include the terminating zero of "#bundle".
      if (size < 8 || std::memcmp(data, "#bundle", 8) != 0)
        return {};
      // The outermost bundle has depth 0, so bundles at depths 0 to 7 pass and one inside the
      // eighth is refused.
      if (depth >= oscMaxNesting)
        return "bundles nested deeper than " + std::to_string(oscMaxNesting);
      // The tag and the time tag take eight bytes each, so the first element's size field is at
      // byte 16.
      if (size < 16)
        return "bundle without its time tag";
      // Both the size and every offset are multiples of four, so each
      // element's size field lies whole inside the bundle.
      for (size_t at = 16; at < size;)
      {
        const int32_t elementSize = oscInt32(data + at);
        // The subtraction cannot go below zero, since `at` is at least four bytes before the end.
        // In a bundle of 36 bytes with `at` at 16, an element of 16 bytes just fits (36 - 16 - 4)
        // and one of 20 is refused.
        if (elementSize <= 0 || elementSize % 4 != 0 || size_t(elementSize) > size - at - 4)
          return "bundle element size " + std::to_string(elementSize) + " at byte " + std::to_string(at);
        std::string fault = oscStructureFault(data + at + 4, size_t(elementSize), depth + 1);
        if (!fault.empty())
          return fault;
        // Steps over the size field and the element. The size was found positive above, so every
        // round moves on and the loop ends.
        at += 4 + size_t(elementSize);
      }
      return {};
    }

    // Maps a displacement, not a point: only the upper-left 2x2 part is used, so the offset of the
    // area does not add to a motion. A perspective row of the matrix is left out as well.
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
      MarkerData* marker(int index) override
      {
        // Unlike the square marker results, an index out of range gives null here.
        return index >= 0 && size_t(index) < m_markers.size() ? m_markers[size_t(index)].get() : nullptr;
      }
      size_t markerCount() const override { return m_markers.size(); }
      // Sets the origin on the caller's marker too, then stores a copy. The caller must fetch the
      // stored one through `marker`, because its own object is not the one kept.
      void addMarker(MarkerData& marker)
      {
        marker.setOrigin(this);
        m_markers.push_back(std::make_unique<MarkerData>(marker));
      }

    private:
      std::vector<std::unique_ptr<MarkerData>> m_markers;
    };

    // A cursor as TUIO reports it, in positions from 0 to 1. The area is applied only when a
    // sample is filled, so a change of the graphics bounds also reaches cursors that are already
    // down.
    struct CursorTrack
    {
      Geomi::Vector2T<float> position{0, 0};
      // The position at the last sample, not at the last SET: several SETs between two samples add
      // up to one motion.
      Geomi::Vector2T<float> previousPosition{0, 0};
      Geomi::Vector2T<float> velocity{0, 0};
      // Samples this cursor has been in. At 0 it has not been shown yet, which delays its removal.
      int32_t sampleCount = 0;
      Geomi::Vector2T<float> initialPosition{0, 0};
    };

    // The last SET of a TUIO object, in the same raw units; the angle is in radians before the
    // input transform.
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
      // Tested before formatting, so the calls made for every message cost little while debugging
      // is off.
      if (!CVTracePrivate::debugEnabled())
        return;
      char text[512];
      va_list args;
      va_start(args, fmt);
      // Longer text is cut to fit the buffer. It is then passed on through "%s", so a percent sign
      // in an address from the network is not taken as a format.
      std::vsnprintf(text, sizeof text, fmt, args);
      va_end(args);
      Torvik::Trace::trace("CV", Torvik::Trace::DEBUG, "%s", text);
    }
  } // namespace

  class TUIOTracker::D
  {
  public:
    /// One message of a datagram, read into plain values before the lock is
    /// taken; `error` is what reading it raised (logged when it is applied).
    struct Message
    {
      enum class Kind
      {
        Ignored,
        Unknown,
        CursorSet,
        CursorAlive,
        ObjectSet,
        ObjectAlive,
      };
      // Stays `Ignored` for commands that need no action here, such as "fseq", and for a SET that
      // was cut short.
      Kind kind = Kind::Ignored;
      std::string address;
      // Empty when the first argument could not be read as a string or the address is not one of
      // the two handled.
      std::string command;
      std::string error;
      int32_t session = 0;
      int32_t classId = 0;
      // The position is raw, from 0 to 1. The angle is filled by object SETs only, and the
      // velocity is applied to cursors only.
      float x = 0, y = 0, angle = 0, vx = 0, vy = 0;
      /// The ids of an ALIVE, as far as they could be read.
      std::vector<int32_t> ids;
    };

    /// A datagram read: its frame number (-1 without one) and its messages
    /// in order, nested bundles flattened.
    struct Datagram
    {
      int32_t fseq = -1;
      std::vector<Message> messages;
    };

    explicit D(TUIOTracker& tracker) : tracker(tracker) {}

    /// Reads one datagram without touching the state (no lock needed);
    /// false, with the reason logged, for one that is not well-formed OSC.
    static bool readDatagram(const char* data, int size, Datagram& datagram);
    static int32_t bundleFseq(const osc::ReceivedBundle& bundle);
    static int32_t messageFseq(const osc::ReceivedMessage& message);
    static void readBundle(const osc::ReceivedBundle& bundle, std::vector<Message>& messages);
    static Message readMessage(const osc::ReceivedMessage& message);
    /// The frame-number order and the messages of a read datagram, under `lock`.
    void applyDatagram(const Datagram& datagram);
    void applyMessage(const Message& message);
    void applyAlive(const Message& message, std::unordered_set<int32_t>& added, std::unordered_set<int32_t>& alive,
                    std::unordered_set<int32_t>& removed);
    void newTUIOCursor(int32_t s, Geomi::Vector2T<float> p);
    void resetSessions();
    void setArea(const Geomi::RectT<float>& newArea);
    void fillSampleCursors(SampleData& sample);
    void fillSample2DObjs(SampleData& sample);

    TUIOTracker& tracker;
    Torvik::ChunkT<Torvik::Variant> config;
    Attrix::GraphicsCoordinates* coordinates = nullptr;
    // Negative while no listener is registered; the destructor tests it before removing one.
    int boundsListener = -1;
    /// Whether the receive loop may run (setActive); `quit` ends it for good.
    std::atomic<bool> running{true};
    std::atomic<bool> quit{false};
    std::atomic<bool> listening{false};
    // Used by the receive loop alone, so it needs no lock. It limits the warning to one for the
    // life of the tracker.
    bool oversizeLogged = false;

    /// Guards everything below: the receive thread (only while it applies a
    /// datagram already read), `createSample` and the graphics-bounds listener.
    mutable Torvik::Mutex lock;
    Geomi::RectT<float> area;
    // Maps a raw position to the tracking area; rebuilt by `setArea` whenever the area changes.
    Geomi::Matrix3T<float> inputTransform;
    // The lowest frame number still accepted. It starts at -1, so datagrams without a frame number
    // are applied until the first numbered one arrives.
    int32_t expectedFseq = -1;
    // The alive set is the list of the last ALIVE. The other two gather changes over any number of
    // datagrams until `fillSampleCursors` takes them.
    std::unordered_set<int32_t> cursorsAdded, cursorsAlive, cursorsRemoved;
    // Keyed by TUIO session id, as are the two id maps below. A track and its two ids are made and
    // erased together, so the sample loop finds ids for every track. The ordered map puts fingers
    // into a sample by ascending session id.
    std::map<int32_t, CursorTrack> cursorTracks;
    std::map<int32_t, int32_t> cursorFingerIds;
    std::map<int32_t, int32_t> cursorHandIds;
    // The same bookkeeping for objects, with one id for each marker instead of a finger and a
    // hand.
    std::unordered_set<int32_t> objectsAdded, objectsAlive, objectsRemoved;
    std::map<int32_t, ObjectTrack> objectTracks;
    std::map<int32_t, int32_t> objectMarkerIds;
  };

  TUIOTracker::TUIOTracker() : Torvik::Thread(QStringLiteral("TUIOTracker")), m_d(std::make_unique<D>(*this)) {}

  TUIOTracker::~TUIOTracker()
  {
    // The thread is ended first, since it works on `m_d`. The listener is removed next, because it
    // holds a plain pointer to the same object and must not run after it is gone.
    m_d->quit = true;
    waitEnd(0);
    if (m_d->coordinates && m_d->boundsListener >= 0)
      m_d->coordinates->eventRemoveListener(m_d->boundsListener);
  }

  // Needs `config` to be set and `lock` to be held, because `createSample` reads the transform.
  void TUIOTracker::D::setArea(const Geomi::RectT<float>& newArea)
  {
    area = newArea;
    const float w = area.high.x - area.low.x;
    const float h = area.high.y - area.low.y;
    const Geomi::Matrix3T<float> s(w, 0, 0, 0, h, 0, 0, 0, 1);
    const Geomi::Matrix3T<float> t(1, 0, area.low.x, 0, 1, area.low.y, 0, 0, 1);
    // The factors act from right to left: scale to the size of the area, then the configured
    // transform, then the offset. With an identity transform and an area from (100, 0) to (2020,
    // 1080), the position (0.5, 0.5) becomes (960, 540) and then (1060, 540). The configured
    // transform therefore works in area units relative to the area's corner.
    inputTransform = t * TrackingSource::parseInputTransform(config) * s;
  }

  bool TUIOTracker::init(const Torvik::ChunkT<Torvik::Variant>& config, Attrix::GraphicsCoordinates* coordinates)
  {
    Torvik::Guard guard(m_d->lock);
    // Stored before the first `setArea`, which reads the input transform from it.
    m_d->config = config;
    float resolution[2] = {0, 0};
    // A configured resolution wins over the graphics coordinates. No listener is added then, so
    // the area stays fixed.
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
      // Without coordinates the area is the primary screen as it is now; later screen changes are
      // not followed. With no screen the tracker still starts, but every position falls on a
      // single point.
      const auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
      const QScreen* screen = app ? QGuiApplication::primaryScreen() : nullptr;
      const QRect geometry = screen ? screen->geometry() : QRect();
      if (!screen)
        Torvik::Trace::warning("TUIOTracker::init # no primary screen: the tracking area is empty");
      m_d->setArea(Geomi::RectT<float>(0, 0, float(geometry.width()), float(geometry.height())));
    }
    // The socket is opened by the thread, so the true returned here does not mean that the port
    // could be bound; `isListening` tells that. The new thread needs the lock only to apply a
    // datagram and simply waits if it is still held.
    run();
    return true;
  }

  // The box around the mapped corners of the unit square. All four are needed, because a
  // configured rotation or perspective may put any of them on the outside. The matrix is copied so
  // that the lock is held only briefly.
  Geomi::RectT<float> TUIOTracker::trackingArea() const
  {
    Geomi::Matrix3T<float> m;
    {
      Torvik::Guard guard(m_d->lock);
      m = m_d->inputTransform;
    }
    Geomi::RectT<float> result;
    for (const Geomi::Vector2T<float> corner : {Geomi::Vector2T<float>(0, 0), Geomi::Vector2T<float>(1, 0),
                                                Geomi::Vector2T<float>(0, 1), Geomi::Vector2T<float>(1, 1)})
      result.expand(m.mapProjective(corner));
    return result;
  }

  // Switching off only clears the flag; the loop ends after its current poll and this call does
  // not wait for it. A call that changes nothing returns early, so setting active after `init`
  // starts no second loop.
  void TUIOTracker::setActive(bool active)
  {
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
    Torvik::Guard guard(m_d->lock);
    m_d->fillSampleCursors(sample);
    m_d->fillSample2DObjs(sample);
  }

  // Runs once for each activation. The socket is local, so the port is given up whenever the loop
  // ends and bound anew when it is switched on again.
  void TUIOTracker::childLoop()
  {
    const QByteArray host = m_d->config.get(QStringLiteral("host")).getString(QStringLiteral("0.0.0.0")).toUtf8();
    const int port = m_d->config.get(QStringLiteral("port")).getInt(3333);
    Torvik::UDPSocket socket;
    const int code = socket.openServer(port, host.constData());
    if (code != 0)
    {
      Torvik::Trace::error("Failed to listen to UDP socket %d for TUIO tracker: %s", port, std::strerror(code));
      return;
    }
    // The tracker may have been switched off before the thread got here, for instance by
    // `setActive(false)` before `init`. It then leaves without reporting that it listens.
    if (!m_d->running || m_d->quit)
      return;
    Torvik::Trace::info("Listening for TUIO UDP packets at %s:%d", host.constData(), port);
    m_d->listening = true;
    // One byte more than a datagram may have, so that a longer one shows.
    std::vector<char> buffer(tuioMaxDatagram + 1);
    while (m_d->running && !m_d->quit)
    {
      // The wait is bounded so that a cleared `running` or a set `quit` is noticed without any
      // traffic; the destructor and `setActive` depend on it when they wait for the thread.
      if (!socket.isPendingInput(100000))
        continue;
      const int n = socket.read(buffer.data(), int(buffer.size()), false);
      if (n <= 0)
        continue;
      if (n > tuioMaxDatagram)
      {
        if (!m_d->oversizeLogged)
          Torvik::Trace::warning("TUIOTracker::childLoop # dropped a datagram above %d bytes", tuioMaxDatagram);
        m_d->oversizeLogged = true;
        continue;
      }
      processDatagram(buffer.data(), n);
    }
    m_d->listening = false;
  }

  // Reading works on local values only, so `createSample` is not held up by it. All messages are
  // then applied under one lock, so a sample sees a datagram either whole or not at all.
  void TUIOTracker::processDatagram(const char* data, int size)
  {
    D::Datagram datagram;
    if (!D::readDatagram(data, size, datagram))
      return;
    Torvik::Guard guard(m_d->lock);
    m_d->applyDatagram(datagram);
  }

  bool TUIOTracker::D::readDatagram(const char* data, int size, Datagram& datagram)
  {
    // The structure must be checked before the packet reaches the library, and the sign before the
    // size is converted to an unsigned one.
    const std::string fault = size < 0 ? std::string("negative size") : oscStructureFault(data, size_t(size), 0);
    if (!fault.empty())
    {
      Torvik::Trace::error("TUIOTracker::D::ProcessPacket # dropped a malformed packet of %d bytes (%s)", size,
                           fault.c_str());
      return false;
    }
    try
    {
      const osc::ReceivedPacket packet(data, size);
      if (packet.IsBundle())
      {
        const osc::ReceivedBundle bundle(packet);
        // The frame number is found in a pass of its own, because its message may come after the
        // SET and ALIVE messages that it decides about.
        datagram.fseq = bundleFseq(bundle);
        readBundle(bundle, datagram.messages);
      }
      else
      {
        const osc::ReceivedMessage message(packet);
        datagram.fseq = messageFseq(message);
        datagram.messages.push_back(readMessage(message));
      }
      return true;
    }
    catch (const std::exception& error)
    {
      // A datagram that is not well-formed OSC: drop it and go on receiving.
      Torvik::Trace::error("TUIOTracker::D::ProcessPacket # dropped a malformed packet of %d bytes (%s)", size,
                           error.what());
      return false;
    }
  }

  // Decides by frame number whether the datagram counts, then applies its messages in order. A
  // late one changes nothing but leaves a warning.
  void TUIOTracker::D::applyDatagram(const Datagram& datagram)
  {
    const int32_t f = datagram.fseq;
    tuioDebug("TUIOTracker::D::ProcessPacket # %d", f);
    // A step back of more than 100 is taken as a restarted sender. With 500 expected, frame 399 is
    // accepted and becomes the new expected number, while frame 400 is dropped as late.
    if (f > 0 && (f >= expectedFseq || expectedFseq - f > 100))
      expectedFseq = f;
    // Frame 0 forgets every session before its own messages are applied. Expected is 0 afterwards,
    // so this datagram passes the test below, and sessions that go on get new ids.
    if (f == 0)
      resetSessions();
    // A datagram without a frame number has -1 and ends here as soon as a numbered one has been
    // seen.
    if (f < expectedFseq)
    {
      Torvik::Trace::warning(
        "TUIOTracker::ProcessPacket # ignoring late packet (received fseq %d, expected fseq >= %d)", f, expectedFseq);
      return;
    }
    for (const Message& message : datagram.messages)
      applyMessage(message);
  }

  // The tracks and id maps must be cleared together with the sets; a finger id left behind would
  // make `newTUIOCursor` return without making a track.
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

  // Searches nested bundles too. If the numbers differ, the last one found counts: 7 followed by 8
  // warns and returns 8. -1 means that there is none.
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

  // Called for each message, whatever its address, so most commands simply give -1. A message
  // whose first argument is not a string raises an exception, which is logged and also gives -1;
  // it does not cost the rest of the datagram.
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

  // Messages are added in the order of the datagram, with those of a nested bundle at its place,
  // because ALIVE and SET are applied in that order.
  void TUIOTracker::D::readBundle(const osc::ReceivedBundle& bundle, std::vector<Message>& messages)
  {
    for (auto it = bundle.ElementsBegin(); it != bundle.ElementsEnd(); ++it)
    {
      if (it->IsBundle())
        readBundle(osc::ReceivedBundle(*it), messages);
      else
        messages.push_back(readMessage(osc::ReceivedMessage(*it)));
    }
  }

  // Failures while reading arguments are kept in `error` and do not escape, so one bad message
  // leaves the others of the datagram usable.
  TUIOTracker::D::Message TUIOTracker::D::readMessage(const osc::ReceivedMessage& message)
  {
    Message read;
    read.address = message.AddressPattern();
    const bool cursor = read.address == "/tuio/2Dcur";
    const bool object = read.address == "/tuio/2Dobj";
    if (!cursor && !object)
    {
      // Addresses that start with "/tuio/_" are passed over in silence; any other unhandled
      // address is logged when the message is applied.
      if (read.address.compare(0, 7, "/tuio/_") != 0)
        read.kind = Message::Kind::Unknown;
      return read;
    }
    try
    {
      osc::ReceivedMessageArgumentStream args = message.ArgumentStream();
      const char* command = nullptr;
      args >> command;
      read.command = command;
      if (read.command == "set")
      {
        // Every argument is read before the message counts: a SET cut short
        // leaves no trace.
        if (cursor)
        {
          float m = 0;
          args >> read.session >> read.x >> read.y >> read.vx >> read.vy >> m;
          read.kind = Message::Kind::CursorSet;
        }
        else
        {
          float va = 0, m = 0, r = 0;
          // The order is that of the 2Dobj profile and has to stay complete. The last three values
          // are read only to prove that the message is whole.
          args >> read.session >> read.classId >> read.x >> read.y >> read.angle >> read.vx >> read.vy >> va >> m >> r;
          read.kind = Message::Kind::ObjectSet;
        }
      }
      else if (read.command == "alive")
      {
        // An ALIVE cut short still names the ids read before the fault.
        read.kind = cursor ? Message::Kind::CursorAlive : Message::Kind::ObjectAlive;
        // The first argument is the command, already read above, so there is one to step over. An
        // argument that is not an int32 raises an exception, and the ids before it stay in the
        // list.
        auto it = message.ArgumentsBegin();
        for (++it; it != message.ArgumentsEnd(); ++it)
          read.ids.push_back(it->AsInt32());
      }
    }
    catch (const std::exception& error)
    {
      // A SET is only of its kind once every argument was read: cut short,
      // it stays ignored and only its error is logged.
      read.error = error.what();
    }
    return read;
  }

  void TUIOTracker::D::applyMessage(const Message& message)
  {
    tuioDebug("TUIOTracker::D::ProcessMessage # %s", message.address.c_str());
    if (!message.command.empty() && message.address == "/tuio/2Dcur")
      tuioDebug("TUIOTracker::D::process2DCur # %s", message.command.c_str());
    switch (message.kind)
    {
    case Message::Kind::Ignored:
      break;
    case Message::Kind::Unknown:
      Torvik::Trace::error("TUIOTracker::D::ProcessMessage # Unknown address [%s]", message.address.c_str());
      break;
    case Message::Kind::CursorSet:
    {
      tuioDebug("TUIOTracker::D::processCursorSET # %d %f %f", int(message.session), double(message.x),
                double(message.y));
      // A known session only gets new values here, while its start and previous position stay.
      // That is what lets `fillSampleCursors` measure the motion since the last sample.
      auto track = cursorTracks.find(message.session);
      if (track != cursorTracks.end())
      {
        track->second.position = {message.x, message.y};
        track->second.velocity = {message.vx, message.vy};
      }
      else
        newTUIOCursor(message.session, {message.x, message.y});
      break;
    }
    case Message::Kind::CursorAlive:
      applyAlive(message, cursorsAdded, cursorsAlive, cursorsRemoved);
      break;
    case Message::Kind::ObjectSet:
    {
      // Makes the track on the first SET. Its marker id comes separately, when a sample takes the
      // session from the added set.
      ObjectTrack& track = objectTracks[message.session];
      track.position = {message.x, message.y};
      track.angle = message.angle;
      track.classId = message.classId;
      break;
    }
    case Message::Kind::ObjectAlive:
      applyAlive(message, objectsAdded, objectsAlive, objectsRemoved);
      break;
    }
    if (!message.error.empty())
      Torvik::Trace::error("TUIOTracker::D::ProcessMessage # %s", message.error.c_str());
  }

  // Compares the new list with the one before: {1, 2} followed by {2, 3} puts 1 into `removed` and
  // 3 into `added`. Both sets only grow here, so a change is not lost when several datagrams
  // arrive before the next sample. Duplicate ids fall together in the set.
  void TUIOTracker::D::applyAlive(const Message& message, std::unordered_set<int32_t>& added,
                                  std::unordered_set<int32_t>& alive, std::unordered_set<int32_t>& removed)
  {
    // A copy is needed, since `alive` is overwritten before the comparison.
    const std::unordered_set<int32_t> old = alive;
    alive.clear();
    alive.insert(message.ids.begin(), message.ids.end());
    // An ALIVE that could not be read to its end leaves the ids it named in
    // the alive set and reports no change.
    if (!message.error.empty())
      return;
    tuioDebug("TUIOTracker::D::processALIVE # %d objects", int(message.ids.size()));
    for (int32_t id : old)
      if (!alive.count(id))
        removed.insert(id);
    for (int32_t id : alive)
      if (!old.count(id))
        added.insert(id);
  }

  // Reached from the first SET of a session and again from the added set at the next sample, in
  // whichever order they come. The second call finds the ids and returns, so the cursor keeps its
  // ids and its start position.
  void TUIOTracker::D::newTUIOCursor(int32_t s, Geomi::Vector2T<float> p)
  {
    tuioDebug("TUIOTracker::D::newTUIOCursor # %d %f %f", int(s), double(p.x), double(p.y));
    if (cursorFingerIds.count(s))
    {
      tuioDebug("TUIOTracker::D::newTUIOCursor # The cursor is already");
      return;
    }
    // Two ids are reserved in one call, so the one after the first belongs to this cursor's hand.
    const ObjectId first = ObjectIdFactory::instance().generateId(2);
    cursorFingerIds[s] = first;
    cursorHandIds[s] = first + 1;
    CursorTrack& track = cursorTracks[s];
    // With the previous position equal to the start, the difference taken later cannot contain a
    // jump from the origin.
    track.position = track.previousPosition = track.initialPosition = p;
  }

  // Each call moves the tracking state on: it takes the added and removed sets, raises the sample
  // counts and resets the previous positions. It must therefore run once for each sample, with
  // `sample.dt` already set.
  void TUIOTracker::D::fillSampleCursors(SampleData& sample)
  {
    for (auto it = cursorsRemoved.begin(); it != cursorsRemoved.end();)
    {
      const int32_t s = *it;
      tuioDebug("TUIOTracker::D::removeTUIOCursor # %d", int(s));
      const auto track = cursorTracks.find(s);
      // A cursor that came and went between two samples is held back so that a short tap is not
      // lost. Say session 5 had its SET and then left the ALIVE list: its count is 0, so it stays
      // for this sample, gets count 1 below, and is erased by the next call.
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
    // An ALIVE may arrive before the SET. The lookup then makes a track at (0, 0), and this call
    // gives it its ids; after a SET it changes nothing.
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
      // Mapped anew for each sample, so the start location follows a change of the area together
      // with the location.
      const Geomi::Vector2T<float> initial = m.mapProjective(track.initialPosition);
      // The first sample has no earlier one to compare with, so the motion is taken from the
      // reported velocity and the sample's time step. From the second on it is the change of
      // position: 0.50 to 0.52 on an unrotated area 1920 wide is a motion of 38.4.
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
      // The hand refers to its finger by its index in this sample, so the finger has to be added
      // first. TUIO cursors carry no grouping, and each one becomes a hand with a single finger.
      hand.fingerIndices[0] = int32_t(sample.fingers.size() - 1);
      hand.owner = &sample;
      sample.hands.push_back(hand);
    }
  }

  void TUIOTracker::D::fillSample2DObjs(SampleData& sample)
  {
    std::shared_ptr<CVResults>& results = sample.cvResults[QByteArrayLiteral("TUIOMarkerResults")];
    if (!results)
      results = std::make_shared<MarkerStorage>();
    // The cast relies on this type name being used in a sample for `MarkerStorage` only.
    auto* storage = static_cast<MarkerStorage*>(results.get());
    // Frees the markers of an earlier fill, so pointers to them must no longer be in use.
    storage->clearResults();
    for (int32_t s : objectsRemoved)
    {
      objectMarkerIds.erase(s);
      objectTracks.erase(s);
    }
    objectsRemoved.clear();
    // An object without a SET so far gets its id but no marker yet, because the loop below goes
    // over the tracks.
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
      // The class id is widened with its sign, so -1 becomes a code with all 64 bits set.
      marker.setCode(uint64_t(int64_t(track.classId)));
      const float a = track.angle;
      // The direction of the angle is mapped and measured again, which takes in rotation,
      // mirroring and uneven scale. With a plain 1920 by 1080 area, an angle of 0.785 gives
      // atan2(1080, 1920), about 0.512.
      const float r =
        std::atan2(m(1, 0) * std::cos(a) + m(1, 1) * std::sin(a), m(0, 0) * std::cos(a) + m(0, 1) * std::sin(a));
      // Brings the angle into the range from 0 to one turn: for -1.57 the floor is -1, so one turn
      // is added and the result is about 4.71.
      marker.setRotation(r - std::floor(r / tuioTwoPi) * tuioTwoPi);
      // The count before the addition is the index of the new marker. The sample has to get the
      // stored copy, since the local `marker` ends with this round of the loop.
      const size_t n = storage->markerCount();
      storage->addMarker(marker);
      sample.markers.push_back(storage->marker(int(n)));
    }
  }
} // namespace Gestra
