// Samples as tagged binary streams: golden streams of every format version
// against a python3 oracle, read-back, text dumps, hostile streams, clones.
#include <Gestra/touch/CircleMarkerResults.hpp>
#include <Gestra/touch/PenMarkerResults.hpp>
#include <Gestra/touch/Sample.hpp>
#include <Gestra/touch/SampleData.hpp>
#include <Gestra/touch/SquareMarkerResults.hpp>

#include <TestSupport/LogCapture.hpp>

#include <Torvik/formats/BinaryData.hpp>
#include <Torvik/io/TemporaryDir.hpp>

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

using Gestra::SampleData;

namespace
{
  // The folder comes from the source path baked in at compile time, so the sources must still be
  // there when the test runs. A relative path is resolved against the working directory.
  QString encodingTestDir() { return QFileInfo(QStringLiteral(__FILE__)).absolutePath(); }

  // An environment variable that is set but empty counts as unset, and the folder beside the
  // sources is used.
  QString encodingDataDir()
  {
    const QByteArray fromEnv = qgetenv("ZORV_TEST_DATA");
    return fromEnv.isEmpty() ? encodingTestDir() + QStringLiteral("/data") : QString::fromLocal8Bit(fromEnv);
  }

  // A file that cannot be opened and an empty file both give an empty array. Callers that compare
  // two files must first check that one of them is not empty.
  QByteArray encodingReadFile(const QString& path)
  {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
      return QByteArray();
    return file.readAll();
  }

  // Copies everything from the start up to `total()`, wherever the read position stands, so a
  // buffer that was just written needs no rewind first.
  QByteArray encodingBytes(const Torvik::BinaryData& data) { return QByteArray(data.data(), int(data.total())); }

  /// A buffer holding a copy of `bytes`, read position 0.
  void encodingFill(Torvik::BinaryData& data, const QByteArray& bytes)
  {
    // The size has to be set before the copy, because `memcpy` writes straight into the buffer's
    // storage.
    data.setTotal(static_cast<unsigned>(bytes.size()));
    // An empty array is a real input here: the prefix test starts with 0 bytes, and then there may
    // be no storage to copy into.
    if (!bytes.isEmpty())
      std::memcpy(data.data(), bytes.constData(), static_cast<size_t>(bytes.size()));
    data.rewind();
  }

  // All locations derive from `base`, so no two of them are equal and a swapped field shows up.
  // Base 1 gives first location (1, 2), location (1.5, 2.5) and raw location (15, 25); the values
  // have exact float forms, so tests can compare with ==.
  Gestra::FingerData encodingFinger(Gestra::ObjectId id, Gestra::ObjectId hand, int count, float q, float base)
  {
    Gestra::FingerData finger;
    finger.id = id;
    finger.handId = hand;
    finger.sampleCount = count;
    finger.trackingQuality = q;
    finger.initLocation = {base, base + 1};
    finger.location = {base + 0.5f, base + 1.5f};
    finger.rawLocation = {base * 10 + 5, base * 10 + 15};
    return finger;
  }

