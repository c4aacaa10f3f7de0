/*
 * Checks monitor names and screen lists for each source they can come from: EDID files in a
 * temporary sysfs tree, display configuration and GDI records, a fake NvAPI table, and Qt's own
 * screens in a child process under Xvfb. EDID names are held against the edid-decode tool, which
 * has to be installed. The sysfs root and the NvAPI and GDI tables are global, so the fixtures put
 * them back after each test; the display path test passes its records as arguments instead.
 */
#include <Glimra/display/DisplayConfigRecords.hpp>
#include <Glimra/display/Edid.hpp>
#include <Glimra/display/GdiRecords.hpp>
#include <Glimra/display/NvApi.hpp>
#include <Glimra/display/ScreenDetector.hpp>

#include <Torvik/platform/DeviceUtils.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>

namespace
{
  namespace N = Glimra::NvApi;
  namespace G = Glimra::GdiRecords;
  namespace R = Glimra::DisplayConfigRecords;
  using Glimra::ScreenDetector;
  using Glimra::ScreenInfo;

  // An EDID base block with up to four display descriptors (tag, text);
  // texts shorter than 13 bytes end in a line feed padded with spaces.
  QByteArray sdtEdid(const std::vector<std::pair<int, QByteArray>>& descriptors)
  {
    QByteArray b(128, '\0');
    const unsigned char header[8] = {0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0};
    std::memcpy(b.data(), header, 8);
    b[8] = char(0x10);
    b[9] = char(0xac);
    // EDID version 1, revision 4.
    b[18] = 1;
    b[19] = 4;
    // Two bytes of 1 mark a standard timing slot as unused.
    for (int i = 38; i < 54; ++i)
      b[i] = 1;
    for (size_t k = 0; k < descriptors.size() && k < 4; ++k)
    {
      // Descriptors are 18 bytes long and start at 54, 72, 90 and 108. The fourth ends at byte
      // 125, which leaves 126 for the extension count and 127 for the checksum. The first bytes of
      // a descriptor stay 0, which marks it as a text or range record rather than a timing.
      const int off = 54 + 18 * int(k);
      b[off + 3] = char(descriptors[k].first);
      QByteArray text = descriptors[k].second.left(13);
      // "Short" becomes 5 characters, a line feed and 7 spaces. A text of exactly 13 bytes gets no
      // line feed at all, so a reader must also stop at the end of the field.
      if (text.size() < 13)
        text += '\n' + QByteArray(12 - text.size(), ' ');
      std::memcpy(b.data() + off + 5, text.constData(), 13);
    }
    unsigned sum = 0;
    for (int i = 0; i < 127; ++i)
      sum += uint8_t(b[i]);
    // All 128 bytes must add up to a multiple of 256. A sum of 1000 leaves 232, so the byte is 24;
    // the outer remainder turns 256 into 0 when the sum already fits.
    b[127] = char((256 - sum % 256) % 256);
    return b;
  }

  // The product name as edid-decode shows it, or "<none>".
  QString sdtOracle(const QString& file)
  {
    QProcess p;
    p.start("edid-decode", {file});
    // Also fails when the tool cannot be started.
    EXPECT_TRUE(p.waitForFinished(30000));
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    // The capture runs to the last quote on the line, so trailing spaces in a name are kept. With
    // two names in a block the first one is taken.
    const QRegularExpressionMatch m = QRegularExpression("Display Product Name: '([^\\n]*)'\\n").match(out);
    return m.hasMatch() ? m.captured(1) : QStringLiteral("<none>");
  }

  class SdtSysfs : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      ASSERT_TRUE(dir.isValid());
      // Must be read before the root is changed, as TearDown restores it.
      saved = Torvik::DeviceUtils::sysfsRoot();
      Torvik::DeviceUtils::setSysfsRoot(dir.path());
    }
    void TearDown() override { Torvik::DeviceUtils::setSysfsRoot(saved); }
    // Returns the path so that the tool can read the same file. The file is closed when the
    // function returns, so its content is complete for the next reader.
    QString put(const QString& connector, const QByteArray& bytes)
    {
      const QString folder = dir.path() + "/class/drm/" + connector;
      EXPECT_TRUE(QDir().mkpath(folder));
      QFile f(folder + "/edid");
      EXPECT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(bytes);
      return f.fileName();
    }
    QTemporaryDir dir;
    QString saved;
  };
} // namespace

