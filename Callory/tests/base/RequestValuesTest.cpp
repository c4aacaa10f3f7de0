// RequestValuesTest.cpp - the typed readers of a request's parameter map,
// with maps built as the entry points build them from a JSON body (numbers
// doubles, null of no kind) and from a query string (every value a text).
#include <Callory/base/ConflictPolicy.hpp>
#include <Callory/base/RequestValues.hpp>

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QVariant>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace
{
  /// The map of a JSON body, converted as the entry points convert it.
  QMap<QString, QVariant> requestValuesBody(const char* json)
  {
    // A body that fails to parse adds a failure naming the body, but does not stop the test. The
    // document is then null and the map empty, so each key would read as missing. Without the
    // check, a typo in a table row could pass for a genuine fallback to the default.
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(json), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << json;
    return document.object().toVariantMap();
  }

  // One body with the result expected from each of the two readers. The pair true and nullopt
  // marks a fallback, while true and true marks a value really read.
  struct BoolCase
  {
    const char* body;
    bool expected;
    // Needed because boolValue alone cannot tell the cases apart: {"flag": true} and {"flag":
    // "false"} both give true there, the first read and the second defaulted. Only the optional
    // shows which happened.
    std::optional<bool> expectedOptional;
  };

  class RequestValuesBoolTest : public testing::TestWithParam<BoolCase>
  {};

  // Runs both readers on the same map, so a row fails if they disagree about what counts as a
  // boolean. For {"flag": 0}, boolValue must give the default true and optionalBool must give
  // nothing.
  TEST_P(RequestValuesBoolTest, OnlyABooleanCounts)
  {
    const auto params = requestValuesBody(GetParam().body);
    // The default is true, so every case that falls back shows as true.
    EXPECT_EQ(Callory::boolValue(params, "flag", true), GetParam().expected);
    EXPECT_EQ(Callory::optionalBool(params, "flag"), GetParam().expectedOptional);
  }

  // The rows with "false", 0 and null are those where QVariant's own toBool would answer false.
  // Expecting true for them pins that the kind of the value is checked and nothing is converted. A
  // key that is absent behaves like a value of the wrong kind.
  INSTANTIATE_TEST_SUITE_P(Cases, RequestValuesBoolTest,
                           testing::Values(BoolCase{R"({"flag": false})", false, false},
                                           BoolCase{R"({"flag": true})", true, true},
                                           BoolCase{R"({"flag": "false"})", true, std::nullopt},
                                           BoolCase{R"({"flag": 0})", true, std::nullopt},
                                           BoolCase{R"({"flag": null})", true, std::nullopt},
                                           BoolCase{R"({"flag": [false]})", true, std::nullopt},
                                           BoolCase{R"({"other": false})", true, std::nullopt}));

  TEST(RequestValuesTest, QueryTextsAreNotBooleansNumbersOrMaps)
  {
    // Every value of a query string is a text.
    const QMap<QString, QVariant> query{
      {"flag", QStringLiteral("true")}, {"scale", QStringLiteral("1.5")}, {"name", QStringLiteral("Board")}};
    // The default is the opposite of what the text says, so reading "true" as a boolean would
    // show. The scale check works the same way: a converted "1.5" would differ from 7.0.
    EXPECT_FALSE(Callory::boolValue(query, "flag", false));
    EXPECT_EQ(Callory::optionalBool(query, "flag"), std::nullopt);
    EXPECT_EQ(Callory::floatValue(query, "scale", 7.0f), 7.0f);
    EXPECT_EQ(Callory::stringValue(query, "name", "default"), "Board");
  }

  // Each call passes 9.0 as default, a value that appears nowhere in the map, so a result of 9.0
  // can only be the fallback. The other expected numbers are exactly representable as floats,
  // which is why plain equality is enough.
  TEST(RequestValuesTest, FloatAcceptsEveryNumberKind)
  {
    // The text "3" and the boolean true are both convertible by QVariant, to 3 and 1. They must
    // still give the default, since only values that hold a number count.
    auto params = requestValuesBody(R"({"a": 2, "b": -0.25, "c": "3", "d": null, "e": true})");
    // The integer kinds are inserted by hand so that the reader is tested on the exact QVariant
    // type, whatever kind the JSON conversion gives a number. The negative int also shows that the
    // sign survives the conversion to float.
    params.insert("int", QVariant(int(-4)));
    params.insert("uint", QVariant(uint(5)));
    params.insert("long", QVariant(qlonglong(6)));
    params.insert("ulong", QVariant(qulonglong(7)));
    EXPECT_EQ(Callory::floatValue(params, "a", 9.0f), 2.0f);
    EXPECT_EQ(Callory::floatValue(params, "b", 9.0f), -0.25f);
    EXPECT_EQ(Callory::floatValue(params, "c", 9.0f), 9.0f);
    EXPECT_EQ(Callory::floatValue(params, "d", 9.0f), 9.0f);
    EXPECT_EQ(Callory::floatValue(params, "e", 9.0f), 9.0f);
    EXPECT_EQ(Callory::floatValue(params, "missing", 9.0f), 9.0f);
    EXPECT_EQ(Callory::floatValue(params, "int", 9.0f), -4.0f);
    EXPECT_EQ(Callory::floatValue(params, "uint", 9.0f), 5.0f);
    EXPECT_EQ(Callory::floatValue(params, "long", 9.0f), 6.0f);
    EXPECT_EQ(Callory::floatValue(params, "ulong", 9.0f), 7.0f);
  }

  TEST(RequestValuesTest, StringOnlyTakesTexts)
  {
    // The number 12 is the telling entry: QVariant would turn it into the text "12", yet the
    // reader has to return the default. Null and the object fall back in the same way as a missing
    // key.
    const auto params = requestValuesBody(R"({"n": 12, "z": null, "t": "", "o": {"a": "b"}, "s": "Ünïcode"})");
    EXPECT_EQ(Callory::stringValue(params, "n", "def"), "def");
    EXPECT_EQ(Callory::stringValue(params, "z", "def"), "def");
    EXPECT_EQ(Callory::stringValue(params, "o", "def"), "def");
    EXPECT_EQ(Callory::stringValue(params, "missing", "def"), "def");
    // An empty text is a text.
    EXPECT_EQ(Callory::stringValue(params, "t", "def"), "");
    // The expected text is decoded from UTF-8 explicitly, matching how the JSON parser reads the
    // bytes of the body.
    EXPECT_EQ(Callory::stringValue(params, "s", "def"), QString::fromUtf8("Ünïcode"));
  }

  // Shared by the vector and the size suite: first stands for x or width, second for y or height.
  // Rows that fall back repeat the default of the suite they belong to, so changing a default in a
  // test body means changing those rows too.
  struct PairCase
  {
    const char* body;
    float first;
    float second;
  };

  class RequestValuesVectorTest : public testing::TestWithParam<PairCase>
  {};

  TEST_P(RequestValuesVectorTest, BothComponentsOrTheWholeDefault)
  {
    const auto params = requestValuesBody(GetParam().body);
    // The default's components differ from each other and from the inputs, so a half-filled result
    // is visible. For {"x": 10} a reader that filled components one by one would give (10, -2),
    // where (-1, -2) is expected.
    const auto vector = Callory::vector2Value(params, "v", Geomi::Vector2T<float>(-1.0f, -2.0f));
    EXPECT_EQ(vector.x, GetParam().first);
    EXPECT_EQ(vector.y, GetParam().second);
  }

  // One component that is missing, a text or null discards the other as well. An extra key such as
  // z is ignored, and an array or a text of two numbers is not taken as a pair.
  INSTANTIATE_TEST_SUITE_P(Cases, RequestValuesVectorTest,
                           testing::Values(PairCase{R"({"v": {"x": 10, "y": 20}})", 10.0f, 20.0f},
                                           PairCase{R"({"v": {"x": 0.5, "y": -3, "z": 1}})", 0.5f, -3.0f},
                                           PairCase{R"({"v": {"x": 10}})", -1.0f, -2.0f},
                                           PairCase{R"({"v": {"y": 10}})", -1.0f, -2.0f},
                                           PairCase{R"({"v": {"x": 10, "y": "20"}})", -1.0f, -2.0f},
                                           PairCase{R"({"v": {"x": 10, "y": null}})", -1.0f, -2.0f},
                                           PairCase{R"({"v": [10, 20]})", -1.0f, -2.0f},
                                           PairCase{R"({"v": "10,20"})", -1.0f, -2.0f},
                                           PairCase{R"({})", -1.0f, -2.0f}));

  class RequestValuesSizeTest : public testing::TestWithParam<PairCase>
  {};

  TEST_P(RequestValuesSizeTest, BothComponentsOrTheWholeDefault)
  {
    const auto params = requestValuesBody(GetParam().body);
    // Same rule as for vectors, but with the keys width and height. The default 640 by 480 matches
    // no input in the table, so a partly read size would show.
    const auto size = Callory::sizeValue(params, "size", Geomi::SizeT<float>(640.0f, 480.0f));
    EXPECT_EQ(size.width, GetParam().first);
    EXPECT_EQ(size.height, GetParam().second);
  }

  // The row with x and y has two valid numbers under the wrong names and still falls back, so the
  // vector's keys are no substitute here. A width of true is not read as 1.
  INSTANTIATE_TEST_SUITE_P(Cases, RequestValuesSizeTest,
                           testing::Values(PairCase{R"({"size": {"width": 300, "height": 200}})", 300.0f, 200.0f},
                                           PairCase{R"({"size": {"width": 300}})", 640.0f, 480.0f},
                                           PairCase{R"({"size": {"width": true, "height": 200}})", 640.0f, 480.0f},
                                           PairCase{R"({"size": {"x": 300, "y": 200}})", 640.0f, 480.0f},
                                           PairCase{R"({"size": 300})", 640.0f, 480.0f}));

  // The expected channels are already multiplied by alpha, so no colour channel in a row may
  // exceed its alpha.
  struct ColorCase
  {
    const char* body;
    float red;
    float green;
    float blue;
    float alpha;
  };

  class RequestValuesColorTest : public testing::TestWithParam<ColorCase>
  {};

  TEST_P(RequestValuesColorTest, ParsedAndScaledByAlpha)
  {
    const auto params = requestValuesBody(GetParam().body);
    // The default colour is semi-transparent blue, distinct from every
    // parsed colour in the table.
    const Torvik::ColorPMA color = Callory::colorValue(params, "c", "#0000ff80");
    // The tolerance covers the rounding in the table, such as 128/255 = 0.50196 written as 0.502.
    // It is still smaller than one 8-bit step (1/255, about 0.0039), so a channel that is off by
    // one step fails.
    EXPECT_NEAR(color.red(), GetParam().red, 0.002);
    EXPECT_NEAR(color.green(), GetParam().green, 0.002);
    EXPECT_NEAR(color.blue(), GetParam().blue, 0.002);
    EXPECT_NEAR(color.alpha(), GetParam().alpha, 0.002);
  }

  // In an eight-digit text the last two digits are the alpha. "#ff000080" is full red at 128/255,
  // so red becomes 1.0 * 0.502 = 0.502. With alpha zero, as in "#ffffff00", every channel ends at
  // zero although the text says white.
  INSTANTIATE_TEST_SUITE_P(Cases, RequestValuesColorTest,
                           testing::Values(ColorCase{R"({"c": "#f00"})", 1.0f, 0.0f, 0.0f, 1.0f},
                                           ColorCase{R"({"c": "#ff000080"})", 0.502f, 0.0f, 0.0f, 0.502f},
                                           ColorCase{R"({"c": "#ffffff00"})", 0.0f, 0.0f, 0.0f, 0.0f},
                                           ColorCase{R"({"c": "#00ff0040"})", 0.0f, 0.251f, 0.0f, 0.251f},
                                           ColorCase{R"({"c": "White"})", 1.0f, 1.0f, 1.0f, 1.0f},
                                           // A text that is no colour is opaque black, not the default.
                                           ColorCase{R"({"c": "not a colour"})", 0.0f, 0.0f, 0.0f, 1.0f},
                                           // Anything but a text gives the default, parsed and scaled.
                                           ColorCase{R"({"c": 16711680})", 0.0f, 0.0f, 0.502f, 0.502f},
                                           ColorCase{R"({"c": null})", 0.0f, 0.0f, 0.502f, 0.502f},
                                           ColorCase{R"({})", 0.0f, 0.0f, 0.502f, 0.502f}));

  TEST(RequestValuesTest, OptionalColorIsPresentEvenWhenTheTextDoesNotParse)
  {
    const auto params = requestValuesBody(R"({"bad": "#12", "good": "#0000ff", "number": 3})");
    const auto bad = Callory::optionalColor(params, "bad");
    // An assertion that ends the test, because the lines below dereference the optional.
    ASSERT_TRUE(bad.has_value());
    EXPECT_EQ(bad->red(), 0.0f);
    EXPECT_EQ(bad->green(), 0.0f);
    EXPECT_EQ(bad->blue(), 0.0f);
    EXPECT_EQ(bad->alpha(), 1.0f);
    const auto good = Callory::optionalColor(params, "good");
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ(good->blue(), 1.0f);
    // A value that is not a text leaves the optional empty, just as a missing key does. Only a
    // text that fails to parse yields opaque black.
    EXPECT_EQ(Callory::optionalColor(params, "number").has_value(), false);
    EXPECT_EQ(Callory::optionalColor(params, "missing").has_value(), false);
  }

  TEST(RequestValuesTest, PlaybackStatesAreReadExactly)
  {
    const auto params = requestValuesBody(
      R"({"s": "STOPPED", "p": "PLAYING", "a": "PAUSED", "lower": "playing", "n": 1, "other": "REWIND"})");
    // Each call needs a fallback other than the state the text could be mistaken for. Paused
    // serves for STOPPED and PLAYING, but PAUSED is read with Stopped as fallback, since otherwise
    // a failed read would look like a success.
    const auto fallback = Fabrel::PlaybackState::Paused;
    EXPECT_EQ(Callory::playbackStateValue(params, "s", fallback), Fabrel::PlaybackState::Stopped);
    EXPECT_EQ(Callory::playbackStateValue(params, "p", fallback), Fabrel::PlaybackState::Playing);
    EXPECT_EQ(Callory::playbackStateValue(params, "a", Fabrel::PlaybackState::Stopped), Fabrel::PlaybackState::Paused);
    // Accepting lower case would give Playing here, so the result Stopped proves that the fallback
    // was used.
    EXPECT_EQ(Callory::playbackStateValue(params, "lower", Fabrel::PlaybackState::Stopped),
              Fabrel::PlaybackState::Stopped);
    EXPECT_EQ(Callory::playbackStateValue(params, "n", Fabrel::PlaybackState::Stopped), Fabrel::PlaybackState::Stopped);
    EXPECT_EQ(Callory::playbackStateValue(params, "other", fallback), fallback);
    EXPECT_EQ(Callory::playbackStateValue(params, "missing", fallback), fallback);
  }

  struct ConflictCase
  {
    const char* body;
    Callory::ConflictPolicy expected;
  };

  class RequestValuesConflictTest : public testing::TestWithParam<ConflictCase>
  {};

  TEST_P(RequestValuesConflictTest, ReadAsTextAndComparedExactly)
  {
    // The reader takes the whole map and no default: the key "conflicts" and the fallback Skip are
    // its own.
    EXPECT_EQ(Callory::conflictPolicy(requestValuesBody(GetParam().body)), GetParam().expected);
  }

  // Whatever is not one of the four exact words gives Skip, without an error. The capital in
  // "Cancel" and the leading blank in " unique" are enough to miss, so texts are neither
  // case-folded nor trimmed. The number 3 is not taken as the policy with that value.
  INSTANTIATE_TEST_SUITE_P(Cases, RequestValuesConflictTest,
                           testing::Values(ConflictCase{R"({})", Callory::ConflictPolicy::Skip},
                                           ConflictCase{R"({"conflicts": "cancel"})", Callory::ConflictPolicy::Cancel},
                                           ConflictCase{R"({"conflicts": "skip"})", Callory::ConflictPolicy::Skip},
                                           ConflictCase{R"({"conflicts": "replace"})",
                                                        Callory::ConflictPolicy::Replace},
                                           ConflictCase{R"({"conflicts": "unique"})", Callory::ConflictPolicy::Unique},
                                           ConflictCase{R"({"conflicts": "Cancel"})", Callory::ConflictPolicy::Skip},
                                           ConflictCase{R"({"conflicts": " unique"})", Callory::ConflictPolicy::Skip},
                                           ConflictCase{R"({"conflicts": 3})", Callory::ConflictPolicy::Skip},
                                           ConflictCase{R"({"conflicts": null})", Callory::ConflictPolicy::Skip}));

  TEST(RequestValuesTest, ConflictPolicyValuesAreFixed)
  {
    // Callers pass the policy on as its number.
    EXPECT_EQ(static_cast<int>(Callory::ConflictPolicy::Cancel), 0);
    // Inserting or reordering enumerators would shift these numbers, and a number passed on would
    // then mean another policy.
    EXPECT_EQ(static_cast<int>(Callory::ConflictPolicy::Skip), 1);
    EXPECT_EQ(static_cast<int>(Callory::ConflictPolicy::Replace), 2);
    EXPECT_EQ(static_cast<int>(Callory::ConflictPolicy::Unique), 3);
  }
} // namespace
