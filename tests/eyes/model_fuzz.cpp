// Feeds arbitrary bytes to the model parser and, when they parse, to positioner creation
// and one small search.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "positioner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto model = pupil::ParseSharedModel(data, size);
  if (!model) return 0;
  pupil::CEyePositionClass* p = pupil::CreatePositioner(model);
  if (!p) return 0;
  // Large fuzzed cascades would make a search slow without finding anything new.
  size_t weaks = 0;
  for (const auto& c : model->cascades)
    for (const auto& s : c.stages) weaks += s.weaks.size();
  if (weaks < 2000) {
    std::vector<uint8_t> img(96 * 80);
    for (size_t i = 0; i < img.size(); ++i) img[i] = uint8_t(i * 37 % 256);
    EyePositionResult r;
    FaceRect f{8, 4, 88, 76, 0, 0};
    pupil::FindPupils(&r, p, img.data(), 96, 80, f);
    double share = 0;
    pupil::EyeOpenClose(&share, p, 10, 10, 34, 40, img.data(), 96, 80, 1, 0.0f, 1.0f);
  }
  pupil::DestroyPositioner(p);
  return 0;
}