TEST_F(SdtSysfs, FriendlyNamesEqualTheEdidTool)
{
  struct Row
  {
    const char* connector;
    std::vector<std::pair<int, QByteArray>> descriptors;
  };
  // The rows cover a padded name, a name of full length in the last descriptor, trailing spaces,
  // two names, and no name at all.
  const Row rows[] = {
    {"card0-HDMI-A-1", {{0xfc, "Wall Left"}}},
    {"card0-DP-1", {{0xff, "SER123"}, {0xfd, ""}, {0x10, ""}, {0xfc, "Exactly13Char"}}},
    {"card1-DP-2", {{0xfe, "text"}, {0xfc, "Pad  "}}},
    {"card0-DP-3", {{0xfc, "A B C"}, {0xfc, "Second"}}},
    {"card0-eDP-1", {{0xff, "no name here"}}},
  };
  for (const Row& row : rows)
  {
    const QString file = put(row.connector, sdtEdid(row.descriptors));
    const QString name = ScreenDetector::monitorFriendlyNameFromGDIName(row.connector);
    const QString oracle = sdtOracle(file);
    EXPECT_EQ(name.isEmpty() ? QStringLiteral("<none>") : name, oracle) << row.connector;
  }
  // A connector without a card prefix is looked up on card 0.
  EXPECT_EQ(ScreenDetector::monitorFriendlyNameFromGDIName("HDMI-A-1"), "Wall Left");
  EXPECT_EQ(ScreenDetector::monitorFriendlyNameFromGDIName("card1-DP-2"), "Pad  ");
  EXPECT_EQ(ScreenDetector::monitorFriendlyNameFromGDIName("DP-2"), ""); // card 0 has no DP-2
}

TEST_F(SdtSysfs, NoNameForBadBlocksOrNames)
{
  QByteArray broken = sdtEdid({{0xfc, "Broken"}});
  // Clearing this byte damages the fixed header and also makes the checksum wrong.
  broken[1] = 0;
  put("card0-DP-4", broken);
  // One byte short of a full block.
  put("card0-DP-5", sdtEdid({{0xfc, "Short"}}).left(127));
  // Extension blocks after the base block change nothing.
  put("card0-DP-6", sdtEdid({{0xfc, "Long"}}) + QByteArray(1 << 16, 'x'));
  // A name outside the connector folder is never read.
  put("../secret", sdtEdid({{0xfc, "Outside"}}));
  // Both "secret" rows lead to class/secret/edid, which exists and holds a valid name, so the
  // empty result shows that the name itself is refused. A Windows device name is no connector
  // either.
  const std::pair<const char*, const char*> rows[] = {
    {"card0-DP-4", ""}, {"card0-DP-5", ""},      {"card0-DP-6", "Long"},
    {"card0-DP-9", ""}, {"../secret", ""},       {"card0-DP-6/../../secret", ""},
    {"", ""},           {"\\\\.\\DISPLAY1", ""},
  };
  for (const auto& [gdi, name] : rows)
    EXPECT_EQ(ScreenDetector::monitorFriendlyNameFromGDIName(gdi), name) << gdi;
  EXPECT_EQ(Glimra::Edid::productName(QByteArray()), "");
}

