// Torvik/net/EpollEventDispatcher.hpp - a Qt event dispatcher over Linux epoll.
//
// Qt's own dispatchers on Linux hand every socket of the thread to poll() on
// each wake-up, so one event on a thread with a thousand connections costs a
// thousand socket checks in the kernel. This dispatcher keeps the sockets in
// an epoll set: a wake-up costs what is ready, not what is open. Timers are
// kept in due order with millisecond precision; posted events from other
// threads wake it through an eventfd. A Torvik::DirectSocketNotifier is
// called straight from the pass, without the event and the signal a
// QSocketNotifier goes through. The signals awake() and aboutToBlock() are
// sent only once something was connected to them, and code that must run
// before each wait can be called directly instead (addAboutToBlockHandler):
// an idle thread with a thousand connections passes the loop once per small
// read, and each signal costs that pass a look at the connection lists.
//
// A DirectSocketNotifier marked setReadFirst() is read ahead of the others:
// such sockets sit in a second, small epoll set as well, which each pass
// asks before its ready list and again after every few sockets of it. A
// socket that brings work for many others (a writer among thousands of
// readers whose acknowledgements fill the ready list) then waits for a few
// handlers, not for the whole list. Each look takes at most a few of them,
// so the rest of the list still moves on however many are marked.
//
// For a short while a thread may gather its other reads (gatherReadsFor):
// its waits then end for posted events, the read-first set and timers only,
// and the sockets that became ready meanwhile are read together when the
// while is over. A thread that has just sent one change to hundreds of
// readers would otherwise wake for each of their acknowledgements as it
// trickles in, and each such wake-up costs the reader's send an interrupt
// to this core, while those readers are still reading the change.
//
// Install it for the main thread before the application object exists:
//     QCoreApplication::setEventDispatcher(new Torvik::EpollEventDispatcher);
// or for a QThread before it starts (QThread::setEventDispatcher).
#pragma once

#include <QtCore/QAbstractEventDispatcher>

#include <memory>

namespace Torvik
{
  class EpollEventDispatcher : public QAbstractEventDispatcher
  {
    Q_OBJECT

  public:
    explicit EpollEventDispatcher(QObject* parent = nullptr);
    ~EpollEventDispatcher() override;

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;
    bool hasPendingEvents() override;

    void registerSocketNotifier(QSocketNotifier* notifier) override;
    void unregisterSocketNotifier(QSocketNotifier* notifier) override;

    void registerTimer(int timerId, int interval, Qt::TimerType timerType, QObject* object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject* object) override;
    QList<TimerInfo> registeredTimers(QObject* object) const override;
    int remainingTime(int timerId) override;

    void wakeUp() override;
    void interrupt() override;
    void flush() override;

    /// Calls `function(context)` each time the loop is about to wait, where
    /// aboutToBlock() is sent, in the order added. This dispatcher's thread
    /// only; the handler must not add or remove handlers.
    void addAboutToBlockHandler(void (*function)(void*), void* context);
    /// Removes what addAboutToBlockHandler added with the same two values.
    void removeAboutToBlockHandler(void (*function)(void*), void* context);
    /// Does now what the loop does before it waits: the handlers, then
    /// aboutToBlock(). This dispatcher's thread only.
    void announceWait();
    /// For the next `microseconds` (at most MAX_GATHER_US), a wait of the
    /// loop is ended by posted events, the read-first set and timers only;
    /// sockets ready before the wait are still read at once, those that
    /// become ready during it when it ends. A later call moves the end
    /// only further on. This dispatcher's thread only.
    void gatherReadsFor(int microseconds);
    static constexpr int MAX_GATHER_US = 20000;

  protected:
    void connectNotify(const QMetaMethod& signal) override;

  private:
    class D;
    std::unique_ptr<D> d;
  };
}
