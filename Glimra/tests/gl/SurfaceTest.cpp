// SurfaceTest.cpp - the render surfaces on the private X server: the window
// and the off-screen surface create, make current, draw and present, hand
// their context to a render thread and back; the window's events reach the
// hook; the contract violations of the off-screen surface end the process.
#include "gl/GLTestSupport.hpp"

#include <Glimra/gl/NativeContext.hpp>
#include <Glimra/gl/OffscreenSurface.hpp>
#include <Glimra/gl/Window.hpp>
#include <Glimra/gl/WindowEventHook.hpp>

#include <TestSupport/LogCapture.hpp>
#include <Torvik/media/PenEvent.hpp>

#include <QtCore/QThread>
#include <QtGui/QGuiApplication>
#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QScreen>
#include <QtGui/QTabletEvent>
#include <QtGui/QTouchDevice>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <thread>

namespace
{
  using Glimra::OffscreenSurface;
  using Glimra::RenderSurface;
  using Glimra::Window;

  // What reached the hook, in order, as short texts.
  class RecordingHook : public Glimra::WindowEventHook
  {
  public:
    QStringList events;
    std::vector<Glimra::WindowTouchPoint> touches;
    std::vector<Torvik::PenEvent> pens;

    void keyPressEvent(QKeyEvent* e) override { events << QString("keyPress %1 %2").arg(e->key()).arg(e->text()); }
    void keyReleaseEvent(QKeyEvent* e) override { events << QString("keyRelease %1").arg(e->key()); }
    void mousePressEvent(QMouseEvent* e) override { events << mouse("mousePress", e); }
    void mouseReleaseEvent(QMouseEvent* e) override { events << mouse("mouseRelease", e); }
    void mouseDoubleClickEvent(QMouseEvent* e) override { events << mouse("mouseDoubleClick", e); }
    void touchEvent(const Glimra::WindowTouchPoint& point) override { touches.push_back(point); }
    void tabletEvent(const Torvik::PenEvent& pen) override { pens.push_back(pen); }

  private:
    static QString mouse(const char* name, QMouseEvent* e)
    {
      return QString("%1 %2,%3 %4").arg(name).arg(e->pos().x()).arg(e->pos().y()).arg(int(e->button()));
    }
  };

  // A shown window of 64 x 48 with its context made, exposed on the server.
  struct ShownWindow
  {
    Window window{QGuiApplication::primaryScreen()};

    ShownWindow()
    {
      window.setFormat(GlimraGLTest::coreFormat());
      window.resize(64, 48);
      window.show();
    }
    bool ready()
    {
      return GlimraGLTest::processUntil([&] { return window.isExposed(); }) && window.createOpenGLContext();
    }
  };

  // Clears the surface's default frame buffer and reads its first pixel back
  // (the X server's pixel buffer behind an off-screen surface may hold no
  // more than that one pixel).
  std::array<uint8_t, 4> clearAndRead(RenderSurface& surface, float red, float green)
  {
    QOpenGLFunctions_4_1_Core* gl = surface.context()->versionFunctions<QOpenGLFunctions_4_1_Core>();
    gl->initializeOpenGLFunctions();
    gl->glBindFramebuffer(GL_FRAMEBUFFER, surface.context()->defaultFramebufferObject());
    gl->glViewport(0, 0, 4, 4);
    gl->glClearColor(red, green, 0.0f, 1.0f);
    gl->glClear(GL_COLOR_BUFFER_BIT);
    return GlimraGLTest::readPixel(*gl, 0, 0);
  }

  const std::array<uint8_t, 4> surfaceRed = {255, 0, 0, 255};
  const std::array<uint8_t, 4> surfaceGreen = {0, 255, 0, 255};
}

// The off-screen surface: a context that makes current and draws; its
// answers are the ones it was made with.
TEST(OffscreenSurface, CreatesDrawsAndReports)
{
  QSurfaceFormat format = GlimraGLTest::coreFormat();
  format.setAlphaBufferSize(8);
  OffscreenSurface surface(Geomi::SizeT<int>(32, 16), format);
  ASSERT_TRUE(surface.createOpenGLContext());
  ASSERT_TRUE(surface.makeCurrent());
  EXPECT_EQ(QOpenGLContext::currentContext(), surface.context());
  EXPECT_EQ(clearAndRead(surface, 1, 0), surfaceRed);
  surface.present();
  EXPECT_TRUE(surface.isRenderable());
  EXPECT_EQ(surface.surfaceSize(), Geomi::SizeT<int>(32, 16));
  EXPECT_EQ(surface.surfaceDevicePixelRatio(), 1.0f);
  EXPECT_EQ(surface.surfaceFormat(), format);
  surface.doneCurrent();
  EXPECT_EQ(QOpenGLContext::currentContext(), nullptr);
}