  /// The sample of the golden streams (the oracle holds the same values).
  void encodingGoldenSample(SampleData& data)
  {
    data.index = 4660;
    // Fingers 10 and 11 name hand 20. Finger 12 has hand -1 and appears in no hand's list.
    data.fingers = {encodingFinger(10, 20, 1, 0.5f, 1), encodingFinger(11, 20, 2, 0.75f, 3),
                    encodingFinger(12, -1, 3, 1.0f, 5)};
    data.fingers[0].motion = {0.25f, -0.25f};
    data.fingers[0].tipDirection = {0, 1};
    data.fingers[1].motion = {0.5f, 0.5f};
    data.fingers[1].tipDirection = {1, 0};
    data.fingers[2].motion = {-1, 2};
    data.fingers[2].tipDirection = {0.5f, 0.5f};
    Gestra::HandData hand;
    hand.id = 20;
    hand.sampleCount = 4;
    hand.location = {100.5f, 200.25f};
    hand.fingerCount = 2;
    // The entries are positions in `data.fingers`, not ids: 0 and 1 mean fingers 10 and 11. They
    // must agree with `fingerCount` and with the `handId` of those fingers.
    hand.fingerIndices[0] = 0;
    hand.fingerIndices[1] = 1;
    // The hand points back at the very object being filled, so that sample has to stay where it is
    // while the hand is in use.
    hand.owner = &data;
    data.hands = {hand};
    Gestra::PenData pen;
    pen.id = 30;
    pen.sampleCount = 2;
    pen.location = {300, 400};
    // 17 is 16 + 1, so this one pen has both optional parts, raw location and pressure, in a
    // version 3 stream.
    pen.flags = Torvik::FlagsT<Torvik::PenEvent::Flag, unsigned>(17u);
    pen.rawLocation = {3, 4};
    pen.pressure = 0.75f;
    data.pens = {pen};

    auto squares = std::make_shared<Gestra::SquareMarkerResults>();
    auto& square = squares->findOrCreate(40);
    // The marker gets a pointer to the results that hold it, and its id 40 must repeat the one
    // given to `findOrCreate`.
    square.set(squares.get(), {50, 60}, 0.5f, 1234, 40, 6);
    square.setCorners({Geomi::Vector2T<float>(49, 59), {51, 59}, {51, 61}, {49, 61}});
    auto circles = std::make_shared<Gestra::CircleMarkerResults>();
    auto circle = std::make_unique<Gestra::CircleMarkerResults::CircleMarker>();
    circle->set(circles.get(), {70, 80}, 1.25f, 99, 41, 7);
    // Ownership moves into the results here, so the marker must be set up before this line;
    // afterwards `circle` is null.
    circles->markers().push_back(std::move(circle));
    data.cvResults[Gestra::SquareMarkerResults::typeName] = squares;
    data.cvResults[Gestra::CircleMarkerResults::typeName] = circles;
    // This comes last because it builds `data.markers` from the results present now. Circle 41
    // lands at position 0 and square 40 at position 1, although the squares were added first;
    // other tests index the list on that basis.
    data.fillMarkerData();
  }

  // Goes through a file because the text form of `write` takes a `FILE*`. A path that cannot be
  // opened gives a null string, which then fails the caller's comparison.
  QString encodingDump(const Gestra::Sample& sample, const QString& path)
  {
    FILE* file = std::fopen(path.toLocal8Bit().constData(), "w");
    if (!file)
      return QString();
    sample.write(file);
    // Closing flushes the stdio buffer; reading the file before that could miss the end of the
    // text.
    std::fclose(file);
    return QString::fromUtf8(encodingReadFile(path));
  }

  /// The stream header with the given counts and nothing after them.
  Torvik::BinaryData encodingHeader(int headerVersion, int fingers)
  {
    Torvik::BinaryData data;
    // The cast keeps the bit pattern of a value that is too large for a signed 32-bit integer.
    data.writeInt32(static_cast<int32_t>(0x87654321u));
    data.writeInt32(headerVersion);
    data.writeInt64(1);
    data.writeInt32(fingers);
    // The position is left behind the last write, so callers can append further sections. They
    // have to rewind before loading.
    return data;
  }
} // namespace

