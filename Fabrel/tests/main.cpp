// main.cpp - the test program of the data model: a Qt application (the
// engine posts work to the main thread) and logging set up.
#include <Torvik/Trace.hpp>

#include <QtCore/QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
  QCoreApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  Torvik::Trace::initialize(Torvik::FlagsT<Torvik::Trace::InitFlags>(Torvik::Trace::DefaultFilters));
  return RUN_ALL_TESTS();
}
