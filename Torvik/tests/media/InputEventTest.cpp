// Tests of the input events: the key table, kept key events, mouse values
// and their text, drops and the listener registry, pen records.
#include <Torvik/media/DropEvent.hpp>
#include <Torvik/media/DropListener.hpp>
#include <Torvik/media/KeyEvent.hpp>
#include <Torvik/media/MouseEvent.hpp>
#include <Torvik/media/PenEvent.hpp>
#include <Torvik/media/TouchEvent.hpp>

#include <Geomi/Vector2T.hpp>

#include <QtCore/QMimeData>
#include <QtGui/QGuiApplication>
#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QTabletEvent>
#include <QtGui/QWheelEvent>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

using Torvik::KeyEvent;
using Torvik::MouseEvent;

// Builds Qt events by hand and checks what the project's key, mouse, drop, pen and touch events
// take from them. Key and mouse events are also copied or moved and then read after their source
// is gone, to show that they hold their own values. Drop delivery runs through a listener registry
// reached by static calls, so listeners left over from one check would answer the next, and the
// drop tests therefore take out what they put in. The GUI application is made once and stays for
// the rest of the process, so later tests find it already there.
TEST(KeyEventTest, VirtualKeyTable)
{
  struct Row
  {
    int key;
    int code;
  };
  // Several keys cannot simply pass their Qt value on. Qt's comma is 0x2C, which here is the code
  // of Print, so comma maps to 0x6C instead; minus, period and slash clash with Insert, Delete and
  // Help in the same way. Function keys run on from 0x70: F12 is 0x70 + 11 = 0x7B and F24 is 0x70
  // + 23 = 0x87, while F25 falls off the end. Zero means that a key has no code.
  const Row rows[] = {
    {Qt::Key_Space, 0x20}, {Qt::Key_Asterisk, 0x6A}, {Qt::Key_Plus, 0x6B},      {Qt::Key_Comma, 0x6C},
    {Qt::Key_Minus, 0x6D}, {Qt::Key_Period, 0x6E},   {Qt::Key_Slash, 0x6F},     {Qt::Key_0, 0x30},
    {Qt::Key_9, 0x39},     {Qt::Key_A, 0x41},        {Qt::Key_Z, 0x5A},         {Qt::Key_Escape, 0x1B},
    {Qt::Key_Tab, 0x09},   {Qt::Key_Backtab, 0x09},  {Qt::Key_Backspace, 0x08}, {Qt::Key_Return, 0x0D},
    {Qt::Key_Enter, 0x0D}, {Qt::Key_Insert, 0x2D},   {Qt::Key_Delete, 0x2E},    {Qt::Key_Pause, 0x13},
    {Qt::Key_Print, 0x2C}, {Qt::Key_Clear, 0x0C},    {Qt::Key_Home, 0x24},      {Qt::Key_End, 0x23},
    {Qt::Key_Left, 0x25},  {Qt::Key_Up, 0x26},       {Qt::Key_Right, 0x27},     {Qt::Key_Down, 0x28},
    {Qt::Key_Shift, 0x10}, {Qt::Key_Control, 0x11},  {Qt::Key_NumLock, 0x90},   {Qt::Key_F1, 0x70},
    {Qt::Key_F12, 0x7B},   {Qt::Key_F24, 0x87},      {Qt::Key_Menu, 0x5D},      {Qt::Key_Help, 0x2F},
    {Qt::Key_Alt, 0},      {Qt::Key_Meta, 0},        {Qt::Key_CapsLock, 0},     {Qt::Key_ScrollLock, 0},
    {Qt::Key_PageUp, 0},   {Qt::Key_PageDown, 0},    {Qt::Key_F25, 0},          {Qt::Key_unknown, 0},
  };
  // The key is printed in hex on failure, the form in which Qt's key constants are written.
  for (const Row& row : rows)
    EXPECT_EQ(KeyEvent::convertToVirtualKeyCode(row.key), row.code) << std::hex << row.key;
}

