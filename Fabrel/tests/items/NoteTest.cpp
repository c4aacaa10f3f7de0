// NoteTest.cpp - the note's automatic text colour (HSLuv lightness against
// an oracle table from python3-hsluv), its copy rule and its version gate.
#include "ItemTestSupport.hpp"

#include <Fabrel/items/CanvasLink.hpp>
#include <Fabrel/items/Note.hpp>

#include <Attrix/AttributeT.hpp>
#include <Attrix/AttributeTuple.hpp>

#include <Wendrel/AttributeValueTypes.hpp>

#include <Torvik/platform/VersionString.hpp>

#include <QtCore/QProcess>
#include <QtCore/QStringList>

#include <gtest/gtest.h>

#include <cmath>

using Attrix::Attribute;

namespace
{
  // At alpha 1 the premultiplied channels equal the plain ones, so these constants can be compared
  // directly with a text colour.
  const Torvik::ColorPMA black(0.0f, 0.0f, 0.0f, 1.0f);
  const Torvik::ColorPMA white(1.0f, 1.0f, 1.0f, 1.0f);

  // Compares the stored floats exactly, without a tolerance. The expected colours must therefore
  // be built the same way as the tested ones, and a NaN channel never matches.
  bool same(const Torvik::ColorPMA& a, const Torvik::ColorPMA& b)
  {
    return a.red() == b.red() && a.green() == b.green() && a.blue() == b.blue() && a.alpha() == b.alpha();
  }
}

// The red background is a user value from the start, while the black text is only a default. Red
// has a lightness of 53.2, which would call for white text, so this also shows that the rule is
// not applied at construction.
TEST(Note, NewNoteDefaults)
{
  Fabrel::Note note;
  EXPECT_TRUE(same(note.backgroundColor().value(), Torvik::ColorPMA(1.0f, 0.0f, 0.0f, 1.0f)));
  EXPECT_TRUE(note.backgroundColor().isValueDefinedOnLayer(Attribute::DEFAULT));
  EXPECT_TRUE(note.backgroundColor().isValueDefinedOnLayer(Attribute::USER));
  EXPECT_TRUE(same(note.textColor().value(), black));
  EXPECT_FALSE(note.textColor().isValueDefinedOnLayer(Attribute::USER));
  EXPECT_TRUE(note.autoTextColor().value());
  EXPECT_EQ(note.uiTitle(), QStringLiteral("Note"));
  // The two newer attributes are not part of the node yet.
  EXPECT_EQ(note.attribute("text-color"), nullptr);
  EXPECT_EQ(note.attribute("auto-text-color"), nullptr);
}

TEST(Note, TextColourFollowsTheBackgroundLightness)
{
  // The lightness runs from 0 for black to 100 for white, and black text is expected only above
  // 60: 61.6 gives black, 53.2 gives white.
  struct Case
  {
    const char* background;
    double lightness;
    bool blackText;
  };
  // One note goes through all rows, so each row starts from the background and text colour of the
  // row before. Red is not placed first because a new note is already red.
  Fabrel::Note note;
  for (const Case& c : std::vector<Case>{{"#3aaa34", 61.6, true},
                                         {"#e6332a", 51.1, false},
                                         {"#ff0000", 53.2, false},
                                         {"#ffffff", 100.0, true},
                                         {"#000000", 0.0, false}})
  {
    SCOPED_TRACE(c.background);
    const Torvik::ColorPMA color{Torvik::Color(c.background)};
    // The bound is half a unit of the last decimal in the table.
    EXPECT_NEAR(Fabrel::Note::backgroundLightness(color), c.lightness, 0.05);
    // Each change of one note's background sets the text colour; a new
    // note's red background is no change.
    note.backgroundColor() = color;
    EXPECT_TRUE(same(note.textColor().value(), c.blackText ? black : white));
  }
}

