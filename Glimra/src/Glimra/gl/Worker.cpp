// Glimra/gl/Worker.cpp - the GL worker thread of a render driver.
#include <Glimra/gl/Worker.hpp>

#include <Async/ManualExecutor.hpp>
#include <Torvik/log/Trace.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QThread>
#include <QtGui/QOffscreenSurface>
#include <QtGui/QOpenGLContext>
#include <QtGui/QOpenGLFunctions>

namespace Glimra
{
  Worker::Worker(unsigned threadIndex, QScreen* screen, const QSurfaceFormat& format, Async::ManualExecutor& executor)
    : Torvik::Thread(QString("GL worker #%1").arg(threadIndex)),
      m_surface(std::make_unique<QOffscreenSurface>(screen)),
      m_context(std::make_unique<QOpenGLContext>()),
      m_executor(&executor)
  {
    m_surface->setFormat(format);
    m_surface->create();
    m_context->setScreen(screen);
    m_context->setFormat(format);
    m_context->moveToThread(qthread());
  }

  Worker::~Worker()
  {
    if (isRunning())
    {
      m_running = false;
      // An empty function would be dropped by the queue; this one only wakes
      // the loop so that it sees the cleared flag.
      m_executor->add([] {});
      waitEnd(0);
    }
    m_context.reset();
    m_surface.reset();
  }

  void Worker::childLoop()
  {
    if (!m_context->makeCurrent(m_surface.get()))
    {
      Torvik::Trace::info("%s: Failed to make OpenGL context current", Torvik::Thread::currentThreadName().constData());
      return;
    }
    while (m_running)
    {
      m_executor->wait();
      m_executor->run();
      m_context->functions()->glFlush();
    }
    m_context->doneCurrent();
  }
}
