// main.cpp - the test program of Tandel: a Qt application (the storage posts
// to the main thread), logging set up, and the private PostgreSQL cluster.
#include "TandelTestSupport.hpp"

#include <Torvik/Trace.hpp>

#include <QtCore/QCoreApplication>

#include <gtest/gtest.h>

#include <cstring>

int main(int argc, char** argv)
{
  QCoreApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  Torvik::Trace::initialize(Torvik::FlagsT<Torvik::Trace::InitFlags>(Torvik::Trace::DefaultFilters));
  bool listing = false;
  for (int i = 1; i < argc; ++i)
    listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
  if (!listing)
    TandelTest::ensureCluster();
  const int result = RUN_ALL_TESTS();
  TandelTest::stopOwnCluster();
  return result;
}