TEST(Note, LightnessOfExactlySixtyGivesWhiteAndAlphaZeroIsNotDivided)
{
  // The two neighbouring float greys around lightness 60: the one at or
  // below 60 gives white, the next one above gives black.
  auto lightness = [](float c) { return Fabrel::Note::backgroundLightness(Torvik::ColorPMA{c, c, c, 1.0f}); };
  // Bisection over grey values. low stays on the side with lightness at most 60 and high on the
  // side above it, starting from black (0) and white (100).
  double low = 0.0;
  double high = 1.0;
  // A hundred halvings are more than a double can resolve, so the interval shrinks until low and
  // high lie at the switch point.
  for (int i = 0; i < 100; ++i)
  {
    // The search runs in double, but each probe is rounded to float, since that is what a colour
    // channel stores.
    const double mid = (low + high) / 2;
    (lightness(float(mid)) > 60.0 ? high : low) = mid;
  }
  float below = float(low);
  // Steps down one float at a time for as long as the value is still above the threshold, so that
  // below ends on the white side.
  while (lightness(below) > 60.0)
    below = std::nextafter(below, 0.0f);
  // The next representable float, so no other grey lies between the two.
  const float above = std::nextafter(below, 1.0f);
  // These three checks prove that the pair encloses 60 before the text colours are tested. The
  // limit of 59.9999 rules out a value that is on the right side but far from the threshold.
  ASSERT_LE(lightness(below), 60.0);
  ASSERT_GT(lightness(below), 59.9999);
  ASSERT_GT(lightness(above), 60.0);
  EXPECT_TRUE(same(Fabrel::Note::automaticTextColor(Torvik::ColorPMA{below, below, below, 1.0f}), white));
  EXPECT_TRUE(same(Fabrel::Note::automaticTextColor(Torvik::ColorPMA{above, above, above, 1.0f}), black));

  // Alpha 0: the stored channels are used as they are (no division by 0).
  const Torvik::ColorPMA transparent(0.0f, 0.0f, 0.0f, 0.0f);
  // Dividing 0 by an alpha of 0 would give NaN, which fails this comparison because NaN equals
  // nothing.
  EXPECT_EQ(Fabrel::Note::backgroundLightness(transparent), 0.0);
  Fabrel::Note note;
  // White is set first so that the text is black. The change to white text below can then only
  // come from the transparent background.
  note.backgroundColor() = Torvik::ColorPMA(Torvik::Color("#ffffff"));
  ASSERT_TRUE(same(note.textColor().value(), black));
  note.backgroundColor() = transparent;
  EXPECT_TRUE(same(note.textColor().value(), white));
  // Half alpha: the channels are divided back before the conversion.
  EXPECT_NEAR(Fabrel::Note::backgroundLightness(Torvik::ColorPMA(0.5f, 0.5f, 0.5f, 0.5f)), 100.0, 1e-6);
}

// A few thousand colours against the published conversion (python3-hsluv).
TEST(Note, LightnessMatchesTheReferenceConversion)
{
  // The fixed seed repeats the same colours on every run with the same Python generator. Every
  // tenth colour, 300 of the 3000, is rounded to steps of 1/255 like an 8-bit colour. "%.17g"
  // prints enough digits to restore each double exactly, and index 2 of the HSLuv result is the
  // lightness.
  const char* script = R"(
import random, hsluv
random.seed(20260716)
for i in range(3000):
    rgb = [random.random(), random.random(), random.random()]
    if i % 10 == 0:
        rgb = [round(c * 255) / 255 for c in rgb]
    print("%.17g %.17g %.17g %.17g" % (rgb[0], rgb[1], rgb[2], hsluv.rgb_to_hsluv(rgb)[2]))
)";
  QProcess python;
  python.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QString::fromUtf8(script)});
  // The limit is in milliseconds. The call also returns false when the program could not be
  // started, not only when time runs out.
  ASSERT_TRUE(python.waitForFinished(60000)) << "python3-hsluv is needed (scripts/setup.sh installs it)";
  // Python exits with a non-zero code when the import of hsluv fails; its error text is added to
  // the failure message.
  ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
  const QList<QByteArray> lines = python.readAllStandardOutput().split('\n');
  int compared = 0;
  for (const QByteArray& line : lines)
  {
    const QList<QByteArray> f = line.split(' ');
    // The output ends with a newline, so the last piece of the split is empty and has one field
    // instead of four.
    if (f.size() != 4)
      continue;
    const double r = f[0].toDouble();
    const double g = f[1].toDouble();
    const double b = f[2].toDouble();
    const double expected = f[3].toDouble();
    // The note converts the float channels as doubles.
    const Torvik::ColorPMA color(float(r), float(g), float(b), 1.0f);
    // The float rounding of the channels moves the lightness by far less
    // than this bound.
    EXPECT_NEAR(Fabrel::Note::backgroundLightness(color), expected, 1e-4) << line.toStdString();
    // Counts the lines that were really compared. Without the check after the loop, empty or
    // malformed output would pass the test unnoticed.
    ++compared;
  }
  EXPECT_EQ(compared, 3000);
}