TEST(ScreenDetector, FriendlyNameWalkTakesTheLastActivePath)
{
  R::Api config;
  config.GetDisplayConfigBufferSizes = [](uint32_t, uint32_t* p, uint32_t* m) {
    *p = 3;
    *m = 0;
    return 0;
  };
  config.QueryDisplayConfig = [](uint32_t, uint32_t*, R::DISPLAYCONFIG_PATH_INFO* paths, uint32_t*,
                                 R::DISPLAYCONFIG_MODE_INFO*, void*) {
    for (uint32_t i = 0; i < 3; ++i)
    {
      paths[i].sourceInfo.id = i < 2 ? 0 : 1; // two targets show source 0
      // Targets 10, 11 and 12 are later named Monitor 0, 1 and 2.
      paths[i].targetInfo.id = 10 + i;
      paths[i].flags = R::DISPLAYCONFIG_PATH_ACTIVE;
    }
    return 0;
  };
  config.DisplayConfigGetDeviceInfo = [](R::DISPLAYCONFIG_DEVICE_INFO_HEADER* h) {
    // The header is the start of a larger record, and its type says which one; the casts below
    // depend on that.
    if (h->type == R::DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME)
    {
      const std::u16string name = h->id == 0 ? u"\\\\.\\DISPLAY1" : u"\\\\.\\DISPLAY2";
      // Copies the characters without a terminating zero, so the caller has to hand over a zeroed
      // record.
      std::memcpy(reinterpret_cast<R::DISPLAYCONFIG_SOURCE_DEVICE_NAME*>(h)->viewGdiDeviceName, name.data(),
                  name.size() * 2);
    }
    else if (h->type == R::DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME)
    {
      const std::u16string name = u"Monitor " + std::u16string(1, char16_t(u'0' + h->id - 10));
      std::memcpy(reinterpret_cast<R::DISPLAYCONFIG_TARGET_DEVICE_NAME*>(h)->monitorFriendlyDeviceName, name.data(),
                  name.size() * 2);
    }
    return 0;
  };
  G::Api gdi;
  gdi.EnumDisplayDevicesA = [](const char* device, uint32_t index, G::DISPLAY_DEVICEA* record, uint32_t) {
    EXPECT_EQ(index, 0u);
    // The caller must set the record size before the call.
    EXPECT_EQ(record->cb, 424u);
    if (std::strcmp(device, "\\\\.\\DISPLAY3") != 0)
      return 0;
    std::strcpy(record->DeviceString, "Generic Adapter");
    return 1;
  };
  // Paths 0 and 1 both show source 0, that is DISPLAY1; the later one gives target 11 and so
  // Monitor 1.
  EXPECT_EQ(ScreenDetector::monitorFriendlyNameFromGDIName("\\\\.\\DISPLAY1", config, gdi), "Monitor 1");
  EXPECT_EQ(ScreenDetector::monitorFriendlyNameFromGDIName("\\\\.\\DISPLAY2", config, gdi), "Monitor 2");
  // No display path has this source, so the name falls back to the GDI device string.
  EXPECT_EQ(ScreenDetector::monitorFriendlyNameFromGDIName("\\\\.\\DISPLAY3", config, gdi), "Generic Adapter");
  EXPECT_EQ(ScreenDetector::monitorFriendlyNameFromGDIName("\\\\.\\DISPLAY4", config, gdi), "");
  // The GDI record has no functions set, so the lookup must notice that and give an empty name.
  EXPECT_EQ(ScreenDetector::monitorFriendlyNameFromGDIName("\\\\.\\DISPLAY1", R::platformApi(), G::Api{}), "");
}

namespace
{
  // Two GPUs, three displays: the first on both GPUs, the second on GPU 1
  // with output mask 0, the third on GPU 0 rotated.
  struct SdtNvidia : public ::testing::Test
  {
    void SetUp() override
    {
      auto t = std::make_shared<N::Table>();
      t->NvAPI_Initialize = [this] {
        calls.push_back("Initialize");
        return initStatus;
      };
      t->NvAPI_Unload = [this] {
        calls.push_back("Unload");
        return N::NVAPI_OK;
      };
      t->NvAPI_EnumPhysicalGPUs = [this](N::PhysicalGpuHandle* gpus, uint32_t* n) {
        gpus[0] = &gpuA;
        gpus[1] = &gpuB;
        *n = 2;
        return N::NVAPI_OK;
      };
      // Adding 1 keeps the handle of index 0 from being null. Index 3 gives -7 and ends the walk.
      t->NvAPI_EnumNvidiaDisplayHandle = [](uint32_t i, N::DisplayHandle* h) {
        *h = reinterpret_cast<N::DisplayHandle>(uintptr_t(i + 1));
        return i < 3 ? N::NVAPI_OK : N::Status(-7);
      };
      t->NvAPI_GetPhysicalGPUsFromDisplay = [this](N::DisplayHandle h, N::PhysicalGpuHandle* gpus, uint32_t* n) {
        const uintptr_t d = reinterpret_cast<uintptr_t>(h);
        if (d == 1)
        {
          gpus[0] = &gpuA;
          gpus[1] = &gpuB;
          *n = 2;
        }
        else
        {
          gpus[0] = d == 2 ? &gpuB : &gpuA;
          *n = 1;
        }
        return N::NVAPI_OK;
      };
      t->NvAPI_GPU_GetFullName = [this](N::PhysicalGpuHandle g, N::ShortString& name) {
        std::strcpy(name, g == &gpuA ? "Board A" : "Board B");
        return N::NVAPI_OK;
      };
      t->NvAPI_GetAssociatedNvidiaDisplayName = [](N::DisplayHandle h, N::ShortString& name) {
        std::snprintf(name, sizeof(name), "\\\\.\\DISPLAY%d", int(reinterpret_cast<uintptr_t>(h)));
        return N::NVAPI_OK;
      };
      // The connection number is the lowest set bit: 0x50 has bits 4 and 6 and gives 4, 0x80000000
      // gives 31, and an empty mask gives 0.
      t->NvAPI_GetAssociatedDisplayOutputId = [](N::DisplayHandle h, uint32_t* mask) {
        const uintptr_t d = reinterpret_cast<uintptr_t>(h);
        *mask = d == 1 ? 0x50u : d == 2 ? 0u : 0x80000000u;
        return N::NVAPI_OK;
      };
      N::setCurrent(t);
      auto g = std::make_shared<G::Api>();
      g->EnumDisplaySettingsExA = [](const char* name, uint32_t mode, G::DEVMODEA* dm, uint32_t flags) {
        EXPECT_EQ(mode, G::ENUM_CURRENT_SETTINGS);
        EXPECT_EQ(flags, 0u);
        EXPECT_EQ(dm->dmSize, 156u);
        // The last character of the device name is the display number, so DISPLAY3 starts at 1920
        // * 2 = 3840.
        const int d = name[std::strlen(name) - 1] - '0';
        dm->dmPositionX = 1920 * (d - 1);
        dm->dmPositionY = 0;
        dm->dmPelsWidth = 1920;
        dm->dmPelsHeight = 1080;
        // Counts quarter turns, so 3 stands for 270 degrees.
        dm->dmDisplayOrientation = d == 3 ? 3 : 0;
        return 1;
      };
      G::setCurrent(g);
    }
    void TearDown() override
    {
      N::setCurrent(nullptr);
      G::setCurrent(nullptr);
    }
    // Only the addresses matter; they serve as GPU handles.
    int gpuA = 0, gpuB = 0;
    N::Status initStatus = N::NVAPI_OK;
    std::vector<std::string> calls;
  };
} // namespace

