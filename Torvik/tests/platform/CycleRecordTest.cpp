// Tests of CycleRecord: shares, the report lines and reset.
#include <Torvik/platform/CycleRecord.hpp>

#include "support/TraceTestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>

using Torvik::CycleRecord;

namespace
{
  class CycleRecordTest : public ::testing::Test
  {
  protected:
    static void SetUpTestSuite() { TraceTestSupport::initializeBare(); }
  };

  /// Charges roughly `cycles` to the slot; the exact count does not matter
  /// to the tests, which only look at sums and shares.
  void spend(CycleRecord& record, unsigned slot)
  {
    record.getTicks();
    volatile int sink = 0;
    for (int i = 0; i < 1000; ++i)
      sink = sink + i;
    record.getNewTime(slot);
  }
}

TEST_F(CycleRecordTest, NormalizeAndReport)
{
  CycleRecord record(3);
  EXPECT_EQ(record.size(), 3u);
  spend(record, 0);
  spend(record, 1);
  const double total = record.cycles(0) + record.cycles(1);
  ASSERT_GT(total, 0.0);
  EXPECT_DOUBLE_EQ(record.normalize(), total);
  EXPECT_NEAR(record.cycles(0) + record.cycles(1), 1.0, 1e-12);
  EXPECT_EQ(record.cycles(2), 0.0);

  record.reset();
  EXPECT_EQ(record.size(), 3u);
  for (unsigned i = 0; i < 3; ++i)
    EXPECT_EQ(record.cycles(i), 0.0);

  TraceTestSupport::Capture capture;
  EXPECT_EQ(record.normalize(), 0.0);
  record.finalReport();
  EXPECT_EQ(capture.texts(), (QStringList{"CPU cycles  0   0.00", "CPU cycles  1   0.00", "CPU cycles  2   0.00"}));

  CycleRecord empty(0);
  EXPECT_EQ(empty.normalize(), 0.0);
}

// The report gives each slot's share in percent with two decimals.
TEST_F(CycleRecordTest, ReportOfShares)
{
  CycleRecord record(2);
  spend(record, 0);
  spend(record, 1);
  spend(record, 1);
  const double a = record.cycles(0), b = record.cycles(1);
  TraceTestSupport::Capture capture;
  record.finalReport();
  EXPECT_EQ(capture.texts(), (QStringList{QString::asprintf("CPU cycles  0   %.2lf", a / (a + b) * 100.0),
                                          QString::asprintf("CPU cycles  1   %.2lf", b / (a + b) * 100.0)}));
}