// The window: exposed, its context makes current for it, draws and
// presents; a meta-object cast finds its surface part.
TEST(Window, CreatesDrawsAndPresents)
{
  ShownWindow shown;
  ASSERT_TRUE(shown.ready());
  Window& window = shown.window;
  ASSERT_TRUE(window.makeCurrent());
  EXPECT_EQ(clearAndRead(window, 0, 1), surfaceGreen);
  window.present();
  EXPECT_TRUE(window.isRenderable());
  EXPECT_EQ(window.surfaceSize(), Geomi::SizeT<int>(64, 48));
  EXPECT_EQ(window.surfaceDevicePixelRatio(), 1.0f);
  EXPECT_GE(std::make_pair(window.surfaceFormat().majorVersion(), window.surfaceFormat().minorVersion()),
            std::make_pair(4, 1));
  EXPECT_EQ(qobject_cast<RenderSurface*>(window.asQObject()), static_cast<RenderSurface*>(&window));
  window.doneCurrent();
  window.hide();
  EXPECT_TRUE(GlimraGLTest::processUntil([&] { return !window.isRenderable(); }));
}

// Each surface's context goes to a render thread, draws and presents there,
// and comes back to the GUI thread, where it draws again.
TEST(RenderSurface, ContextMovesToARenderThreadAndBack)
{
  ShownWindow shown;
  ASSERT_TRUE(shown.ready());
  OffscreenSurface offscreen(Geomi::SizeT<int>(8, 8), GlimraGLTest::coreFormat());
  ASSERT_TRUE(offscreen.createOpenGLContext());
  QThread* gui = QThread::currentThread();
  for (RenderSurface* surface : {static_cast<RenderSurface*>(&shown.window), static_cast<RenderSurface*>(&offscreen)})
  {
    ASSERT_TRUE(surface->makeCurrent());
    std::array<uint8_t, 4> drawn = {};
    bool current = false;
    QThread* render = QThread::create([&] {
      current = surface->makeCurrent();
      if (current)
      {
        drawn = clearAndRead(*surface, 1, 0);
        surface->present();
      }
      surface->setOpenGLThreadAffinity(gui);
    });
    surface->setOpenGLThreadAffinity(render);
    EXPECT_EQ(QOpenGLContext::currentContext(), nullptr);
    EXPECT_EQ(surface->context()->thread(), render);
    render->start();
    ASSERT_TRUE(render->wait(20000));
    delete render;
    EXPECT_TRUE(current);
    EXPECT_EQ(drawn, surfaceRed);
    EXPECT_EQ(surface->context()->thread(), gui);
    ASSERT_TRUE(surface->makeCurrent());
    EXPECT_EQ(clearAndRead(*surface, 0, 1), surfaceGreen);
    surface->doneCurrent();
  }
}

