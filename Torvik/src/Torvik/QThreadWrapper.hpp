// Torvik/QThreadWrapper.hpp - the Qt thread under every named thread.
#pragma once

#include <QThread>

class QThreadPrivate;

namespace Torvik
{
  /// A QThread that, on the new thread, first gives the operating-system thread
  /// the object's name (`Thread::setCurrentThreadName`) and then runs
  /// `runImpl`. Subclasses override `runImpl` with their work.
  class QThreadWrapper : public QThread
  {
  public:
    explicit QThreadWrapper(QObject* parent = nullptr);
    ~QThreadWrapper() override;

  protected:
    /// For Qt-style private subclasses.
    QThreadWrapper(QThreadPrivate& dd, QObject* parent);

    void run() override;
    /// The thread body; by default Qt's own (the thread's event loop).
    virtual void runImpl();
  };
}
