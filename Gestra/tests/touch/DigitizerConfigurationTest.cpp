// DigitizerConfigurationTest.cpp - digitizers configured from their sections or automatically.
#include <Gestra/touch/DigitizerConfiguration.hpp>
#include <Gestra/touch/InputDeviceProviderJson.hpp>

#include <TestSupport/LogCapture.hpp>
#include <Torvik/formats/ChunkT.hpp>
#include <Torvik/formats/Variant.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <map>

using namespace Gestra;

namespace
{
  using DcChunk = Torvik::ChunkT<Torvik::Variant>;
  using DcVec = Geomi::Vector2T<float>;

  void dcWriteFile(const QString& path, const QByteArray& bytes)
  {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
  }

  DcChunk dcSection(const std::map<QString, QString>& keys)
  {
    DcChunk section;
    for (const auto& [key, value] : keys)
      section.set(key, Torvik::Variant(value));
    return section;
  }

  void dcExpectMaps(const NativeTouchConfig& config, DcVec in, DcVec out)
  {
    const DcVec got = config.transform.mapProjective(in);
    EXPECT_NEAR(got.x, out.x, 0.05f) << in.x << "," << in.y;
    EXPECT_NEAR(got.y, out.y, 0.05f) << in.x << "," << in.y;
  }

  /// Devices of a JSON list, with a private user data folder for the
  /// device mapping file.
  class DigitizerConfigurationFixture : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      ASSERT_TRUE(m_dir.isValid());
      m_hadUserData = qEnvironmentVariableIsSet("ZORV_USER_DATA_DIR");
      m_oldUserData = qgetenv("ZORV_USER_DATA_DIR");
      qputenv("ZORV_USER_DATA_DIR", m_dir.path().toUtf8());
      const QString devices = m_dir.filePath(QStringLiteral("devices.json"));
      dcWriteFile(devices, R"({"devices": [
        {"handle": "00000000000D0001", "rawName": "HID#SCREEN#1", "name": "Right screen", "maxActiveContacts": 10,
         "deviceRect": [0, 0, 32767, 32767], "displayRect": [1920, 0, 3840, 1080]},
        {"handle": "00000000000D0002", "rawName": "HID#SCREEN#2", "type": "direct pen digitizer",
         "maxActiveContacts": 1, "deviceRect": [0, 0, 1000, 1000], "displayRect": [1920, 0, 3840, 1080]},
        {"handle": "00000000000D0003", "rawName": "HID#FLAT#1", "deviceRect": [0, 0, 0, 1000],
         "displayRect": [0, 0, 1920, 1080]},
        {"handle": "00000000000D0004", "rawName": "HID#FLAT#2", "deviceRect": [0, 0, 0, 1000],
         "displayRect": [0, 0, 1920, 1080]}
      ]})");
      // The pen collection of the right screen shares its configuration.
      dcWriteFile(deviceMapFilePath(),
                  R"({"groups": [{"handles": ["00000000000D0002"], "devices": ["HID\\SCREEN\\1"]}]})");
      parseDeviceMapping();
      setInputDeviceProvider(std::make_shared<InputDeviceProviderJson>(devices));
    }
    void TearDown() override
    {
      dcWriteFile(deviceMapFilePath(), "{}");
      parseDeviceMapping();
      setInputDeviceProvider(nullptr);
      if (m_hadUserData)
        qputenv("ZORV_USER_DATA_DIR", m_oldUserData);
      else
        qunsetenv("ZORV_USER_DATA_DIR");
    }
    InputDevice device(uint64_t handle) { return *findDevice(handle); }

    QTemporaryDir m_dir;
    QByteArray m_oldUserData;
    bool m_hadUserData = false;
  };
}