// Mouse, key, touch and tablet input reach the hook with their fields.
TEST(Window, InputReachesTheHook)
{
  ShownWindow shown;
  ASSERT_TRUE(shown.ready());
  Window& window = shown.window;
  RecordingHook hook;
  window.setEventHook(&hook);
  QTest::mousePress(&window, Qt::LeftButton, Qt::NoModifier, QPoint(10, 20));
  QTest::mouseRelease(&window, Qt::LeftButton, Qt::NoModifier, QPoint(11, 21));
  QTest::keyClick(&window, Qt::Key_A);
  EXPECT_EQ(hook.events,
            QStringList({QString("mousePress 10,20 %1").arg(int(Qt::LeftButton)),
                         QString("mouseRelease 11,21 %1").arg(int(Qt::LeftButton)),
                         QString("keyPress %1 a").arg(int(Qt::Key_A)), QString("keyRelease %1").arg(int(Qt::Key_A))}));

  QTouchDevice* device = QTest::createTouchDevice();
  QTest::touchEvent(&window, device).press(3, QPoint(5, 6), &window);
  QTest::touchEvent(&window, device).move(3, QPoint(7, 8), &window);
  QTest::touchEvent(&window, device).release(3, QPoint(7, 8), &window);
  ASSERT_EQ(hook.touches.size(), 3u);
  const QPoint origin = window.mapToGlobal(QPoint(0, 0));
  struct TouchRow
  {
    int state;
    QPoint local;
  };
  const TouchRow rows[] = {{0, {5, 6}}, {1, {7, 8}}, {2, {7, 8}}};
  for (size_t i = 0; i < 3; ++i)
  {
    const Glimra::WindowTouchPoint& touch = hook.touches[i];
    // Qt numbers the points of a device itself; one contact keeps its id.
    EXPECT_EQ(touch.id, hook.touches[0].id) << i;
    EXPECT_EQ(touch.state, rows[i].state) << i;
    EXPECT_EQ(touch.reserved, 0);
    EXPECT_EQ(touch.x, float(origin.x() + rows[i].local.x())) << i;
    EXPECT_EQ(touch.y, float(origin.y() + rows[i].local.y())) << i;
    EXPECT_EQ(touch.rawX, -1.0f);
    EXPECT_EQ(touch.rawY, -1.0f);
    EXPECT_EQ(touch.device, 0u);
    EXPECT_EQ(touch.time, 0.0);
  }

  struct PenRow
  {
    QEvent::Type type;
    int32_t expected;
    qreal pressure;
  };
  for (const PenRow& row :
       {PenRow{QEvent::TabletPress, Torvik::PenEvent::TYPE_DOWN, 0.5},
        PenRow{QEvent::TabletMove, Torvik::PenEvent::TYPE_UPDATE, 0.75},
        PenRow{QEvent::TabletRelease, Torvik::PenEvent::TYPE_UP, 0.0}, PenRow{QEvent::TabletEnterProximity, 0, 0.0}})
  {
    QTabletEvent event(row.type, QPointF(7, 8), QPointF(107.5, 108.25), QTabletEvent::Stylus, QTabletEvent::Pen,
                       row.pressure, 0, 0, 0, 0, 0, Qt::NoModifier, 1, Qt::LeftButton, Qt::LeftButton);
    QCoreApplication::sendEvent(&window, &event);
  }
  ASSERT_EQ(hook.pens.size(), 3u);
  const int32_t types[] = {Torvik::PenEvent::TYPE_DOWN, Torvik::PenEvent::TYPE_UPDATE, Torvik::PenEvent::TYPE_UP};
  const float pressures[] = {0.5f, 0.75f, 0.0f};
  for (size_t i = 0; i < 3; ++i)
  {
    EXPECT_EQ(hook.pens[i].type, types[i]);
    EXPECT_EQ(hook.pens[i].pressure, pressures[i]);
    EXPECT_EQ(hook.pens[i].location, Geomi::Vector2T<float>(107.5f, 108.25f));
  }
  window.setEventHook(nullptr);
  QTest::mousePress(&window, Qt::LeftButton, Qt::NoModifier, QPoint(1, 1));
  EXPECT_EQ(hook.events.size(), 4);
}

// Native events all go to the hook, whose answer is the window's; without a
// hook nothing handles them. The hook sees every event first and may take
// it.
TEST(Window, NativeEventsAndEventsGoToTheHook)
{
  struct NativeWindow : Window
  {
    using Window::nativeEvent;
    using Window::Window;
  };
  struct NativeHook : Glimra::WindowEventHook
  {
    QByteArrayList types;
    bool answer = false;
    int events = 0;
    bool nativeEvent(const QByteArray& type, void*, long* result) override
    {
      types << type;
      *result = 7;
      return answer;
    }
    bool event(QEvent* e) override
    {
      ++events;
      return e->type() == QEvent::User;
    }
  };
  NativeWindow window(QGuiApplication::primaryScreen());
  long result = 0;
  EXPECT_FALSE(window.nativeEvent("xcb_generic_event_t", nullptr, &result));
  NativeHook hook;
  window.setEventHook(&hook);
  for (bool answer : {false, true})
  {
    hook.answer = answer;
    result = 0;
    EXPECT_EQ(window.nativeEvent("xcb_generic_event_t", nullptr, &result), answer);
    EXPECT_EQ(result, 7);
  }
  EXPECT_EQ(hook.types, QByteArrayList({"xcb_generic_event_t", "xcb_generic_event_t"}));
  QEvent user(QEvent::User);
  EXPECT_TRUE(QCoreApplication::sendEvent(&window, &user));
  EXPECT_EQ(hook.events, 1);
  window.setEventHook(nullptr);
}

// A close event emits closed(); a new hook detaches the old one.
TEST(Window, ClosedSignalAndHookReplacement)
{
  Window window(QGuiApplication::primaryScreen());
  QSignalSpy closed(&window, &Window::closed);
  RecordingHook a, b;
  window.setEventHook(&a);
  EXPECT_EQ(a.window(), &window);
  window.setEventHook(&b);
  EXPECT_EQ(a.window(), nullptr);
  EXPECT_EQ(b.window(), &window);
  EXPECT_EQ(window.eventHook(), &b);
  QCloseEvent close;
  QCoreApplication::sendEvent(&window, &close);
  EXPECT_EQ(closed.count(), 1);
  window.setEventHook(nullptr);
  EXPECT_EQ(b.window(), nullptr);
}

