// Gestra/touch/RawInputHandler.hpp - the raw input path: a reader thread over the machine's touch and pen nodes.
#pragma once

#include <Gestra/touch/Screen.hpp>

#include <QtCore/QString>

#include <memory>
#include <vector>

namespace Gestra
{
  /// Reads the direct touch and pen event nodes on its thread "RawInput"
  /// (poll, and an eventfd that tells it to quit) and hands their contacts
  /// to the handler as touch and pen events with source 1, positions
  /// normalised to the axes' ranges and times in seconds since the handler
  /// was made. A node that goes away ends its contacts that are down. The
  /// handler's calls run on that thread.
  class RawInputHandler
  {
  public:
    /// Every direct touch or pen node that udev lists and that can be opened.
    explicit RawInputHandler(Screen::NativeTouchHandler& handler);
    /// The given event nodes only (those that are direct touch or pen nodes).
    RawInputHandler(Screen::NativeTouchHandler& handler, const std::vector<QString>& nodes);
    /// Tells the thread to quit and waits for it.
    ~RawInputHandler();
    RawInputHandler(const RawInputHandler&) = delete;
    RawInputHandler& operator=(const RawInputHandler&) = delete;

    /// The nodes being read.
    int deviceCount() const;

    class D;

  private:
    std::unique_ptr<D> d;
  };
}