TEST_F(DigitizerConfigurationFixture, AutomaticConfigurationLogsItsSection)
{
  TestSupport::LogCapture log;
  DigitizerConfiguration configs;
  configs.setDefaults(0.25f, false);
  NativeTouchConfig* config = configs.nativeTouchConfig(0xD0001);
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->id, QStringLiteral(R"(HID\SCREEN\1)"));
  EXPECT_FLOAT_EQ(config->filterStrength, 0.25f);
  EXPECT_FALSE(config->rawInput);
  EXPECT_EQ(config->deviceRect, (DeviceRect{0, 0, 32767, 32767}));
  dcExpectMaps(*config, DcVec(0, 0), DcVec(1920, 0));
  dcExpectMaps(*config, DcVec(0, 32767), DcVec(1920, 1080));
  dcExpectMaps(*config, DcVec(32767, 32767), DcVec(3840, 1080));
  dcExpectMaps(*config, DcVec(32767, 0), DcVec(3840, 0));
  const QString section = QStringLiteral("NativeTouch {\n  digitizer-id = \"HID\\SCREEN\\1\"\n  size = \"1920 "
                                         "1080\"\n  offset = \"1920 0\"\n}");
  EXPECT_TRUE(log.contains(Torvik::Trace::INFO,
                           QStringLiteral("NativeTouch: New touch digitizer Right screen found with max 10 contact "
                                          "points, cfg:\n") +
                             section));
  EXPECT_TRUE(
    log.contains(Torvik::Trace::INFO, QStringLiteral(R"(NativeTouch # Auto-configured digitizer 'HID\SCREEN\1')")));
  EXPECT_TRUE(log.contains(Torvik::Trace::DEBUG, QStringLiteral(R"(First touch from HID\SCREEN\1)")));

  // The pen collection answers to the same id: the same configuration, no
  // second first-touch message.
  EXPECT_EQ(configs.nativeTouchConfig(0xD0002), config);
  EXPECT_EQ(log.texts(Torvik::Trace::DEBUG).filter(QStringLiteral("First touch from")).size(), 1);
  EXPECT_EQ(configs.nativeTouchConfig(0xD0001), config);
  EXPECT_EQ(configs.nativeTouchConfig(0), nullptr);
}

TEST_F(DigitizerConfigurationFixture, SectionRotations)
{
  struct Row
  {
    const char* rotation;
    const char* warning;
    DcVec topLeft;
    DcVec bottomLeft;
  };
  // Output rectangle (1920, 0) 1920 x 1080.
  const Row rows[] = {
    {"0", nullptr, DcVec(1920, 0), DcVec(1920, 1080)},
    {"90", nullptr, DcVec(3840, 0), DcVec(1920, 0)},
    {"45", "NativeTouchSource # Rounded rotation from 45 to 90", DcVec(3840, 0), DcVec(1920, 0)},
    {"-90", nullptr, DcVec(1920, 1080), DcVec(3840, 1080)},
    {"350", "NativeTouchSource # Rounded rotation from 350 to 360", DcVec(1920, 0), DcVec(1920, 1080)},
  };
  for (const Row& row : rows)
  {
    TestSupport::LogCapture log;
    const auto config = DigitizerConfiguration::makeConfiguration(
      device(0xD0001), dcSection({{"digitizer-id", "X"}, {"rotation", row.rotation}}), 0.5f, false, QString());
    ASSERT_TRUE(config) << row.rotation;
    EXPECT_EQ(config->id, QStringLiteral(R"(HID\SCREEN\1)"));
    dcExpectMaps(*config, DcVec(0, 0), row.topLeft);
    dcExpectMaps(*config, DcVec(0, 32767), row.bottomLeft);
    const QStringList warnings = log.texts(Torvik::Trace::WARNING);
    EXPECT_EQ(warnings.size(), row.warning ? 1 : 0) << row.rotation;
    if (row.warning && !warnings.isEmpty())
    {
      EXPECT_TRUE(warnings[0].contains(QString::fromLatin1(row.warning))) << warnings[0].toStdString();
    }
    EXPECT_TRUE(
      log.contains(Torvik::Trace::INFO, QStringLiteral(R"(NativeTouch # Configured digitizer 'HID\SCREEN\1')")));
  }
}

