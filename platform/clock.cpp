#include "platform/clock.h"

#include <chrono>
#include <thread>

namespace platform {

ClockSource::~ClockSource() = default;

void ClockSource::waitOn(std::condition_variable&, std::unique_lock<std::mutex>& lock, int64_t us) {
  lock.unlock();
  sleepMicros(us);
  lock.lock();
}

int64_t SteadyClock::nowMicros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

void SteadyClock::sleepMicros(int64_t us) {
  if (us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
}

void SteadyClock::waitOn(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t us) {
  if (us > 0) cv.wait_for(lock, std::chrono::microseconds(us));
}

FakeClock::FakeClock(int64_t startMicros, bool autoAdvance) : now_(startMicros), autoAdvance_(autoAdvance) {}

int64_t FakeClock::nowMicros() {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

void FakeClock::sleepMicros(int64_t us) {
  std::unique_lock<std::mutex> lock(mu_);
  if (us <= 0) return;
  if (autoAdvance_) {
    now_ += us;
    cv_.notify_all();
    lock.unlock();
    std::this_thread::yield();
    return;
  }
  const int64_t until = now_ + us;
  ++sleepers_;
  cv_.wait(lock, [&] { return now_ >= until || autoAdvance_; });
  --sleepers_;
}

void FakeClock::waitOn(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t us) {
  if (us <= 0) return;
  bool autoAdvance;
  {
    std::lock_guard<std::mutex> own(mu_);
    autoAdvance = autoAdvance_;
    if (autoAdvance) {
      now_ += us;
      cv_.notify_all();
    }
  }
  if (autoAdvance) {
    lock.unlock();
    std::this_thread::yield();
    lock.lock();
    return;
  }
  cv.wait_for(lock, std::chrono::milliseconds(2));
}

void FakeClock::advanceMicros(int64_t us) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ += us;
  cv_.notify_all();
}

int FakeClock::sleepers() {
  std::lock_guard<std::mutex> lock(mu_);
  return sleepers_;
}

void FakeClock::setAutoAdvance(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  autoAdvance_ = on;
  cv_.notify_all();
}

namespace {
SteadyClock g_steady;
std::atomic<ClockSource*> g_source{nullptr};
}  // namespace

void setClockSource(ClockSource* source) { g_source.store(source); }

ClockSource& clockSource() {
  ClockSource* s = g_source.load();
  return s ? *s : g_steady;
}

int64_t nowMicros() { return clockSource().nowMicros(); }
int64_t nowMillis() { return clockSource().nowMicros() / 1000; }
void sleepMillis(int64_t ms) { clockSource().sleepMicros(ms * 1000); }
void sleepMicros(int64_t us) { clockSource().sleepMicros(us); }
void waitOn(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t us) {
  clockSource().waitOn(cv, lock, us);
}

ScopedFakeClock::ScopedFakeClock(int64_t startMicros, bool autoAdvance)
    : clock_(startMicros, autoAdvance), previous_(g_source.load()) {
  setClockSource(&clock_);
}

ScopedFakeClock::~ScopedFakeClock() { setClockSource(previous_); }

}  // namespace platform
