// Every test executable runs inside a QCoreApplication so that Tasks, timers and Qt networking
// have an event loop to resume on; plain tests simply never spin it.
#include <QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