TEST_F(SdtNvidia, NvidiaDisplaysNumberedFromOne)
{
  ScreenDetector detector;
  detector.scan();
  const QList<ScreenInfo>& r = detector.results();
  ASSERT_EQ(r.size(), 3);
  // GPUs are numbered by their place in the physical GPU list. A display on two of them lists
  // both, but takes the board name of the first.
  EXPECT_EQ(r[0].gpu, "GPU-0:GPU-1");
  EXPECT_EQ(r[0].gpuName, "Board A");
  EXPECT_EQ(r[0].connection, "DFP-4");
  EXPECT_EQ(r[0].geometry, (ScreenInfo::Geometry{0, 0, 1920, 1080}));
  EXPECT_EQ(r[0].name, "");
  EXPECT_EQ(r[1].gpu, "GPU-1");
  EXPECT_EQ(r[1].connection, "DFP-0");
  EXPECT_EQ(r[2].connection, "DFP-31");
  EXPECT_EQ(r[2].rotation, 270000);
  // The size is used as reported: 3840 + 1920 = 5760, with no exchange of width and height for the
  // rotated display.
  EXPECT_EQ(r[2].geometry, (ScreenInfo::Geometry{3840, 0, 5760, 1080}));
  for (int i = 0; i < 3; ++i)
  {
    EXPECT_EQ(r[i].number, i + 1);
    EXPECT_EQ(r[i].keyIndex, 0);
  }
  // Each successful initialisation is paired with one unload at the end of the scan.
  EXPECT_EQ(calls, (std::vector<std::string>{"Initialize", "Unload"}));

  // A copy keeps its results; a scan replaces them completely.
  const ScreenDetector copy = detector;
  // With NvAPI refusing to start, the second scan has no NVIDIA displays to report and must not
  // keep the old ones.
  initStatus = -2;
  detector.scan();
  EXPECT_TRUE(detector.results().isEmpty()); // no GUI application here: no Qt screens
  EXPECT_EQ(copy.results().size(), 3);
  ScreenDetector moved = std::move(const_cast<ScreenDetector&>(copy));
  EXPECT_EQ(moved.results().size(), 3);
}

TEST(ScreenDetector, QtFallbackUnderXvfbListsBothScreens)
{
  QProcess child;
  // Keeps error output apart from the standard output, which is compared line by line below.
  child.setProcessChannelMode(QProcess::SeparateChannels);
  // Arguments before the lone "--" set up the two virtual screens; what follows is the program to
  // run on them.
  child.start(QString(GLIMRA_SOURCE_ROOT) + "/scripts/with-xvfb.sh",
              {"--screen", "800x600x24", "--screen", "1024x768x24", "--", QString(GLIMRA_SCREEN_CHILD)});
  ASSERT_TRUE(child.waitForFinished(60000));
  const QString out = QString::fromUtf8(child.readAllStandardOutput());
  ASSERT_EQ(child.exitCode(), 0) << out.toStdString() << child.readAllStandardError().toStdString();
  // Both rectangles begin at 0 0, because these are separate X screens with their own coordinates,
  // not parts of one desktop.
  EXPECT_EQ(out.split('\n', Qt::SkipEmptyParts),
            (QStringList{"|default||screen0|0|0 0 800 600|0|0", "|default||screen1|0|0 0 1024 768|1|0"}));
}
