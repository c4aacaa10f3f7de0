// The Linux layer of the raw input handler: evdev nodes read on one thread.
#include <Gestra/touch/RawInputHandler.hpp>

#include <Gestra/touch/InputDeviceProviderEvdev.hpp>
#include <Gestra/touch/RawInputEvdev.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/thread/Thread.hpp>
#include <Torvik/time/Timer.hpp>

#include <libevdev/libevdev.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Gestra
{
  namespace
  {
    // Moving or erasing a node closes nothing: childLoop closes the descriptor when the node goes
    // away, and ~D closes those that are left.
    struct RihNode
    {
      int fd = -1;
      QString path;
      std::unique_ptr<EvdevTouchState> state;
    };

    // Copies what EvdevTouchState needs out of libevdev, so that the libevdev object can be freed
    // before the first event is read.
    EvdevAxes rihAxes(libevdev* dev)
    {
      EvdevAxes axes;
      auto range = [dev](int code) {
        EvdevAxes::Range r;
        // libevdev gives null for an axis the node lacks; the range then keeps present at false.
        if (const input_absinfo* info = libevdev_get_abs_info(dev, unsigned(code)))
          r = EvdevAxes::Range{info->minimum, info->maximum, true};
        return r;
      };
      axes.x = range(ABS_X);
      axes.y = range(ABS_Y);
      axes.mtX = range(ABS_MT_POSITION_X);
      axes.mtY = range(ABS_MT_POSITION_Y);
      axes.pressure = range(ABS_PRESSURE);
      const EvdevAxes::Range slotAxis = range(ABS_MT_SLOT);
      // Slots count from 0, so a maximum of 9 makes 10 slots, and the clamp holds the count within
      // 0 to maxSlots. Without both multi-touch position axes slotCount stays 0.
      if (slotAxis.present && axes.mtX.present && axes.mtY.present)
        axes.slotCount = std::clamp(slotAxis.maximum + 1, 0, EvdevTouchState::maxSlots);
      axes.penTool = libevdev_has_event_code(dev, EV_KEY, BTN_TOOL_PEN);
      axes.touchButton = libevdev_has_event_code(dev, EV_KEY, BTN_TOUCH);
      return axes;
    }
  }

  // The constructors fill m_nodes before start(); from then on childLoop alone uses it until the
  // thread has ended, so it needs no lock.
  class RawInputHandler::D : public Torvik::Thread
  {
  public:
    D(Screen::NativeTouchHandler& handler) : Torvik::Thread(QStringLiteral("RawInput")), m_handler(handler) {}

    // Closes the descriptors but does not stop the thread, so quit() must have returned first,
    // unless start() threw before run().
    ~D() override
    {
      for (RihNode& node : m_nodes)
      {
        if (node.fd >= 0)
          ::close(node.fd);
      }
      if (m_quitFd >= 0)
        ::close(m_quitFd);
    }

    // A path that fails at one of the steps is left out without an error to the caller, and the
    // constructor goes on to the next.
    void open(const QString& path)
    {
      const int fd = ::open(path.toLocal8Bit().constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0)
      {
        Torvik::Trace::trace("RawInput", Torvik::Trace::DEBUG, "RawInputHandler::open # %s: %s", qPrintable(path),
                             strerror(errno));
        return;
      }
      if (!InputDeviceProviderEvdev::describeNode(fd, QString(), DeviceRect{}))
      {
        ::close(fd);
        return;
      }
      libevdev* dev = nullptr;
      if (libevdev_new_from_fd(fd, &dev) < 0)
      {
        ::close(fd);
        return;
      }
      const EvdevAxes axes = rihAxes(dev);
      // libevdev_free leaves the descriptor open; from here on it serves poll and read.
      libevdev_free(dev);
      struct stat st = {};
      const uint64_t handle = fstat(fd, &st) == 0 ? uint64_t(st.st_rdev) : 0;
      RihNode node;
      node.fd = fd;
      node.path = path;
      node.state = std::make_unique<EvdevTouchState>(m_handler, handle, axes);
      m_nodes.push_back(std::move(node));
      Torvik::Trace::trace("RawInput", Torvik::Trace::DEBUG, "RawInputHandler::open # reading %s", qPrintable(path));
    }

    // The eventfd must exist before run(), since childLoop polls it from its first pass.
    void start()
    {
      m_quitFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (m_quitFd < 0)
        throw std::runtime_error(std::string("RawInputHandler: eventfd failed: ") + strerror(errno));
      run();
    }

    void quit()
    {
      const uint64_t one = 1;
      if (::write(m_quitFd, &one, sizeof one) != sizeof one)
        Torvik::Trace::error("RawInputHandler::quit # eventfd write failed: %s", strerror(errno));
      waitEnd(0);
    }

    void childLoop() override
    {
      std::vector<pollfd> fds;
      input_event buffer[64];
      for (;;)
      {
        fds.clear();
        fds.push_back(pollfd{m_quitFd, POLLIN, 0});
        for (const RihNode& node : m_nodes)
          fds.push_back(pollfd{node.fd, POLLIN, 0});
        const int ready = ::poll(fds.data(), nfds_t(fds.size()), -1);
        if (ready < 0)
        {
          if (errno == EINTR)
            continue;
          Torvik::Trace::error("RawInputHandler::childLoop # poll failed: %s", strerror(errno));
          return;
        }
        // Checked before the nodes, so quitting wins over waiting input. The counter is not read
        // back, as the loop ends here.
        if (fds[0].revents)
          return;
        // Goes from the back because an erase shifts only the nodes behind it: with three nodes,
        // dropping node 2 leaves nodes 1 and 0 matched to fds[2] and fds[1].
        for (size_t i = m_nodes.size(); i-- > 0;)
        {
          const short revents = fds[i + 1].revents;
          if (!revents)
            continue;
          RihNode& node = m_nodes[i];
          bool gone = (revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
          // Reads until EAGAIN, which means the node is drained for now. EINTR is retried, and
          // other errors or an end of file count as the node being gone.
          while (!gone)
          {
            const ssize_t got = ::read(node.fd, buffer, sizeof buffer);
            if (got < 0)
            {
              if (errno == EINTR)
                continue;
              gone = errno != EAGAIN;
              break;
            }
            if (got == 0)
            {
              gone = true;
              break;
            }
            // One time serves all events of a read and comes from m_clock; the kernel's timestamps
            // in the buffer are not used.
            const double time = m_clock.time();
            for (size_t k = 0; k < size_t(got) / sizeof(input_event); ++k)
              node.state->feed(EvdevEvent{time, buffer[k].type, buffer[k].code, buffer[k].value});
          }
          if (gone)
          {
            Torvik::Trace::trace("RawInput", Torvik::Trace::DEBUG, "RawInputHandler::childLoop # %s went away",
                                 qPrintable(node.path));
            // Must come before the erase, which destroys the state that knows the open contacts.
            node.state->removed(m_clock.time());
            ::close(node.fd);
            m_nodes.erase(m_nodes.begin() + long(i));
            m_count = int(m_nodes.size());
          }
        }
      }
    }

    Screen::NativeTouchHandler& m_handler;
    std::vector<RihNode> m_nodes;
    // Atomic because deviceCount() may read it on another thread while childLoop lowers it.
    std::atomic<int> m_count{0};
    int m_quitFd = -1;
    Torvik::Timer m_clock;
  };

  RawInputHandler::RawInputHandler(Screen::NativeTouchHandler& handler) : d(std::make_unique<D>(handler))
  {
    for (const auto& [node, raw] : InputDeviceProviderEvdev::eventNodes())
      d->open(node);
    d->m_count = int(d->m_nodes.size());
    d->start();
  }

  RawInputHandler::RawInputHandler(Screen::NativeTouchHandler& handler, const std::vector<QString>& nodes)
    : d(std::make_unique<D>(handler))
  {
    for (const QString& node : nodes)
      d->open(node);
    d->m_count = int(d->m_nodes.size());
    d->start();
  }

  // The thread uses D's members, so it has to end before d is destroyed.
  RawInputHandler::~RawInputHandler() { d->quit(); }

  int RawInputHandler::deviceCount() const { return d->m_count; }
}
