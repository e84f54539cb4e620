// Small hand-made cascade models for the tests: every stage output is set by constant
// tables, so which windows pass and with which margins is known in advance.
#pragma once
#include <memory>
#include <vector>

#include "cascade.h"

namespace pupiltest {

// A weak classifier whose output is `value` whatever the window.
inline pupil::WeakClassifier constWeak(double value) {
  pupil::WeakClassifier w;
  w.offset = 0;
  w.scale = 1;
  w.rectCount = 2;
  w.rects = {{1, 0, 0, 2, 2}, {-1, 2, 0, 4, 2}};
  w.lastBin = 0;
  w.table = {value};
  return w;
}

// A stage whose sum is `sum` (one constant weak classifier) with threshold `threshold`.
inline pupil::Stage constStage(double sum, double threshold) {
  pupil::Stage s;
  s.weaks = {constWeak(sum)};
  s.weakCount = 1;
  s.threshold = threshold;
  s.nesting.lastIndex = 0;
  s.nesting.values = {0.0};
  return s;
}

inline pupil::CascadeModel cascade(int w, int h, std::vector<pupil::Stage> stages) {
  pupil::CascadeModel c;
  c.width = w;
  c.height = h;
  c.stages = std::move(stages);
  c.stageCount = int(c.stages.size());
  return c;
}

// Seven cascades of the shipped geometry's windows; every stage passes with margin 1, so
// every window is accepted by branch A with score k and every pair with score 33.
inline std::shared_ptr<pupil::ModelSet> acceptAllModel(int trunkStages = 2, int branchStages = 5, int pairStages = 34) {
  auto m = std::make_shared<pupil::ModelSet>();
  auto stages = [](int n) { return std::vector<pupil::Stage>(size_t(n), constStage(1.0, 0.0)); };
  m->cascades = {cascade(24, 32, stages(trunkStages)),  cascade(24, 32, stages(branchStages)),
                 cascade(24, 32, stages(branchStages)), cascade(24, 32, stages(trunkStages)),
                 cascade(24, 32, stages(branchStages)), cascade(24, 32, stages(branchStages)),
                 cascade(28, 16, stages(pairStages))};
  m->cascadeCount = 7;
  return m;
}

}  // namespace pupiltest
