// RestExactValuesTest.cpp - values that need all their digits (locations,
// sizes and scales at the full single precision, canvas times to the
// millisecond), written through the REST API of the server program, read back
// exactly after the program was stopped and started again, in both stores.
#include "RestProgramTestSupport.hpp"

#include <QtCore/QJsonValue>
#include <QtCore/QRegularExpression>

namespace RestProgramTest
{
  class ExactValues : public ::testing::TestWithParam<Series>
  {};

  /// The value at `path` of `object` (keys separated by "/").
  QJsonValue valueAt(const QJsonObject& object, const QString& path)
  {
    QJsonValue value = object;
    for (const QString& key : path.split(QLatin1Char('/')))
      value = value.toObject().value(key);
    return value;
  }

  // A note created and changed through REST with numbers that need every
  // digit of their single-precision values, and its canvas's times, read
  // back alike after the program was stopped and started again: the store
  // rounds nothing, and file mode keeps the milliseconds.
  TEST_P(ExactValues, FullPrecisionSurvivesARestart)
  {
    KilledInstallation served(GetParam());
    ASSERT_TRUE(served.start());
    const QString password = QStringLiteral("Admin-Pass-1234");
    served.run({QStringLiteral("--create-admin"), QStringLiteral("admin@example.org"), password});
    const auto signIn = [&] {
      const RestAnswer login = served.retried("POST", "/api/v1/users/login", {},
                                              restJson({{QStringLiteral("email"), QStringLiteral("admin@example.org")},
                                                        {QStringLiteral("password"), password}}));
      return login.object().value(QStringLiteral("token")).toString().toUtf8();
    };
    const QByteArray token = signIn();
    ASSERT_FALSE(token.isEmpty()) << served.logText().right(3000).toStdString();

    const RestAnswer canvas = served.retried("POST", "/api/v1/canvases", token, R"({"name":"Exact"})");
    ASSERT_EQ(canvas.status, 200) << canvas.body.toStdString();
    const QByteArray canvasId = canvas.object().value(QStringLiteral("id")).toString().toUtf8();
    const QByteArray base = "/api/v1/canvases/" + canvasId;

    // Each value is what the item keeps of the number sent: a float, widened
    // to a double in the answer. Six significant digits would change each.
    struct Row
    {
      const char* path;
      double sent;
    };
    const Row created[] = {
      {"location/x", 123456.789}, {"location/y", -98765.4321}, {"size/width", 0.1},
      {"size/height", 333.33333}, {"scale", 1.23456789},
    };
    const Row patched[] = {
      {"location/x", 7654321.25},  {"location/y", 0.000123456789}, {"size/width", 4321.98765},
      {"size/height", 16777.2163}, {"scale", 2.71828182},
    };
    const auto body = [](const Row(&rows)[5], const QString& text) {
      return restJson({{QStringLiteral("text"), text},
                       {QStringLiteral("location"),
                        QJsonObject{{QStringLiteral("x"), rows[0].sent}, {QStringLiteral("y"), rows[1].sent}}},
                       {QStringLiteral("size"),
                        QJsonObject{{QStringLiteral("width"), rows[2].sent}, {QStringLiteral("height"), rows[3].sent}}},
                       {QStringLiteral("scale"), rows[4].sent}});
    };
    const auto expectKept = [](const QJsonObject& item, const Row(&rows)[5]) {
      for (const Row& row : rows)
        EXPECT_EQ(valueAt(item, QLatin1String(row.path)).toDouble(), double(float(row.sent)))
          << row.path << " in " << restJson(item).toStdString();
    };

    const RestAnswer first = served.retried("POST", base + "/notes", token, body(created, QStringLiteral("first")));
    ASSERT_EQ(first.status, 200) << first.body.toStdString();
    const QByteArray firstId = first.object().value(QStringLiteral("id")).toString().toUtf8();
    expectKept(first.object(), created);
    const RestAnswer second = served.retried("POST", base + "/notes", token, body(created, QStringLiteral("second")));
    ASSERT_EQ(second.status, 200) << second.body.toStdString();
    const QByteArray secondId = second.object().value(QStringLiteral("id")).toString().toUtf8();
    const RestAnswer changed =
      served.retried("PATCH", base + "/notes/" + secondId, token, body(patched, QStringLiteral("changed")));
    ASSERT_EQ(changed.status, 200) << changed.body.toStdString();
    expectKept(changed.object(), patched);

    const RestAnswer before = served.read(base, token);
    ASSERT_EQ(before.status, 200) << before.body.toStdString();
    const QString createdAt = before.object().value(QStringLiteral("created_at")).toString();
    const QString modifiedAt = before.object().value(QStringLiteral("modified_at")).toString();
    // "2026-12-29T17:02:10.123Z": the milliseconds are part of the text.
    const QRegularExpression withMilliseconds(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)"));
    EXPECT_TRUE(withMilliseconds.match(createdAt).hasMatch()) << createdAt.toStdString();
    EXPECT_TRUE(withMilliseconds.match(modifiedAt).hasMatch()) << modifiedAt.toStdString();
    const RestAnswer firstBefore = served.read(base + "/notes/" + firstId, token);
    const RestAnswer secondBefore = served.read(base + "/notes/" + secondId, token);
    ASSERT_EQ(firstBefore.status, 200) << firstBefore.body.toStdString();
    ASSERT_EQ(secondBefore.status, 200) << secondBefore.body.toStdString();

    ASSERT_EQ(served.stop(), 0) << served.logText().right(3000).toStdString();
    ASSERT_TRUE(served.start());
    const QByteArray again = signIn();
    ASSERT_FALSE(again.isEmpty());

    const RestAnswer firstAfter = served.read(base + "/notes/" + firstId, again);
    const RestAnswer secondAfter = served.read(base + "/notes/" + secondId, again);
    ASSERT_EQ(firstAfter.status, 200) << firstAfter.body.toStdString();
    ASSERT_EQ(secondAfter.status, 200) << secondAfter.body.toStdString();
    expectKept(firstAfter.object(), created);
    expectKept(secondAfter.object(), patched);
    // Everything else of the notes comes back too, but for their depths,
    // which the canvas operator puts into order when it loads the canvas.
    const auto withoutDepth = [](QJsonObject item) {
      item.remove(QStringLiteral("depth"));
      return restJson(item).toStdString();
    };
    EXPECT_EQ(withoutDepth(firstAfter.object()), withoutDepth(firstBefore.object()));
    EXPECT_EQ(withoutDepth(secondAfter.object()), withoutDepth(secondBefore.object()));
    const RestAnswer after = served.read(base, again);
    ASSERT_EQ(after.status, 200) << after.body.toStdString();
    EXPECT_EQ(after.object().value(QStringLiteral("created_at")).toString().toStdString(), createdAt.toStdString());
    EXPECT_EQ(after.object().value(QStringLiteral("modified_at")).toString().toStdString(), modifiedAt.toStdString());
  }

  INSTANTIATE_TEST_SUITE_P(Stores, ExactValues, ::testing::Values(Series::FilesRandom, Series::Postgres), seriesName);
} // namespace RestProgramTest