// While the switch is off, neither a white nor a black background may write the text colour. The
// user layer is checked as well as the colour, because the black default looks the same as black
// set by the rule.
TEST(Note, AutoTextColourSwitch)
{
  Fabrel::Note note;
  note.autoTextColor() = false;
  note.backgroundColor() = Torvik::ColorPMA(Torvik::Color("#ffffff"));
  EXPECT_TRUE(same(note.textColor().value(), black)); // the default, untouched
  EXPECT_FALSE(note.textColor().isValueDefinedOnLayer(Attribute::USER));
  note.backgroundColor() = Torvik::ColorPMA(Torvik::Color("#000000"));
  EXPECT_FALSE(note.textColor().isValueDefinedOnLayer(Attribute::USER));
  note.autoTextColor() = true; // switching on applies the rule at once
  // The last background was black, with lightness 0, so the rule gives white without a further
  // change of the background.
  EXPECT_TRUE(same(note.textColor().value(), white));
  EXPECT_TRUE(note.textColor().isValueDefinedOnLayer(Attribute::USER));
}

// Values defined on the source's user layer replace those of the target, and all others leave the
// target as it is.
TEST(Note, CopyValuesCopiesUserValuesOnly)
{
  Fabrel::Note source;
  source.text() = QStringLiteral("Remember");
  // A new note has its red background on the user layer. If it were not cleared, red would be
  // copied over the target's green.
  source.backgroundColor().clearValue(Attribute::USER);
  Fabrel::Note target;
  target.backgroundColor() = Torvik::ColorPMA(Torvik::Color("#3aaa34"));
  EXPECT_TRUE(target.copyValues(source));
  EXPECT_EQ(target.text().value(), QStringLiteral("Remember"));
  EXPECT_TRUE(same(target.backgroundColor().value(), Torvik::ColorPMA(Torvik::Color("#3aaa34"))));
  // Still the automatic colour of the target's own green background, whose lightness of 61.6 is
  // above 60.
  EXPECT_TRUE(same(target.textColor().value(), black));
  Fabrel::CanvasLink link;
  // A source of another class is refused with false.
  EXPECT_FALSE(target.copyValues(link));

  // A copied text colour replaces what the copied background set.
  Fabrel::Note styled;
  // Switched off first, so that the white background does not set a text colour of its own.
  styled.autoTextColor() = false;
  styled.backgroundColor() = Torvik::ColorPMA(Torvik::Color("#ffffff"));
  styled.textColor() = Torvik::ColorPMA(Torvik::Color("#3aaa34"));
  Fabrel::Note copy;
  EXPECT_TRUE(copy.copyValues(styled));
  EXPECT_TRUE(same(copy.textColor().value(), Torvik::ColorPMA(Torvik::Color("#3aaa34"))));
  EXPECT_FALSE(copy.autoTextColor().value());
}

// Versions compare number by number, not as text: 3.10.0 is newer than 3.2.0, although "3.10"
// sorts before "3.2". 3.2.0 itself is included, and 2.99 stays out because the first number
// decides.
TEST(Note, TextColourAttributesJoinForServersFromThreeTwo)
{
  struct Case
  {
    const char* version;
    bool attached;
  };
  for (const Case& c : std::vector<Case>{
         {"3.1.1", false}, {"3.2.0", true}, {"3.10.0", true}, {"26.09.5", true}, {"26.4.0", true}, {"2.99", false}})
  {
    SCOPED_TRACE(c.version);
    // A new note for each version, because attaching changes the node's attribute list.
    Fabrel::Note note;
    note.attachForServerVersion(Torvik::VersionString(QString::fromLatin1(c.version)));
    const std::vector<ItemTest::AttributeRow> rows = ItemTest::rows(note);
    // size() is unsigned, so with fewer than two rows the index size() - 2 would wrap around to a
    // huge number.
    ASSERT_GE(rows.size(), 2u);
    if (c.attached)
    {
      // The two attributes are expected at the very end and in this order; without them "title" is
      // the last one.
      EXPECT_EQ(rows[rows.size() - 2].name, QByteArray("text-color"));
      EXPECT_EQ(rows[rows.size() - 1].name, QByteArray("auto-text-color"));
    }
    else
    {
      EXPECT_EQ(note.attribute("text-color"), nullptr);
      EXPECT_EQ(note.attribute("auto-text-color"), nullptr);
      EXPECT_EQ(rows.back().name, QByteArray("title"));
    }
  }
}
