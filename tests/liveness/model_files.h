#pragma once
// Small hand-made model files for the tests, written into a temporary folder.
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "model_io.h"

namespace nictora_test {

using nictora_tools::StageOut;
using nictora_tools::WeakOut;

// Removes this process's folder of model files when the process ends.
struct TempRoot {
  std::filesystem::path path = std::filesystem::temp_directory_path() / ("nictora_test_" + std::to_string(getpid()));
  ~TempRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};
inline TempRoot tempRoot;

inline std::string TempDir(const std::string& name) {
  // One folder per process, so that test processes running side by side never share files.
  std::filesystem::path p = tempRoot.path / name;
  std::filesystem::create_directories(p);
  return p.string();
}

// A blink cascade of one weak learner whose every bin adds `value`; threshold `thr`.
inline std::vector<uint8_t> ConstantBlinkCascade(double value, double thr) {
  WeakOut w{0, std::vector<double>(64, value)};
  return nictora_tools::CascadeBytes({StageOut{thr, {w}}});
}

// An eye cascade of one weak learner on code 0: `hit` for code `code`, `miss` otherwise.
inline std::vector<uint8_t> EyeCascade(int code, double hit, double miss) {
  WeakOut w{0, std::vector<double>(256, miss)};
  w.table[size_t(code)] = hit;
  return nictora_tools::CascadeBytes({StageOut{0.0, {w}}});
}

struct ModelSet {
  std::string paths[5];
};

// Writes five files into dir; an empty vector leaves that file out.
inline ModelSet WriteModels(const std::string& dir, const std::vector<uint8_t>& m0, const std::vector<uint8_t>& m1,
                            const std::vector<uint8_t>& m2, const std::vector<uint8_t>& m3,
                            const std::vector<uint8_t>& m4) {
  ModelSet s;
  const std::vector<uint8_t>* all[5] = {&m0, &m1, &m2, &m3, &m4};
  for (int k = 0; k < 5; ++k) {
    s.paths[k] = dir + "/QuvoModel" + std::to_string(k) + ".dat";
    std::filesystem::remove(s.paths[k]);
    if (!all[k]->empty()) nictora_tools::WriteBytes(s.paths[k], *all[k]);
  }
  return s;
}

inline std::vector<uint8_t> Vector(size_t n, double v) { return nictora_tools::VectorBytes(std::vector<double>(n, v)); }

}  // namespace nictora_test
