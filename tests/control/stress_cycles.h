#pragma once
// What the face and finger-vein stress tests share: how many cycles to run, and the check
// that a cycle ended in exactly the stops its requests owe (a late second stop would show
// within a few more message waits).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "SentrovaCtrl.h"
#include "platform/window.h"

namespace stress {

// SENTROVA_STRESS_CYCLES, or `byDefault` (a long run: 1000).
inline int CyclesToRun(int byDefault) {
  const char* s = std::getenv("SENTROVA_STRESS_CYCLES");
  const int n = s ? std::atoi(s) : 0;
  return n > 0 ? n : byDefault;
}

// SENTROVA_STRESS_SEED, or `byDefault`; printed on standard error, so that a failing run can
// be repeated with the same sequence.
inline uint32_t SeedToUse(const char* test, uint32_t byDefault) {
  const char* s = std::getenv("SENTROVA_STRESS_SEED");
  const uint32_t seed = s && *s ? static_cast<uint32_t>(std::strtoul(s, nullptr, 10)) : byDefault;
  std::fprintf(stderr, "%s: seed %u (SENTROVA_STRESS_SEED=%u repeats this sequence)\n", test, seed, seed);
  return seed;
}

// A choice among `n` that depends only on the seed, the cycle and which choice of the cycle
// it is, never on how many choices the threads' timing let come before it.
inline int Choice(uint32_t seed, int cycle, int slot, int n) {
  std::seed_seq seq{seed, static_cast<uint32_t>(cycle), static_cast<uint32_t>(slot)};
  std::mt19937 rng(seq);
  return static_cast<int>(rng() % static_cast<uint32_t>(n));
}

// Pumps a few more message waits, then expects exactly `model` enrolment stops and `recog`
// verification stops in all; `count(dispid)` counts what the page has received.
template <typename CountFn>
void ExpectExactStops(sentrova::CSentrovaCtrl& ctrl, const CountFn& count, int model, int recog) {
  for (int i = 0; i < 3; ++i) {
    platform::waitForMessage(ctrl.Window(), 10);
    ctrl.PumpMessages();
  }
  EXPECT_EQ(count(sentrova::DISPID_OnFaceModelStop), model);
  EXPECT_EQ(count(sentrova::DISPID_OnFaceRecogStop), recog);
}

}  // namespace stress