TEST(KeyEventTest, KeptEvents)
{
  // A press made from a bare key gets no modifiers, no text and a count of 1. Qt's value for A is
  // 0x41, so the key and the converted code agree here.
  KeyEvent press = KeyEvent::createKeyPress(Qt::Key_A, KeyEvent::SOURCE_REMOTE, false);
  EXPECT_EQ(press.type(), QEvent::KeyPress);
  EXPECT_EQ(press.key(), 0x41);
  EXPECT_EQ(press.modifiers(), Qt::NoModifier);
  EXPECT_TRUE(press.text().isEmpty());
  EXPECT_EQ(press.virtualKeyCode(), 0x41);
  EXPECT_EQ(press.source(), KeyEvent::SOURCE_REMOTE);
  EXPECT_FALSE(press.isAutoRepeat());
  EXPECT_EQ(press.qKeyEvent().count(), 1);

  // A release takes no repeat argument and reports that it is not a repeat.
  KeyEvent release = KeyEvent::createKeyRelease(Qt::Key_F2, KeyEvent::SOURCE_KEYBOARD);
  EXPECT_EQ(release.type(), QEvent::KeyRelease);
  EXPECT_FALSE(release.isAutoRepeat());

  // A deep copy of the caller's event, with the native fields.
  KeyEvent* kept = nullptr;
  {
    // The numbers are the native scan code, key and modifiers, followed by the text, the repeat
    // flag and the count. They all differ from the defaults, so a copy that rebuilt the event from
    // key and modifiers alone would fail below. The inner scope destroys the event before anything
    // is read back.
    QKeyEvent event(QEvent::KeyPress, Qt::Key_B, Qt::ShiftModifier, 56, 66, 1, "B", true, 3);
    // Made on the heap so that it can be deleted below while the event moved out of it lives on.
    kept = new KeyEvent(event, KeyEvent::SOURCE_KEYBOARD);
  }
  EXPECT_EQ(kept->key(), Qt::Key_B);
  EXPECT_EQ(kept->modifiers(), Qt::ShiftModifier);
  EXPECT_EQ(kept->text(), "B");
  EXPECT_TRUE(kept->isAutoRepeat());
  EXPECT_EQ(kept->qKeyEvent().nativeScanCode(), 56u);
  EXPECT_EQ(kept->qKeyEvent().nativeVirtualKey(), 66u);
  EXPECT_EQ(kept->qKeyEvent().nativeModifiers(), 1u);
  EXPECT_EQ(kept->qKeyEvent().count(), 3);

  // The source is deleted straight after the move, so the new object must own the Qt event by
  // itself.
  KeyEvent moved(std::move(*kept));
  delete kept;
  EXPECT_EQ(moved.key(), Qt::Key_B);
  // The target already holds the A press from above, so move assignment has to replace an existing
  // event, not just fill an empty one.
  press = std::move(moved);
  EXPECT_EQ(press.key(), Qt::Key_B);
}