// The streams of versions 0 to 3 equal the oracle's bytes and the stored
// golden files; read back they give the stored text dumps.
TEST(SampleEncodingTest, GoldenStreams)
{
  const QString python = QStandardPaths::findExecutable("python3");
  // A missing interpreter fails the test instead of skipping it.
  ASSERT_FALSE(python.isEmpty()) << "python3 is needed for the stream oracle";
  Torvik::TemporaryDir dir;
  ASSERT_FALSE(dir.path().isEmpty());
  QProcess oracle;
  oracle.start(python, {encodingTestDir() + "/sample_stream_oracle.py", dir.path()});
  // Also false when the process could not start, hence `errorString` in the message. The limit is
  // 30 seconds.
  ASSERT_TRUE(oracle.waitForFinished(30000)) << oracle.errorString().toStdString();
  ASSERT_EQ(oracle.exitCode(), 0) << oracle.readAllStandardError().toStdString();

  SampleData sample;
  encodingGoldenSample(sample);
  for (int version = 0; version <= 3; ++version)
  {
    SCOPED_TRACE(version);
    const QString name = QStringLiteral("sample-v%1").arg(version);
    Torvik::BinaryData written;
    Gestra::Sample(&sample).write(&written, version);
    const QByteArray expected = encodingReadFile(dir.path() + "/" + name + ".bin");
    // Without this check a missing oracle file and an empty stream would compare as equal.
    ASSERT_FALSE(expected.isEmpty());
    // Hex text keeps a mismatch readable in the failure output.
    EXPECT_EQ(encodingBytes(written).toHex(), expected.toHex());
    const QByteArray stored = encodingReadFile(encodingDataDir() + "/samples/" + name + ".bin");
    EXPECT_EQ(stored, expected) << "the stored golden stream differs from the oracle";
    const QByteArray storedText = encodingReadFile(encodingDataDir() + "/samples/" + name + ".txt");
    EXPECT_EQ(storedText, encodingReadFile(dir.path() + "/" + name + ".txt"));

    Torvik::BinaryData in;
    // Reading starts from the stored file, not from the bytes just written, so a writer and a
    // reader that are wrong in the same way cannot cover for each other.
    encodingFill(in, stored);
    SampleData read;
    ASSERT_TRUE(read.load(&in, nullptr));
    // The reader must use up the whole stream; success with bytes left over would mean that a
    // section was skipped.
    EXPECT_EQ(in.pos(), in.total());
    EXPECT_EQ(encodingDump(Gestra::Sample(&read), dir.path() + "/" + name + ".dump").toStdString(),
              storedText.toStdString());
    EXPECT_EQ(read.index, 4660);
    ASSERT_EQ(read.fingers.size(), 3u);
    EXPECT_EQ(read.fingers[2].handId, -1);
    EXPECT_EQ(read.fingers[1].tipDirection.x, 1.0f);
    EXPECT_EQ(read.fingers[0].rawLocation.y, 25.0f);
    // The owner is the sample that was read into, not the one that was written.
    EXPECT_EQ(read.hands[0].owner, &read);
    // With no previous sample, the first location falls back to the current one, here (100.5,
    // 200.25).
    EXPECT_EQ(read.hands[0].initLocation, read.hands[0].location);

    // The versions differ in where pen 30 ends up and in how much of it survives.
    switch (version)
    {
    case 0:
      EXPECT_TRUE(read.pens.empty());
      // In version 0 the pen travels as one more square marker: 40 and 30 make two.
      EXPECT_EQ(read.findCVResults("SquareMarkerTracker")->markerCount(), 2u);
      EXPECT_EQ(read.findMarker(30)->code(), 0xFFFFFFFFFFD00D1Eull);
      break;
    case 1:
      EXPECT_TRUE(read.pens.empty());
      // In version 1 the pen has a marker section of its own, but is still read back as a plain
      // marker and not as a pen.
      ASSERT_NE(read.findCVResults("PenTracker"), nullptr);
      EXPECT_EQ(read.findCVResults("PenTracker")->markerCount(), 1u);
      EXPECT_EQ(read.findMarker(30)->type, Gestra::TYPE_MARKER);
      break;
    case 2:
      ASSERT_EQ(read.pens.size(), 1u);
      // Version 2 has real pen records, yet without flags, pressure and raw location, so these
      // come back as zero although the source had 17, 0.75 and (3, 4).
      EXPECT_EQ(read.pens[0].flags.value(), 0u);
      EXPECT_EQ(read.pens[0].pressure, 0.0f);
      EXPECT_EQ(read.pens[0].rawLocation.x, 0.0f);
      break;
    default:
      ASSERT_EQ(read.pens.size(), 1u);
      EXPECT_EQ(read.pens[0].flags.value(), 17u);
      EXPECT_EQ(read.pens[0].pressure, 0.75f);
      EXPECT_EQ(read.pens[0].rawLocation.y, 4.0f);
      EXPECT_EQ(read.pens[0].location.x, 300.0f);
      break;
    }
  }
}