// State changes are the application's own until frame 1, and for the
// requested frames after a request; a smaller later request shortens nothing.
TEST(Window, IgnoreWindowStateChanges)
{
  Window window(QGuiApplication::primaryScreen());
  struct Step
  {
    quint64 frame;
    quint64 request;
    bool ignored;
  };
  const Step steps[] = {{0, 0, true}, {1, 0, false},  {5, 10, true}, {14, 0, true},
                        {6, 2, true}, {15, 0, false}, {20, 1, true}, {21, 0, false}};
  for (const Step& step : steps)
  {
    window.setFrame(step.frame);
    if (step.request)
      window.setIgnoreWindowStateChanges(step.request);
    EXPECT_EQ(window.ignoreWindowStateChanges(), step.ignored) << step.frame;
  }
  EXPECT_EQ(window.frame(), 21u);
}

// A native context that cannot be adopted: one error line, then an ordinary
// context; the native context is forgotten.
TEST(Window, AdoptionFallsBackToAnOrdinaryContext)
{
  ShownWindow shown;
  ASSERT_TRUE(GlimraGLTest::processUntil([&] { return shown.window.isExposed(); }));
  int nativeStandIn = 0;
  shown.window.setNativeOpenGLContext(&nativeStandIn);
  EXPECT_TRUE(shown.window.hasNativeOpenGLContext());
  Glimra::setAdoptionFailsForTesting(true);
  TestSupport::LogCapture log;
  const bool created = shown.window.createOpenGLContext();
  Glimra::setAdoptionFailsForTesting(false);
  EXPECT_TRUE(created);
  EXPECT_FALSE(shown.window.hasNativeOpenGLContext());
  EXPECT_EQ(log.texts(Torvik::Trace::ERROR),
            QStringList({QString::asprintf("Window::createOpenGLContext # failed to adopt native OpenGL context %p, "
                                           "falling back to default context creation (GPU affinity is lost)",
                                           static_cast<void*>(&nativeStandIn))}));
  ASSERT_TRUE(shown.window.makeCurrent());
  EXPECT_EQ(clearAndRead(shown.window, 1, 0), surfaceRed);
  shown.window.doneCurrent();
}

// Making a context current that was never created fails with the error
// line.
TEST(Window, MakeCurrentFailureIsLogged)
{
  ShownWindow shown;
  ASSERT_TRUE(GlimraGLTest::processUntil([&] { return shown.window.isExposed(); }));
  TestSupport::LogCapture log;
  EXPECT_FALSE(shown.window.makeCurrent());
  EXPECT_EQ(log.texts(Torvik::Trace::ERROR),
            QStringList({"Window::makeCurrent # failed to make OpenGL context current (context is valid: 0)"}));
}

// The window's lock is recursive for its holder and refused to others.
TEST(Window, LockAndTryLock)
{
  Window window(QGuiApplication::primaryScreen());
  Window::QWindowLock held = window.lock();
  EXPECT_EQ(&held.window(), &window);
  EXPECT_TRUE(window.tryLock().has_value());
  bool otherGot = true;
  std::thread([&] { otherGot = window.tryLock().has_value(); }).join();
  EXPECT_FALSE(otherGot);
}

// Destroying an off-screen surface off the GUI thread, or while a render
// thread still owns its context, ends the process with the contract's text.
TEST(OffscreenSurfaceDeathTest, WrongThreadDestructionIsFatal)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
    {
      auto* surface = new OffscreenSurface(Geomi::SizeT<int>(4, 4), GlimraGLTest::coreFormat());
      std::thread([surface] { delete surface; }).join();
    },
    "OffscreenSurface::~OffscreenSurface # must be destroyed on the thread that created it \\(the GUI thread\\); "
    "called from a different thread instead");
  EXPECT_DEATH(
    {
      auto* surface = new OffscreenSurface(Geomi::SizeT<int>(4, 4), GlimraGLTest::coreFormat());
      surface->createOpenGLContext();
      auto* render = new QThread;
      render->start();
      surface->setOpenGLThreadAffinity(render);
      delete surface;
    },
    "OffscreenSurface::~OffscreenSurface # context is still owned by another thread; that thread must call "
    "setOpenGLThreadAffinity to hand the context back to this \\(the GUI\\) thread before the surface is destroyed");
}