TEST(MouseEventTest, FromQtEventsAndText)
{
  // The local and global positions differ by 100 on both axes, which shows which one is used:
  // location is the local (10, 20.5). The widget location is not taken from the event and stays at
  // zero until it is set.
  QMouseEvent qt(QEvent::MouseButtonPress, QPointF(10, 20.5), QPointF(110, 120.5), Qt::LeftButton, Qt::LeftButton,
                 Qt::ShiftModifier);
  MouseEvent press(qt);
  EXPECT_EQ(press.type(), QEvent::MouseButtonPress);
  EXPECT_EQ(press.location().x, 10.0f);
  EXPECT_EQ(press.location().y, 20.5f);
  EXPECT_EQ(press.widgetLocation().x, 0.0f);
  EXPECT_FALSE(press.isSynthesized());
  // Modifiers are printed in hex without a prefix or leading zeros: Shift is 0x02000000 and
  // becomes 2000000.
  EXPECT_EQ(press.toString(),
            "MouseButtonPress location: [10, 20.5], button: 1, buttons: 1, modifiers: 2000000, delta: 0");

  // The fourth argument is the angle delta. Its x of 15 is there to be ignored: delta must be the
  // vertical -120.
  QWheelEvent wheel(QPointF(3, 4), QPointF(3, 4), QPoint(0, 0), QPoint(15, -120), Qt::RightButton, Qt::ControlModifier,
                    Qt::NoScrollPhase, false, Qt::MouseEventSynthesizedBySystem);
  MouseEvent fromWheel(wheel);
  EXPECT_EQ(fromWheel.type(), QEvent::Wheel);
  // A wheel event has no button that caused it, only buttons held during it, so the right button
  // shows up in buttons alone.
  EXPECT_EQ(fromWheel.button(), Qt::NoButton);
  EXPECT_EQ(fromWheel.buttons(), Qt::RightButton);
  EXPECT_EQ(fromWheel.delta(), -120);
  EXPECT_TRUE(fromWheel.isSynthesized());
  EXPECT_EQ(fromWheel.toString(), "Wheel location: [3, 4], button: 0, buttons: 2, modifiers: 4000000, delta: -120");

  // Type 6 is Qt's KeyPress, a real event type but not a mouse one, so the text falls back to the
  // number.
  MouseEvent other(static_cast<QEvent::Type>(6), Geomi::Vector2T<float>(1.25f, -2.0f), Qt::NoButton, Qt::NoButton,
                   Qt::NoModifier, true);
  EXPECT_TRUE(other.toString().startsWith("Unknown event [6] location: [1.25, -2]"));

  // A copy keeps its values when the original changes or goes.
  auto original = std::make_unique<MouseEvent>(press);
  MouseEvent copy(*original);
  original->setType(QEvent::MouseMove);
  original->setLocation(Geomi::Vector2T<float>(0.0f, 0.0f));
  original->setWidgetLocation(Geomi::Vector2T<float>(7.0f, 8.0f));
  EXPECT_EQ(original->widgetLocation().y, 8.0f);
  original.reset();
  EXPECT_EQ(copy.type(), QEvent::MouseButtonPress);
  EXPECT_EQ(copy.location().y, 20.5f);
  // Starts out as the wheel event, whose printed values all differ from the press. Equal text
  // after the assignment therefore means that each printed value was replaced.
  MouseEvent assigned = fromWheel;
  assigned = copy;
  EXPECT_EQ(assigned.toString(), press.toString());
}

namespace
{
  /// Drop events ask the GUI application about drags: one is made headless
  /// (offscreen platform) on first use. False when this run made a plain
  /// core application earlier, which cannot be replaced.
  bool ensureGuiApplication()
  {
    if (QCoreApplication::instance())
      return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr;
    // Qt picks its platform plugin while the application is constructed, so the variable must be
    // set before that.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // QGuiApplication keeps a reference to argc and uses argv for as long as it lives, so these
    // are static and outlast this call.
    static int argc = 1;
    static char name[] = "TorvikTests";
    static char* argv[] = {name, nullptr};
    // Not deleted: later calls find it through instance().
    new QGuiApplication(argc, argv);
    return true;
  }

  // Counts its calls and gives a fixed answer. The optional action runs inside dropEvent, which
  // lets a test change the registry or delete the listener in the middle of a delivery.
  class Listener : public Torvik::DropListener
  {
  public:
    explicit Listener(bool takes, std::function<void()> action = {}) : m_takes(takes), m_action(std::move(action)) {}
    bool dropEvent(const Torvik::DropEvent&) override
    {
      // Counted before the action runs, since the object may be gone afterwards.
      ++calls;
      // The action may destroy this listener: touch no member after it.
      const bool takes = m_takes;
      if (m_action)
      {
        // Runs a local copy because deleting the listener also destroys m_action, and a function
        // object must not be destroyed while it is executing.
        auto action = m_action;
        action();
      }
      return takes;
    }
    int calls = 0;

  private:
    bool m_takes;
    std::function<void()> m_action;
  };
}