// Pen records: flags 1 carry the pressure only, flags 16 the raw location only;
// a "PenTracker" entry of the sample itself is never written; negative
// versions drop the pens.
TEST(SampleEncodingTest, PenRecordsAndSections)
{
  for (unsigned flags : {1u, 16u})
  {
    SCOPED_TRACE(flags);
    SampleData sample;
    sample.pens.resize(1);
    sample.pens[0].flags = Torvik::FlagsT<Torvik::PenEvent::Flag, unsigned>(flags);
    sample.pens[0].pressure = 0.5f;
    sample.pens[0].rawLocation = {7, 8};
    auto penResults = std::make_shared<Gestra::PenMarkerResults>();
    penResults->findOrCreate(3).id = 3;
    sample.cvResults["PenTracker"] = penResults;
    sample.fillMarkerData();
    Torvik::BinaryData data;
    sample.write(&data, 3);
    data.rewind();
    SampleData read;
    ASSERT_TRUE(read.load(&data, nullptr));
    // The source sets both pressure and raw location in either round, so a zero read back shows
    // that the flag kept the value out of the stream.
    EXPECT_EQ(read.pens[0].pressure, flags == 1 ? 0.5f : 0.0f);
    EXPECT_EQ(read.pens[0].rawLocation.x, flags == 16 ? 7.0f : 0.0f);
    // The source had a listed marker in its pen results; finding no results at all shows that the
    // section was left out.
    EXPECT_TRUE(read.cvResults.empty());
    EXPECT_TRUE(read.markers.empty());
  }

  SampleData sample;
  sample.pens.resize(2);
  Torvik::BinaryData data;
  sample.write(&data, -1);
  data.rewind();
  SampleData read;
  // The four pens already in the target must be gone after loading, which shows that `load`
  // replaces old content instead of adding to it.
  read.pens.resize(4);
  ASSERT_TRUE(read.load(&data, nullptr));
  EXPECT_TRUE(read.pens.empty());
  EXPECT_TRUE(read.cvResults.empty());
}

// The reader keeps the first location of objects it saw in `previous`.
TEST(SampleEncodingTest, PreviousGivesFirstLocations)
{
  SampleData previous;
  encodingGoldenSample(previous);
  previous.hands[0].initLocation = {1, 1};
  previous.pens[0].initLocation = {2, 2};
  // Position 1 is square marker 40, as the list is ordered in the golden sample.
  previous.markers[1]->initLocation = {3, 3};
  // The circle marker 41 is new in the next sample.
  previous.findCVResults("CircleTracker")->clearResults();
  // Rebuilds the list after the circle results were cleared, so that it no longer mentions marker
  // 41.
  previous.fillMarkerData();
  SampleData next;
  encodingGoldenSample(next);
  // Differs from the (1, 1) stored in `previous`, so the two possible sources of the first
  // location can be told apart.
  next.hands[0].location = {9, 9};
  next.hands.push_back(next.hands[0]);
  // A copy of hand 20 under an id that `previous` does not have. Matching goes by id, so this hand
  // takes its own location (9, 9) as its first one.
  next.hands[1].id = 21;
  Torvik::BinaryData data;
  next.write(&data, 3);
  data.rewind();
  SampleData read;
  ASSERT_TRUE(read.load(&data, &previous));
  EXPECT_EQ(read.hands[0].initLocation, Geomi::Vector2T<float>(1, 1));
  EXPECT_EQ(read.hands[1].initLocation, Geomi::Vector2T<float>(9, 9));
  EXPECT_EQ(read.pens[0].initLocation, Geomi::Vector2T<float>(2, 2));
  EXPECT_EQ(read.findMarker(40)->initLocation, Geomi::Vector2T<float>(3, 3));
  EXPECT_EQ(read.findMarker(41)->initLocation, read.findMarker(41)->location);
}

