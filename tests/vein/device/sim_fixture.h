#pragma once
// Test fixture: the library's device object runs on simulated readers and a fake clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "DigivasDevice.h"
#include "platform/clock.h"
#include "reader.h"
#include "sim/sim_reader.h"

namespace digivas_test {

using digivas::sim::Event;
using digivas::sim::Record;

// A recognisable 8192-byte controller program.
inline std::vector<uint8_t> testFirmware() {
  std::vector<uint8_t> fw(digivas::kFirmwareSize);
  for (size_t i = 0; i < fw.size(); ++i) fw[i] = static_cast<uint8_t>((i * 7 + 3) & 0xFF);
  return fw;
}

class SimReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvlLib_Free();
    kvlLib_SetAbort(0);
    clock_ = std::make_unique<platform::ScopedFakeClock>();
    digivas::setDeviceFirmware(testFirmware());
    transcript_ = std::make_shared<digivas::sim::Transcript>();
  }
  void TearDown() override {
    kvlLib_Free();
    kvlLib_SetAbort(0);
    digivas::setHostFactory({});
    digivas::setDeviceFirmware({});
    clock_.reset();
  }

  // Installs `count` readers with the given configuration and source (default source when null).
  std::shared_ptr<digivas::sim::SimulatedReader> addReaders(
      int count, digivas::sim::ReaderConfig cfg = {},
      std::unique_ptr<digivas::sim::FingerImageSource> source = nullptr) {
    for (int i = 0; i < count; ++i) {
      readers_.push_back(std::make_shared<digivas::sim::SimulatedReader>(cfg, i == 0 ? std::move(source) : nullptr));
    }
    auto readers = readers_;
    auto t = transcript_;
    digivas::setHostFactory([readers, t, this] {
      ++hostsMade_;
      return std::make_unique<digivas::sim::SimulatedHost>(readers, t);
    });
    return readers_.front();
  }

  // Init, open reader 0 (a finger on it) and read its information; the transcript starts empty
  // afterwards.
  T_INFO openReader(int count = 1, digivas::sim::ReaderConfig cfg = {},
                    std::unique_ptr<digivas::sim::FingerImageSource> source = nullptr) {
    addReaders(count, cfg, std::move(source));
    readers_.front()->setFingerState(KVL_FINGER_PLACED);
    EXPECT_TRUE(kvlLib_Init());
    EXPECT_TRUE(kvlLib_Open(0));
    T_INFO info{};
    EXPECT_TRUE(kvlLib_GetInfo(&info));
    transcript_->clear();
    return info;
  }

  std::shared_ptr<digivas::sim::SimulatedReader> reader(size_t i = 0) { return readers_.at(i); }
  std::vector<Record> records() const { return transcript_->records(); }
  std::vector<Record> controls(uint8_t request) const {
    std::vector<Record> out;
    for (auto& r : transcript_->records())
      if (r.event == Event::Control && r.request == request) out.push_back(r);
    return out;
  }
  size_t countEvents(Event e) const {
    auto rs = transcript_->records();
    return static_cast<size_t>(std::count_if(rs.begin(), rs.end(), [&](const Record& r) { return r.event == e; }));
  }
  platform::FakeClock& clock() { return clock_->clock(); }

  std::unique_ptr<platform::ScopedFakeClock> clock_;
  std::shared_ptr<digivas::sim::Transcript> transcript_;
  std::vector<std::shared_ptr<digivas::sim::SimulatedReader>> readers_;
  int hostsMade_ = 0;
};

}  // namespace digivas_test