TEST(DropEventTest, EventsAndListeners)
{
  if (!ensureGuiApplication())
    GTEST_SKIP() << "a core application of an earlier test is in the way";
  // Built from URLs alone, so there is no Qt event to hand out and the optional is empty.
  const Torvik::DropEvent fromUrls({QUrl("file:///tmp/a.png")}, Geomi::Vector2T<float>(1.0f, 2.0f));
  EXPECT_TRUE(fromUrls.hasUrls());
  EXPECT_FALSE(fromUrls.qDropEvent().has_value());
  EXPECT_EQ(fromUrls.location().y, 2.0f);

  // Declared before the Qt event because that holds only a pointer to the data.
  QMimeData text;
  text.setText("no urls");
  QDropEvent qtDrop(QPointF(5, 6), Qt::CopyAction, &text, Qt::NoButton, Qt::NoModifier);
  // The location passed in wins over the Qt position: (9, 9) is reported, while the kept Qt event
  // still says (5, 6).
  const Torvik::DropEvent fromQt(qtDrop, Geomi::Vector2T<float>(9.0f, 9.0f));
  EXPECT_FALSE(fromQt.hasUrls());
  ASSERT_TRUE(fromQt.qDropEvent().has_value());
  EXPECT_EQ(fromQt.qDropEvent()->pos(), QPoint(5, 6));
  EXPECT_EQ(fromQt.location().x, 9.0f);

  // With nobody registered, a drop counts as not taken.
  EXPECT_FALSE(Torvik::DropEvent::deliverDropToListeners(fromUrls));
  Listener refuses(false), takes(true);
  Torvik::DropEvent::addDropListener(&refuses);
  Torvik::DropEvent::addDropListener(&takes);
  // Adding the same listener again must not lead to a second call.
  Torvik::DropEvent::addDropListener(&takes);
  EXPECT_TRUE(Torvik::DropEvent::deliverDropToListeners(fromUrls));
  EXPECT_EQ(takes.calls, 1);
  // At most one call, not exactly one: the listener that takes the drop may be asked first, and
  // the test leaves that order open.
  EXPECT_LE(refuses.calls, 1);
  Torvik::DropEvent::removeDropListener(&takes);
  // Removing a listener that is no longer registered must be harmless.
  Torvik::DropEvent::removeDropListener(&takes);
  EXPECT_FALSE(Torvik::DropEvent::deliverDropToListeners(fromUrls));
  Torvik::DropEvent::removeDropListener(&refuses);

  {
    // Leaves scope while still registered. Its destruction has to take it out of the registry, or
    // the next delivery would call a dead object.
    Listener goes(true);
    Torvik::DropEvent::addDropListener(&goes);
  }
  EXPECT_FALSE(Torvik::DropEvent::deliverDropToListeners(fromUrls));
}

// A listener may change the registry, even destroy itself, from inside its
// dropEvent without waiting on the registry's lock.
TEST(DropEventTest, ListenersChangeTheRegistryDuringDelivery)
{
  const Torvik::DropEvent drop({QUrl("https://example.org/")}, Geomi::Vector2T<float>(0.0f, 0.0f));
  auto late = std::make_unique<Listener>(true);
  Listener* selfRemoving = nullptr;
  // Refuses the drop, so that the walk does not end at this listener and would go on to the new
  // one if it could see it. The variables are captured by reference because selfRemoving gets its
  // value only after the listener exists.
  auto owner = std::make_unique<Listener>(false, [&] {
    Torvik::DropEvent::addDropListener(late.get());
    Torvik::DropEvent::removeDropListener(selfRemoving);
  });
  selfRemoving = owner.get();
  Torvik::DropEvent::addDropListener(owner.get());
  // The late listener would answer true, so false shows that a delivery walks the listeners
  // registered when it began.
  EXPECT_FALSE(Torvik::DropEvent::deliverDropToListeners(drop));
  EXPECT_EQ(owner->calls, 1);
  EXPECT_EQ(late->calls, 0);
  // The change took effect after the walk.
  EXPECT_TRUE(Torvik::DropEvent::deliverDropToListeners(drop));
  EXPECT_EQ(owner->calls, 1);
  EXPECT_EQ(late->calls, 1);

  Listener* doomed = nullptr;
  // The lambda reads doomed when it runs, by which time it points to the finished object.
  doomed = new Listener(false, [&] { delete doomed; });
  // Destroying it also unregisters it; otherwise it would take the next drop and turn the expected
  // false into true.
  late.reset();
  Torvik::DropEvent::addDropListener(doomed);
  EXPECT_FALSE(Torvik::DropEvent::deliverDropToListeners(drop));
  // The deleted listener must have left the registry, or this call would reach freed memory.
  EXPECT_FALSE(Torvik::DropEvent::deliverDropToListeners(drop));
}

