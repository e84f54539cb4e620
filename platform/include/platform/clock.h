#pragma once
// Steady (monotonic) clock used for every timeout and timing rule in the system.
// Tests install a FakeClock so that waits and time limits cost no real seconds.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/export.h"

namespace platform {

class PLATFORM_API ClockSource {
 public:
  virtual ~ClockSource();
  virtual int64_t nowMicros() = 0;
  // Blocks the caller for the given time (a fake clock advances instead).
  virtual void sleepMicros(int64_t us) = 0;
  // Waits on `cv` (with `lock` held on entry and on return) for at most `us` of this clock;
  // may return early, when notified or spuriously, so the caller re-checks its condition and
  // its deadline (read on this clock). By default: `lock` released, sleepMicros(us), retaken.
  virtual void waitOn(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t us);
};

// The real steady clock (CLOCK_MONOTONIC through std::chrono::steady_clock).
class PLATFORM_API SteadyClock final : public ClockSource {
 public:
  int64_t nowMicros() override;
  void sleepMicros(int64_t us) override;
  void waitOn(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t us) override;
};

// A manual clock: time moves only when the test advances it, or when a sleeper
// sleeps (auto-advance), so timed loops run at full speed and deterministically.
class PLATFORM_API FakeClock final : public ClockSource {
 public:
  explicit FakeClock(int64_t startMicros = 1'000'000, bool autoAdvance = true);
  int64_t nowMicros() override;
  void sleepMicros(int64_t us) override;
  // Auto-advance: time jumps by `us` at once (nothing else would move it). Manual: a short
  // real-time wait on `cv`, so that a notification or the test's advance is seen promptly.
  void waitOn(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t us) override;
  void advanceMicros(int64_t us);
  void advanceMillis(int64_t ms) { advanceMicros(ms * 1000); }
  void setAutoAdvance(bool on);
  // Threads blocked in sleepMicros (manual mode); lets a test wait for a sleeper.
  int sleepers();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t now_;
  bool autoAdvance_;
  int sleepers_ = 0;
};

// Process-wide source; nullptr restores the real clock. The caller keeps ownership.
PLATFORM_API void setClockSource(ClockSource* source);
PLATFORM_API ClockSource& clockSource();

PLATFORM_API int64_t nowMicros();
PLATFORM_API int64_t nowMillis();
PLATFORM_API void sleepMillis(int64_t ms);
PLATFORM_API void sleepMicros(int64_t us);
// ClockSource::waitOn of the process-wide source.
PLATFORM_API void waitOn(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t us);

// Installs a fake clock for the lifetime of the object (tests).
class PLATFORM_API ScopedFakeClock {
 public:
  explicit ScopedFakeClock(int64_t startMicros = 1'000'000, bool autoAdvance = true);
  ~ScopedFakeClock();
  FakeClock& clock() { return clock_; }

 private:
  FakeClock clock_;
  ClockSource* previous_;
};

}  // namespace platform
