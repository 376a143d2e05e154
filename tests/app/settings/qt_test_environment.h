#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

namespace tradebar::testing {

// One QApplication on the offscreen platform for the whole test program.
class TQtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    FApplication = std::make_unique<QApplication>(FArgc, FArgv);
  }
  void TearDown() override { FApplication.reset(); }

 private:
  int FArgc = 1;
  char FName[16] = "settings-test";
  char* FArgv[2] = {FName, nullptr};
  std::unique_ptr<QApplication> FApplication;
};

// Runs the event loop until aDone or aSeconds have passed: what the bar posts from other threads lands.
inline bool WaitFor(const std::function<bool()>& aDone, int aSeconds = 5) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(aSeconds);
  while (!aDone()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace tradebar::testing