// The type codes and flag bits are those that stored and sent pen records use.
TEST(PenEventTest, CodesAndDefaults)
{
  EXPECT_EQ(Torvik::PenEvent::TYPE_NONE, 0);
  EXPECT_EQ(Torvik::PenEvent::TYPE_DOWN, 1);
  EXPECT_EQ(Torvik::PenEvent::TYPE_UP, 2);
  EXPECT_EQ(Torvik::PenEvent::TYPE_UPDATE, 3);
  const unsigned flags[] = {Torvik::PenEvent::FLAG_PRESSURE_VALID, Torvik::PenEvent::FLAG_RAW_LOCATION,
                            Torvik::PenEvent::FLAG_BARREL_BUTTON, Torvik::PenEvent::FLAG_INVERTED,
                            Torvik::PenEvent::FLAG_ERASER};
  // Compared as whole vectors, so that a failure prints all the bits together.
  EXPECT_EQ(std::vector<unsigned>(std::begin(flags), std::end(flags)),
            (std::vector<unsigned>{0x01, 0x10, 0x20, 0x40, 0x80}));
  const Torvik::PenEvent pen;
  EXPECT_EQ(pen.type, 0);
  EXPECT_EQ(pen.flags.value(), 0u);
  EXPECT_EQ(pen.device, 0u);

  // Touch codes start at zero with the beginning of a touch, unlike pen codes, where zero means no
  // type. A default touch record therefore reads as a begin.
  EXPECT_EQ(Torvik::TouchEvent::TOUCH_BEGIN, 0);
  EXPECT_EQ(Torvik::TouchEvent::TOUCH_UPDATE, 1);
  EXPECT_EQ(Torvik::TouchEvent::TOUCH_END, 2);
  const Torvik::TouchEvent touch;
  EXPECT_EQ(touch.id, 0);
  EXPECT_EQ(touch.type, Torvik::TouchEvent::TOUCH_BEGIN);
  EXPECT_EQ(touch.source, 0);
  EXPECT_EQ(touch.location.x, 0.0f);
  EXPECT_EQ(touch.location.y, 0.0f);
  EXPECT_EQ(touch.rawLocation.x, 0.0f);
  EXPECT_EQ(touch.rawLocation.y, 0.0f);
  EXPECT_EQ(touch.device, 0u);
  EXPECT_EQ(touch.time, 0.0);
}

TEST(PenEventTest, FromTabletEvents)
{
  // The two points are the local and the global position, 0.75 is the pressure and 42 the unique
  // id of the tool.
  auto tablet = [](QEvent::Type type) {
    return QTabletEvent(type, QPointF(1, 2), QPointF(300.5, 400.25), QTabletEvent::Stylus, QTabletEvent::Pen, 0.75, 0,
                        0, 0.0, 0.0, 0, Qt::NoModifier, 42, Qt::LeftButton, Qt::LeftButton);
  };
  const std::pair<QEvent::Type, int> rows[] = {{QEvent::TabletPress, Torvik::PenEvent::TYPE_DOWN},
                                               {QEvent::TabletRelease, Torvik::PenEvent::TYPE_UP},
                                               {QEvent::TabletMove, Torvik::PenEvent::TYPE_UPDATE}};
  for (auto [type, expected] : rows)
  {
    const Torvik::PenEvent pen(tablet(type));
    EXPECT_EQ(pen.type, expected);
    // The location is the global position. Both coordinates are exact in float, so plain equality
    // works.
    EXPECT_EQ(pen.location.x, 300.5f);
    EXPECT_EQ(pen.location.y, 400.25f);
    EXPECT_FLOAT_EQ(pen.pressure, 0.75f);
    EXPECT_EQ(pen.rawLocation.x, 0.0f);
    EXPECT_EQ(pen.rawLocation.y, 0.0f);
    // The pressure is copied but its valid flag is not set, so the flags stay zero. The tool id 42
    // does not reach serial or id either.
    EXPECT_EQ(pen.flags.value(), 0u);
    EXPECT_EQ(pen.source, 0);
    EXPECT_EQ(pen.id, 0);
    EXPECT_EQ(pen.rotation, 0.0f);
    EXPECT_EQ(pen.serial, 0u);
    EXPECT_EQ(pen.device, 0u);
    EXPECT_EQ(pen.time, 0.0);
  }
  // Entering proximity is none of the three handled types. The exception is caught by hand, so
  // that its text can be checked as well as its type.
  try
  {
    Torvik::PenEvent pen(tablet(QEvent::TabletEnterProximity));
    FAIL() << "no exception";
  }
  catch (const std::runtime_error& e)
  {
    EXPECT_STREQ(e.what(), "PenEvent::PenEvent: Unknown event type");
  }
}
