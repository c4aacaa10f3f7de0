// Test entry: the session tests pump Qt events (sockets, timers), which want a
// Qt application object; without one Qt makes thread data of its own for the
// main thread and never frees it.
#include <QtCore/QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
