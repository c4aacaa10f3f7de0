// JsonPreScanTest.cpp - the bounded pass over JSON texts: repeated keys,
// nesting and element counts, whole or fed in pieces.
#include <Torvik/text/JsonPreScan.hpp>

#include <gtest/gtest.h>

#include <QtCore/QByteArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QString>

namespace
{
  struct Case
  {
    const char* name;
    QByteArray text;
    // Empty: the text passes; else the start of the refusal.
    QString refusal;
  };

  Torvik::JsonPreScan::Limits smallLimits()
  {
    Torvik::JsonPreScan::Limits limits;
    limits.maxDepth = 4;
    limits.maxCountedElements = 3;
    limits.countDepth = 2;
    return limits;
  }

  const Case Cases[] = {
    {"plain", R"({"a":1,"b":[1,{"a":2}],"c":{"a":3}})", ""},
    {"same key in different objects", R"({"x":{"k":1},"y":{"k":1}})", ""},
    {"key text inside a value", R"({"a":"\"a\":{\"a\":1}","b":"}]"})", ""},
    {"repeated after array", R"({"a":[1],"a":2})", "a key repeats in one object (at byte 11)"},
    {"repeated after object", R"({"a":{},"b":1,"a":2})", "a key repeats"},
    {"repeated scalar", R"({"a":1,"a":1})", "a key repeats"},
    {"repeated through escape", R"({"ab":1,"\u0061b":2})", "a key repeats"},
    {"repeated through escaped quote", R"({"a\"":1,"a\u0022":2})", "a key repeats"},
    {"repeated through surrogate pair", "{\"\xF0\x9F\x98\x80\":1,\"\\ud83d\\ude00\":2}", "a key repeats"},
    {"different escapes differ", R"({"\n":1,"\t":2,"\\n":3})", ""},
    {"zero byte in a key", QByteArray("{\"a\0b\":[],\"a\0c\":1}", 19), "a key holds a zero byte (at byte 3)"},
    {"zero byte in a later key", QByteArray("{\"a\":{\"b\":[],\"b\0\":2}}", 21),
     "a key holds a zero byte (at byte 15)"},
    {"escaped zeros in keys differ", R"({"a\u0000b":[],"a\u0000c":1})", ""},
    {"repeated among many keys",
     R"({"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k10":0,"k11":1,"k12":2,"k13":3,"k14":4,"k15":5,"k16":6,"k17":7,"k3":8})",
     "a key repeats"},
    {"deepest allowed", "[[[[1]]]]", ""},
    {"too deep", "[[[[[1]]]]]", "nested deeper than 4 levels"},
    {"counted at the limit", R"({"nodes":[{},{},{}]})", ""},
    {"counted beyond the limit", R"({"nodes":[{},{},{},{}]})", "more than 3 elements at nesting level 2"},
    {"counted over two containers", R"({"a":[1,2],"b":[3,4]})", "more than 3 elements"},
    {"not counted deeper", R"({"n":[{"a":1,"b":2,"c":3,"d":4}]})", ""},
    {"empty containers count nothing", R"({"a":[],"b":{},"c":[ ],"d":[1]})", ""},
  };

  class JsonPreScanTest : public ::testing::TestWithParam<Case>
  {};

  // The whole text and the text fed in pieces at every split give the same
  // verdict.
  TEST_P(JsonPreScanTest, Verdict)
  {
    const Case& c = GetParam();
    const std::optional<QString> whole = Torvik::JsonPreScan::check(c.text, smallLimits());
    if (c.refusal.isEmpty())
      EXPECT_FALSE(whole.has_value()) << whole->toStdString();
    else
      EXPECT_TRUE(whole && whole->startsWith(c.refusal)) << (whole ? whole->toStdString() : "passed");
    for (int split = 1; split < c.text.size(); ++split)
    {
      Torvik::JsonPreScan scan(smallLimits());
      const bool first = scan.feed(c.text.constData(), split);
      const bool second = scan.feed(c.text.constData() + split, c.text.size() - split);
      EXPECT_EQ(first && second, !whole.has_value()) << "split at " << split;
      EXPECT_EQ(scan.error(), whole.value_or(QString())) << "split at " << split;
    }
  }

  INSTANTIATE_TEST_SUITE_P(Texts, JsonPreScanTest, ::testing::ValuesIn(Cases),
                           [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name = info.param.name;
                             for (char& c : name)
                               if (!std::isalnum(static_cast<unsigned char>(c)))
                                 c = '_';
                             return name;
                           });

  // Every text that passes is one Qt reads; the repeated keys are ones Qt
  // merges (the case its parser leaks on).
  TEST(JsonPreScan, AgreesWithQtOnWhatIsOneKey)
  {
    for (const Case& c : Cases)
    {
      // Qt's parser leaks on a key that repeats after an array or object
      // value (the reason for the scan), so those texts are not handed to it.
      if (QByteArray(c.name).startsWith("repeated after") || QByteArray(c.name).startsWith("zero byte"))
        continue;
      QJsonParseError error;
      const QJsonDocument document = QJsonDocument::fromJson(c.text, &error);
      EXPECT_EQ(error.error, QJsonParseError::NoError) << c.name;
    }
    const QJsonDocument merged = QJsonDocument::fromJson(R"({"ab":1,"\u0061b":2})");
    EXPECT_EQ(merged.object().size(), 1);
    // Escaped zeros are characters of the key to Qt as to the scan (a zero
    // byte is not: Qt compares keys only up to it).
    const QJsonDocument zeros = QJsonDocument::fromJson(R"({"a\u0000b":1,"a\u0000c":2})");
    EXPECT_EQ(zeros.object().size(), 2);
  }

  // A refusal stops the scan: nothing fed later is read, the counts stay.
  TEST(JsonPreScan, StopsAtTheFirstLimit)
  {
    Torvik::JsonPreScan scan(smallLimits());
    EXPECT_FALSE(scan.feed(QByteArray(R"({"nodes":[1,2,3,4)")));
    EXPECT_EQ(scan.countedElements(), 4);
    EXPECT_FALSE(scan.feed(QByteArray(R"(,5,6]})")));
    EXPECT_EQ(scan.countedElements(), 4);
    EXPECT_TRUE(scan.failed());
    EXPECT_EQ(scan.deepest(), 2);
  }

  // Text that is not JSON is left for the parser: the scan neither refuses
  // nor reads on past the point where it stopped making sense.
  TEST(JsonPreScan, LeavesBrokenTextToTheParser)
  {
    EXPECT_FALSE(Torvik::JsonPreScan::check(R"({"a":1}]{"a":1,"a":2})").has_value());
    EXPECT_FALSE(Torvik::JsonPreScan::check(R"({"a\uZZ":1,"a":1})").has_value());
    EXPECT_FALSE(Torvik::JsonPreScan::check("").has_value());
    // The default depth is below Qt's own limit.
    const QByteArray deep = QByteArray(600, '[') + QByteArray(600, ']');
    EXPECT_EQ(Torvik::JsonPreScan::check(deep), QStringLiteral("nested deeper than 512 levels"));
  }
} // namespace
