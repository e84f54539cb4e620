// Model files of the detector: look-up-table cascades and feature vectors, their
// loading with checks, and the detector handle's creation and destruction.
#include <cmath>
#include <cstring>
#include <new>

#include "nictora_internal.h"

namespace nictora {

namespace {

bool readBytes(std::FILE* f, void* dst, size_t n) { return std::fread(dst, 1, n, f) == n; }

bool readI32(std::FILE* f, int32_t& v) {
  uint8_t b[4];
  if (!readBytes(f, b, 4)) return false;
  v = static_cast<int32_t>(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
  return true;
}

bool readF64(std::FILE* f, double& v) {
  uint8_t b[8];
  if (!readBytes(f, b, 8)) return false;
  uint64_t u = 0;
  for (int i = 7; i >= 0; --i) u = (u << 8) | b[i];
  std::memcpy(&v, &u, 8);
  return true;
}

struct FileCloser {
  std::FILE* f;
  ~FileCloser() {
    if (f) std::fclose(f);
  }
};

}  // namespace

std::string NormaliseModelPath(const char* path) {
  std::string out;
  if (!path) return out;
  for (const char* p = path; *p; ++p) {
    char c = (*p == '\\') ? '/' : *p;
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  return out;
}

bool ReadCascade(std::FILE* f, Cascade& c) {
  FreeCascade(c);
  int32_t stages = 0;
  bool ok = f && readI32(f, stages) && stages >= 0 && stages <= kMaxStages;
  for (int32_t s = 0; ok && s < stages; ++s) {
    LutStage st;
    ok = readI32(f, st.weakCount) && st.weakCount >= 0 && st.weakCount <= kMaxWeakPerStage && readF64(f, st.threshold);
    for (int32_t w = 0; ok && w < st.weakCount; ++w) {
      LutWeakLearner wl;
      ok = readI32(f, wl.feature) && readBytes(f, &wl.lastBin, 1);
      if (!ok) break;
      wl.table.resize(size_t(wl.lastBin) + 1);
      for (double& t : wl.table)
        if (!(ok = readF64(f, t))) break;
      if (ok) st.weak.push_back(std::move(wl));
    }
    if (ok) c.stages.push_back(std::move(st));
  }
  if (!ok) {
    FreeCascade(c);
    return false;
  }
  c.stageCount = stages;
  return true;
}

void FreeCascade(Cascade& c) {
  c.stages.clear();
  c.stages.shrink_to_fit();
  c.stageCount = 0;
}

bool CascadeFits(const Cascade& c, int32_t featureLimit, int lastBin) {
  if (c.stageCount < 1 || size_t(c.stageCount) != c.stages.size()) return false;
  for (const LutStage& st : c.stages) {
    if (!std::isfinite(st.threshold) || size_t(st.weakCount) != st.weak.size()) return false;
    for (const LutWeakLearner& w : st.weak) {
      if (w.feature < 0 || w.feature >= featureLimit || w.lastBin != lastBin) return false;
      for (double t : w.table)
        if (!std::isfinite(t)) return false;
    }
  }
  return true;
}

bool ReadModelVector(const std::string& path, int32_t expected, std::vector<double>& out) {
  out.clear();
  FileCloser fc{std::fopen(path.c_str(), "rb")};
  if (!fc.f) return false;
  int32_t n = 0;
  if (!readI32(fc.f, n) || n != expected || n < 0 || n > kMaxVectorCount) return false;
  out.resize(size_t(n));
  for (double& v : out) {
    if (!readF64(fc.f, v) || !std::isfinite(v)) {
      out.clear();
      return false;
    }
  }
  return true;
}

void FreeBlinkClassifier(BlinkModel& m) {
  if (!m.loaded) return;
  for (Cascade& c : m.cascades) FreeCascade(c);
  m.cascades.clear();
  m.offsets.clear();
  m.scales.clear();
  m.featureCount = 0;
  m.loaded = false;
}

bool LoadBlinkClassifier(BlinkModel& m, const std::string& cascadePath, const std::string& offsetsPath,
                         const std::string& scalesPath) {
  m.loaded = false;
  m.cascadeCount = 1;
  m.cascades.assign(1, Cascade{});
  auto fail = [&m]() {
    for (Cascade& c : m.cascades) FreeCascade(c);
    m.cascades.clear();
    m.offsets.clear();
    m.scales.clear();
    m.featureCount = 0;
    return false;
  };
  {
    FileCloser fc{std::fopen(cascadePath.c_str(), "rb")};
    if (!fc.f || !ReadCascade(fc.f, m.cascades[0])) return fail();
  }
  int32_t n = 0;
  {
    FileCloser fc{std::fopen(offsetsPath.c_str(), "rb")};
    if (!fc.f || !readI32(fc.f, n)) return fail();
  }
  std::vector<double> offsets, scales;
  if (!ReadModelVector(offsetsPath, n, offsets) || !ReadModelVector(scalesPath, n, scales)) return fail();
  // The evaluation indexes the vector and the tables without checks: refuse a model
  // whose indexes or tables do not fit the 100-value vector and the 64 bins.
  int32_t limit = n < kBlinkFeatureCount ? n : kBlinkFeatureCount;
  if (!CascadeFits(m.cascades[0], limit, 63)) return fail();
  m.featureCount = n;
  m.offsets = std::move(offsets);
  m.scales = std::move(scales);
  m.loaded = true;
  return true;
}

CAlivePersonDetect::~CAlivePersonDetect() { FreeBlinkClassifier(model); }

CBlinkDetection::CBlinkDetection() = default;

CBlinkDetection::~CBlinkDetection() {
  blinkReady = eyesReady = false;
  FreeCascade(eye1);
  FreeCascade(eye2);
}

static bool loadEyeCascade(const char* path, Cascade& c) {
  std::string p = NormaliseModelPath(path);
  FileCloser fc{p.empty() ? nullptr : std::fopen(p.c_str(), "rb")};
  if (!fc.f) return false;
  if (!ReadCascade(fc.f, c)) return false;
  if (!CascadeFits(c, kEyeCodeCount, 255)) {
    FreeCascade(c);
    return false;
  }
  return true;
}

CBlinkDetection* CreateDetector(const char* p0, const char* p1, const char* p2, const char* p3, const char* p4) {
  CBlinkDetection* d = new (std::nothrow) CBlinkDetection();
  if (!d) return nullptr;
  bool blinkOk = d->alive.model.loaded;
  if (!blinkOk && p0 && p1 && p2)
    blinkOk =
        LoadBlinkClassifier(d->alive.model, NormaliseModelPath(p0), NormaliseModelPath(p1), NormaliseModelPath(p2));
  bool eye1Ok = loadEyeCascade(p3, d->eye1);
  bool eye2Ok = loadEyeCascade(p4, d->eye2);
  d->blinkReady = blinkOk;
  d->eyesReady = eye1Ok && eye2Ok;
  if (blinkOk && eye1Ok && eye2Ok) return d;
  DestroyDetector(d);
  return nullptr;
}

void DestroyDetector(CBlinkDetection* d) { delete d; }

}  // namespace nictora