TEST_F(DigitizerConfigurationFixture, SectionValues)
{
  // The raw unit square onto size 100 x 50 at (10, 20).
  const auto raw = DigitizerConfiguration::makeConfiguration(
    device(0xD0001), dcSection({{"size", "100 50"}, {"offset", "10 20"}, {"raw-input", "1"}}), 0.5f, false,
    QStringLiteral("R"));
  ASSERT_TRUE(raw);
  EXPECT_TRUE(raw->rawInput);
  EXPECT_EQ(raw->id, QStringLiteral("R"));
  dcExpectMaps(*raw, DcVec(0, 0), DcVec(10, 20));
  dcExpectMaps(*raw, DcVec(1, 1), DcVec(110, 70));
  dcExpectMaps(*raw, DcVec(1, 0), DcVec(110, 20));

  struct Row
  {
    const char* filterStrength;
    float expected;
  };
  const Row rows[] = {{nullptr, 0.5f}, {"0", 0.0f}, {"1", 1.0f}, {"0.3", 0.3f}, {"1.5", 1.0f}, {"-1", 0.0f}};
  for (const Row& row : rows)
  {
    std::map<QString, QString> keys;
    if (row.filterStrength)
      keys["filter-strength"] = QString::fromLatin1(row.filterStrength);
    const auto config =
      DigitizerConfiguration::makeConfiguration(device(0xD0001), dcSection(keys), 0.5f, true, QString());
    ASSERT_TRUE(config);
    EXPECT_FLOAT_EQ(config->filterStrength, row.expected) << (row.filterStrength ? row.filterStrength : "none");
    // The general raw input flag holds without a key of the section.
    EXPECT_TRUE(config->rawInput);
  }
}

TEST_F(DigitizerConfigurationFixture, OwnSectionOfOneOfTheIds)
{
  // The right screen's touch answers to HID\SCREEN\1 only; its pen also to
  // HID\SCREEN\2, which has a section.
  DigitizerConfiguration configs;
  ASSERT_TRUE(
    configs.addSection(dcSection({{"digitizer-id", "hid#screen#2"}, {"size", "100 100"}, {"offset", "0 0"}})));
  EXPECT_FALSE(configs.addSection(dcSection({{"size", "1 1"}})));
  NativeTouchConfig* pen = configs.nativeTouchConfig(0xD0002);
  ASSERT_NE(pen, nullptr);
  EXPECT_EQ(pen->id, QStringLiteral(R"(HID\SCREEN\2)"));
  dcExpectMaps(*pen, DcVec(1000, 1000), DcVec(100, 100));
  // The touch does not carry that id and is configured on its own.
  NativeTouchConfig* touch = configs.nativeTouchConfig(0xD0001);
  ASSERT_NE(touch, nullptr);
  EXPECT_NE(touch, pen);
  EXPECT_EQ(touch->id, QStringLiteral(R"(HID\SCREEN\1)"));
}

TEST_F(DigitizerConfigurationFixture, FailuresAreRememberedPerHandle)
{
  DigitizerConfiguration configs;
  ASSERT_TRUE(configs.addSection(dcSection({{"digitizer-id", "HID#FLAT#1"}})));
  {
    TestSupport::LogCapture log;
    // A device rectangle of no width: the own section fails, then the
    // automatic configuration.
    EXPECT_EQ(configs.nativeTouchConfig(0xD0003), nullptr);
    EXPECT_EQ(
      log.texts(Torvik::Trace::ERROR),
      QStringList(
        {QStringLiteral(R"(NativeTouch # Failed to create transformation matrix for touch digitizer 'HID\FLAT\1')"),
         QStringLiteral(R"(NativeTouch # Failed to create transformation matrix for touch digitizer 'HID\FLAT\1')"),
         QStringLiteral(R"(NativeTouch # Failed to configure HID\FLAT\1)")}));
  }
  {
    TestSupport::LogCapture log;
    EXPECT_EQ(configs.nativeTouchConfig(0xD0099), nullptr);
    EXPECT_EQ(log.texts(Torvik::Trace::ERROR),
              QStringList({QStringLiteral("NativeTouch # Failed to find device 00000000000D0099")}));
  }
  // Neither is looked up again.
  TestSupport::LogCapture log;
  EXPECT_EQ(configs.nativeTouchConfig(0xD0003), nullptr);
  EXPECT_EQ(configs.nativeTouchConfig(0xD0099), nullptr);
  EXPECT_TRUE(log.texts().isEmpty());
}
