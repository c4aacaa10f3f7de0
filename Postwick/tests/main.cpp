// Test entry: the SMTP client and the sink's child process want a Qt
// application object; logging starts so that expected messages show.
#include <Torvik/log/Trace.hpp>

#include <QtCore/QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
  QCoreApplication app(argc, argv);
  Torvik::Trace::initialize(Torvik::FlagsT<Torvik::Trace::InitFlags>(Torvik::Trace::DefaultFilters));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