// A clone is a deep copy: its markers are new objects that belong to the clone's own results.
// Motion, velocity and `dt` come along, but a pen's `sourceDevice` does not and reads 0 instead of
// 77.
TEST(SampleEncodingTest, CloneCopiesWhatTheStreamLacks)
{
  SampleData source;
  encodingGoldenSample(source);
  source.dt = 0.125f;
  source.fingers[1].velocity = {5, 6};
  source.hands[0].motion = {1, 2};
  source.hands[0].trackingQuality = 0.25f;
  source.pens[0].velocity = {7, 8};
  source.markers[0]->motion = {9, 10};
  source.pens[0].sourceDevice = 77;
  Gestra::Sample handle(&source);
  Gestra::Sample copy;
  ASSERT_TRUE(copy.clone(handle));
  ASSERT_NE(copy.data(), &source);
  const SampleData& data = *copy.data();
  EXPECT_EQ(data.dt, 0.125f);
  EXPECT_EQ(data.fingers[1].velocity, Geomi::Vector2T<float>(5, 6));
  EXPECT_EQ(data.hands[0].motion, Geomi::Vector2T<float>(1, 2));
  EXPECT_EQ(data.hands[0].trackingQuality, 0.25f);
  EXPECT_EQ(data.pens[0].velocity, Geomi::Vector2T<float>(7, 8));
  EXPECT_EQ(data.pens[0].flags.value(), 17u);
  EXPECT_EQ(data.pens[0].sourceDevice, 0u);
  EXPECT_EQ(data.markers[0]->motion, Geomi::Vector2T<float>(9, 10));
  EXPECT_NE(data.markers[0], source.markers[0]);
  // A copied marker must point to the clone's results; a pointer to the source's would dangle once
  // the source is gone.
  EXPECT_EQ(data.markers[0]->origin(), data.findCVResults("CircleTracker").get());
  // The clone's data has to be released by hand. `handle` is not destroyed, because it refers to a
  // local variable.
  copy.destroy();

  Gestra::Sample none;
  // Cloning a null sample reports failure and leaves the target null.
  EXPECT_FALSE(copy.clone(none));
  EXPECT_TRUE(copy.isNull());

  Torvik::TemporaryDir dir;
  EXPECT_EQ(encodingDump(none, dir.path() + "/null.txt"), "SAMPLE is NULL\n");
}

// Malformed streams fail with their message; none makes a large allocation.
TEST(SampleEncodingTest, MalformedStreams)
{
  struct Row
  {
    const char* name;
    std::function<Torvik::BinaryData()> make;
    // The complete list of error traces in order, not just one that must occur. An empty list
    // means that the load fails without a trace.
    QStringList errors;
  };
  const auto withCount = [](int headerVersion, int fingers, std::function<void(Torvik::BinaryData&)> rest) {
    // Captures by copy, because the closure runs in the loop below, long after the arguments of
    // `withCount` are gone.
    return [=] {
      Torvik::BinaryData data = encodingHeader(headerVersion, fingers);
      rest(data);
      return data;
    };
  };
  // The finger count is written as given, apart from the number of positions that follow, so a row
  // can choose the two independently.
  const auto emptyHand = [](Torvik::BinaryData& d, int fingers, std::vector<int> positions) {
    d.writeInt32(1);
    d.writeInt32(0);
    d.writeInt64(20);
    d.writeVector2Float32({0, 0});
    d.writeInt32(fingers);
    for (int position : positions)
      d.writeInt32(position);
  };
  const std::vector<Row> rows = {
    {"wrong magic",
     [] {
       Torvik::BinaryData d;
       d.writeInt32(0x12345678);
       return d;
     },
     {}},
    {"5001 fingers", withCount(2, 5001, [](Torvik::BinaryData&) {}), {"Failed to read Sample header from BinaryData"}},
    {"negative fingers",
     withCount(2, -1, [](Torvik::BinaryData&) {}),
     {"Failed to read Sample header from BinaryData"}},
    {"5001 hands", withCount(2, 0, [](Torvik::BinaryData& d) { d.writeInt32(5001); }), {"Failed to read hand number"}},
    {"six fingers",
     withCount(2, 0,
               [&](Torvik::BinaryData& d) {
                 d.writeInt32(1);
                 // All six positions really follow, so the stream is not cut short inside the hand
                 // and the count itself is what gets refused.
                 emptyHand(d, 6, {0, 0, 0, 0, 0, 0});
               }),
     {"Failed to read hands from BinaryData"}},
    {"finger past the list",
     withCount(2, 0,
               [&](Torvik::BinaryData& d) {
                 d.writeInt32(1);
                 // The stream has no fingers, so even position 0 lies past the end of the list.
                 emptyHand(d, 1, {0});
                 // Zero pens and zero marker sections complete the stream, which leaves the
                 // position as the only reason to fail.
                 d.writeInt32(0);
                 d.writeInt32(0);
               }),
     {"Failed to read hands from BinaryData"}},
    {"pen count 2^31 - 1",
     withCount(2, 0,
               [](Torvik::BinaryData& d) {
                 d.writeInt32(0);
                 // The count must be refused before anything is sized by it.
                 d.writeInt32(INT_MAX);
               }),
     {"Failed to read pen count from BinaryData"}},
    {"5001 pens",
     withCount(2, 0,
               [](Torvik::BinaryData& d) {
                 d.writeInt32(0);
                 d.writeInt32(5001);
               }),
     {"Failed to read pen count from BinaryData"}},
    {"5001 sections",
     withCount(2, 0,
               [](Torvik::BinaryData& d) {
                 // Sections follow in a fixed order: fingers, hands, pens, marker sections. Each
                 // earlier count is 0 here, so that the reader reaches the one under test.
                 d.writeInt32(0);
                 d.writeInt32(0);
                 d.writeInt32(5001);
               }),
     {"Failed to read marker holder number"}},
    {"unknown marker type",
     withCount(2, 0,
               [](Torvik::BinaryData& d) {
                 d.writeInt32(0);
                 d.writeInt32(0);
                 d.writeInt32(1);
                 d.writeString("NoSuchTracker");
               }),
     {"Unknown marker type \"NoSuchTracker\""}},
    {"empty marker type",
     withCount(2, 0,
               [](Torvik::BinaryData& d) {
                 d.writeInt32(0);
                 d.writeInt32(0);
                 d.writeInt32(1);
                 // An empty name has its own message, distinct from that for a name the factory
                 // does not know.
                 d.writeString("");
               }),
     {"Could not read marker type information"}},
    {"square count 2^31 - 1 in 20 bytes",
     withCount(2, 0,
               [](Torvik::BinaryData& d) {
                 d.writeInt32(0);
                 d.writeInt32(0);
                 d.writeInt32(1);
                 d.writeString("SquareMarkerTracker");
                 d.writeInt32(0x74ABC8);
                 d.writeInt32(INT_MAX);
                 d.writeInt32(0);
                 // Takes back the zero just written, so the stream ends right behind the huge
                 // count with no marker data after it.
                 d.setTotal(d.total() - 4);
               }),
     {"SquareMarkerResults::read # Bad marker count 2147483647"}},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    Torvik::BinaryData data = row.make();
    data.rewind();
    // Starts after the stream was built, so only traces from `load` are compared.
    TestSupport::LogCapture capture;
    SampleData sample;
    EXPECT_FALSE(sample.load(&data, nullptr));
    EXPECT_EQ(capture.texts(Torvik::Trace::ERROR), row.errors);
    // A failed load may leave records behind, but never in the number a bad count asked for.
    EXPECT_LE(sample.fingers.size() + sample.hands.size() + sample.pens.size(), 5000u);
  }
}

// Every proper prefix of a valid stream fails.
TEST(SampleEncodingTest, EveryPrefixFails)
{
  SampleData sample;
  encodingGoldenSample(sample);
  for (int version = 0; version <= 3; ++version)
  {
    Torvik::BinaryData written;
    sample.write(&written, version);
    const QByteArray bytes = encodingBytes(written);
    TestSupport::LogCapture capture;
    // Runs from the empty stream to one byte short of the full one; the full length is left out
    // because it loads.
    for (int size = 0; size < bytes.size(); ++size)
    {
      Torvik::BinaryData prefix;
      encodingFill(prefix, bytes.left(size));
      // A fresh target each time, so nothing from the previous prefix can influence the result.
      SampleData read;
      EXPECT_FALSE(read.load(&prefix, nullptr)) << "version " << version << ", " << size << " bytes";
    }
  }
}
