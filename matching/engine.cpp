// Engine state, initialisation, feature extraction, compressed records, scores, gallery
// search and template update.
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "mien_internal.h"

namespace mienmatch {

namespace {
EngineState g_state;
bool g_print = true;
bool g_pathForced = false;
ConvPath g_forcedPath = ConvPath::Scalar;

constexpr size_t kUnknownAvail = SIZE_MAX;
constexpr size_t kMaxFolder = 239;

int FeatLen() { return 200 + g_state.lbpLen; }
int FeatBytes() { return 4 * FeatLen(); }
int RecordBound() { return int(compressBound(uLong(FeatBytes()))) + kRecordHeader; }

void ReleaseAll() {
  FreeGaborScratch(&g_state.scratch);
  std::free(g_state.mask);
  g_state.mask = nullptr;
  ReleaseGaborModel(&g_state.gabor, &g_state.bank);
  ReleaseLbpModel(&g_state.lbp);
  g_state.lbpLen = 0;
  g_state.initialised = 0;
}

int ReadLength(const uint8_t* p) {
  uint32_t v = uint32_t(p[1]) | uint32_t(p[2]) << 8 | uint32_t(p[3]) << 16 | uint32_t(p[4]) << 24;
  return int32_t(v);
}

void WriteRecordHeader(uint8_t* p, uLongf len) {
  p[0] = 0;
  const uint32_t v = uint32_t(len);
  p[1] = uint8_t(v);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v >> 16);
  p[4] = uint8_t(v >> 24);
}

// One zlib inflater kept per thread and reset for every record: the same results as zlib's
// uncompress (which it mirrors, result codes included) without setting up and tearing down a
// stream and its window for every record.
struct Inflater {
  z_stream s;
  bool ok = false;
  Inflater() {
    std::memset(&s, 0, sizeof s);
    ok = inflateInit(&s) == Z_OK;
  }
  ~Inflater() {
    if (ok) inflateEnd(&s);
  }
};

int UncompressZlib(uint8_t* dst, uLongf* dstLen, const uint8_t* src, uLong srcLen) {
  thread_local Inflater inf;
  if (!inf.ok) return Z_MEM_ERROR;
  if (inflateReset(&inf.s) != Z_OK) return Z_STREAM_ERROR;
  inf.s.next_in = const_cast<Bytef*>(src);
  inf.s.avail_in = uInt(srcLen);
  inf.s.next_out = dst;
  inf.s.avail_out = uInt(*dstLen);
  int err;
  do {
    err = inflate(&inf.s, Z_NO_FLUSH);
  } while (err == Z_OK);
  *dstLen -= inf.s.avail_out;
  if (err == Z_STREAM_END) return Z_OK;
  if (err == Z_NEED_DICT) return Z_DATA_ERROR;
  if (err == Z_BUF_ERROR && inf.s.avail_out != 0) return Z_DATA_ERROR;
  return err;
}

struct FastInflater {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  ~FastInflater() {
    if (d) libdeflate_free_decompressor(d);
  }
};

}  // namespace

// libdeflate decodes the same zlib streams two to three times faster than zlib's inflate. Its
// error classes are coarser than zlib's (a stream cut short after its last byte of output is
// a data error to libdeflate, a buffer error to zlib), so a stream it does not decode in full
// is decoded again by zlib, whose result code and output then stand: the results are zlib's
// on every input.
int Uncompress(uint8_t* dst, uLongf* dstLen, const uint8_t* src, uLong srcLen) {
  thread_local FastInflater fast;
  if (fast.d) {
    size_t inUsed = 0, outUsed = 0;
    const libdeflate_result r =
        libdeflate_zlib_decompress_ex(fast.d, src, size_t(srcLen), dst, size_t(*dstLen), &inUsed, &outUsed);
    if (r == LIBDEFLATE_SUCCESS) {
      *dstLen = uLongf(outUsed);
      return Z_OK;
    }
  }
  return UncompressZlib(dst, dstLen, src, srcLen);
}

int UncompressReference(uint8_t* dst, uLongf* dstLen, const uint8_t* src, uLong srcLen) {
  return UncompressZlib(dst, dstLen, src, srcLen);
}

// "%f" of a float value (as printf prints it after promotion to double): for a float below
// 2^31 the product with 10^6 is exact in double, so rounding it to an integer in the current
// rounding mode (ties to even, as printf rounds exact ties) gives the six printed decimals.
// Anything else goes through snprintf. Returns the characters written (at most 47: the largest
// float has 39 digits before the point).
int FormatFixed6(float value, char* out) {
  const double v = double(value);
  if (!(std::fabs(v) < 2147483648.0)) return std::snprintf(out, kFixed6Room, "%f", v);
  const double scaled = std::nearbyint(std::fabs(v) * 1e6);
  unsigned long long n = static_cast<unsigned long long>(scaled);
  char digits[24];
  int len = 0;
  do {
    digits[len++] = char('0' + n % 10);
    n /= 10;
  } while (n > 0 || len < 7);
  int pos = 0;
  if (std::signbit(v)) out[pos++] = '-';
  for (int i = len - 1; i >= 6; --i) out[pos++] = digits[i];
  out[pos++] = '.';
  for (int i = 5; i >= 0; --i) out[pos++] = digits[i];
  out[pos] = '\0';
  return pos;
}

EngineState& State() { return g_state; }

ConvPath SetConvPath(ConvPath path) {
  const ConvPath old = g_state.path;
  g_pathForced = true;
  g_forcedPath = path;
  g_state.path = path;
  return old;
}

// ---------------------------------------------------------------- records

size_t RecordSize(const uint8_t* p, size_t avail, int recordBound) {
  if (!p || avail < size_t(kRecordHeader)) return 0;
  const int len = ReadLength(p);
  // A length that is not positive or that exceeds the record buffer size cannot come from
  // this engine; reading it would run past the caller's buffer.
  if (len <= 0 || len > recordBound - kRecordHeader) return 0;
  if (size_t(len) > avail - kRecordHeader) return 0;
  return size_t(len) + kRecordHeader;
}

int DecodeRecord(const uint8_t* record, size_t avail, int featBytes, int recordBound, float* feature,
                 size_t* recordSize) {
  const size_t size = RecordSize(record, avail, recordBound);
  if (recordSize) *recordSize = size;
  if (size == 0) {
    std::memset(feature, 0, size_t(featBytes));
    return Z_DATA_ERROR;
  }
  uLongf destLen = uLongf(featBytes);
  int rc =
      Uncompress(reinterpret_cast<uint8_t*>(feature), &destLen, record + kRecordHeader, uLong(size - kRecordHeader));
  // A stream that inflates to fewer bytes than one feature vector leaves the rest of the
  // vector undefined: refused like a damaged stream.
  if (rc == Z_OK && destLen != uLongf(featBytes)) rc = Z_DATA_ERROR;
  if (rc != Z_OK) std::memset(feature, 0, size_t(featBytes));
  return rc;
}

// ---------------------------------------------------------------- scores

float CurveScore(double s) {
  if (!(s >= 0.0)) s = 0.0;  // also catches NaN
  if (s > 1.0) s = 1.0;
  if (s <= 0.65)
    s = 0.923 * s;
  else if (s <= 0.75)
    s = 2.0 * (s - 0.65) + 0.6;
  else
    s = 0.8 * (s - 0.75) + 0.8;
  return float(s);
}

namespace {
// Cosine of two double sums with the near-zero rule; a non-finite cosine (NaN or infinite
// values in a vector) counts as 0, like a zero vector.
float GuardedCosine(double aa, double bb, double ab) {
  const double prod = aa * bb;
  if (!(prod > 1e-8)) return 0.0f;
  const float root = std::sqrt(float(prod));
  const float c = float(ab / double(root));
  return std::isfinite(c) ? c : 0.0f;
}
}  // namespace

ScoreParts FusedScore(const float* a, const float* b, int lbpLen) {
  ScoreParts r;
  double aa = 0.0, bb = 0.0, ab = 0.0;
  for (int i = 0; i < 200; ++i) {
    aa += double(a[i]) * double(a[i]);
    bb += double(b[i]) * double(b[i]);
    ab += double(a[i]) * double(b[i]);
  }
  float g = GuardedCosine(aa, bb, ab);
  g = (g + 1.0f) / 2.0f;
  if (g > 1.0f) g = 1.0f;
  if (g < 0.0f) g = 0.0f;

  float faa = 0.0f, fbb = 0.0f, fab = 0.0f;
  for (int i = 200; i < 200 + lbpLen; ++i) {
    faa += a[i] * a[i];
    fbb += b[i] * b[i];
    fab += a[i] * b[i];
  }
  float l = float(double(fab) / (double(std::sqrt(faa * fbb)) + 0.000001));
  if (!std::isfinite(l)) l = 0.0f;
  l = (l + 1.0f) / 2.0f;

  double s = 0.448 * double(g) + 0.552 * double(l);
  if (!(s >= 0.0)) s = 0.0;
  if (s > 1.0) s = 1.0;
  r.g = g;
  r.l = l;
  r.s = CurveScore(s);
  return r;
}

float PlainCosineScore(const float* a, const float* b, int len) {
  double aa = 0.0, bb = 0.0, ab = 0.0;
  for (int i = 0; i < len; ++i) {
    aa += double(a[i]) * double(a[i]);
    bb += double(b[i]) * double(b[i]);
    ab += double(a[i]) * double(b[i]);
  }
  float c = GuardedCosine(aa, bb, ab);
  if (c < -0.2f) c = -0.2f;
  c = float((double(c) + 0.2) / 1.2);
  if (c > 1.0f) c = 1.0f;
  if (c < 0.0f) c = 0.0f;
  return c;
}

int DecideUpdate(const float* scores, int n, bool* take) {
  *take = false;
  if (n <= 0) return 1;
  std::vector<float> sorted(scores, scores + n);
  std::sort(sorted.begin(), sorted.end());
  // With a single stored template there is no second-highest score: its one score stands
  // for both the second-highest and the median.
  const float second = n >= 2 ? sorted[n - 2] : sorted[0];
  const float median = (n % 2) ? sorted[(n + 1) / 2 - 1] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0f;
  if (double(second) < 0.6955) return 1;
  *take = double(median) > 0.7271;
  return 0;
}

int ChooseReplacement(const float* scores, int n) {
  int best = 0;
  for (int j = 1; j < n; ++j)
    if (scores[j] > scores[best]) best = j;
  return best;
}

namespace api {

void SetScorePrintout(bool on) { g_print = on; }

int UnInitialFeatExtract(int, int) {
  if (!g_state.initialised) return 1;
  ReleaseAll();
  return 0;
}

namespace {
int InitImpl(const char* modelPath);
int UpdateImpl(uint8_t* gallery, const uint8_t* candidates, int* count, int candidateCount, int maximum);
}  // namespace

// No exception may leave the flat interface: an allocation failure inside becomes a code.
int InitFeatExtract(const char* modelPath, int, int) {
  try {
    return InitImpl(modelPath);
  } catch (const std::bad_alloc&) {
    ReleaseAll();
    return -2;
  }
}

int QuvoUpdateModel(uint8_t* gallery, const uint8_t* candidates, int* count, int candidateCount, int maximum) {
  try {
    return UpdateImpl(gallery, candidates, count, candidateCount, maximum);
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

namespace {
int InitImpl(const char* modelPath) {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  g_state.sse = __builtin_cpu_supports("sse") ? 1 : 0;
#endif
  UnInitialFeatExtract(0, 0);
  ReleaseAll();  // nothing is left over from a failed initialisation either
  if (!modelPath) return -7;
  std::string folder(modelPath);
  if (folder.size() > kMaxFolder) return -7;
  // The folder may come with or without a trailing separator, Windows style included.
  if (!folder.empty() && folder.back() == '\\') folder.back() = '/';
  if (folder.empty() || folder.back() != '/') folder += '/';

  g_state.mask = static_cast<float*>(std::malloc(sizeof(float) * kFacePixels));
  if (!g_state.mask) return -2;
  for (int i = 0; i < kFacePixels; ++i) g_state.mask[i] = 1.0f;
  BuildFaceWeightMask(g_state.mask);

  int rc = LoadGaborModel(folder, &g_state.gabor, &g_state.bank);
  if (rc == 0) rc = LoadLbpModel(folder, &g_state.lbp);
  // The scratch is allocated before the state says initialised: an allocation failure here
  // is a failed initialisation, not a success with missing buffers.
  if (rc == 0 && !AllocGaborScratch(&g_state.scratch)) rc = -2;
  if (rc != 0) {
    ReleaseAll();
    return rc;
  }
  g_state.lbpLen = GetLbpFeatureLen(g_state.lbp);
  g_state.path = g_pathForced ? g_forcedPath : (g_state.sse ? SelectConvPath() : ConvPath::Scalar);
  g_state.initialised = 1;
  return 0;
}
}  // namespace

int BeInitRight() { return g_state.initialised ? 0 : 1; }
int GetFeatureLen() { return g_state.initialised ? FeatLen() : -1; }
int GetFeatureLen_compress() { return g_state.initialised ? RecordBound() : -1; }
int GetNormFaceWd() { return kFaceW; }
int GetNormFaceHt() { return kFaceH; }
float GetVersion_VIS() { return 1.4f; }

namespace {
int ExtractInto(float* feature, const uint8_t* face) {
  uint8_t* normalised = static_cast<uint8_t*>(std::malloc(kFacePixels));
  if (!normalised) return -1;
  int rc = ExtractGaborPart(face, normalised, g_state.gabor, g_state.bank, g_state.mask, feature, g_state.path,
                            &g_state.scratch);
  if (rc == 0) rc = ExtractLbpPart(feature + 200, normalised, kFaceW, kFaceH, g_state.lbp);
  std::free(normalised);
  return rc;
}
}  // namespace

int ExtracFeature(float* feature, const uint8_t*, const uint8_t* face) {
  if (!g_state.initialised) return -2;
  if (!face || !feature) return -3;
  std::memset(feature, 0, size_t(FeatBytes()));
  return ExtractInto(feature, face);
}

int ExtracFeature_compress(uint8_t* record, const uint8_t*, const uint8_t* face) {
  if (!g_state.initialised) return -2;
  if (!face || !record) return -3;
  const int bound = RecordBound();
  float* vec = static_cast<float*>(std::calloc(size_t(FeatLen()), sizeof(float)));
  uint8_t* comp = static_cast<uint8_t*>(std::calloc(size_t(bound), 1));
  int rc = -1;
  if (vec && comp) {
    rc = ExtractInto(vec, face);
    if (rc == 0) {
      uLongf len = uLongf(bound - kRecordHeader);
      rc = compress(comp, &len, reinterpret_cast<const Bytef*>(vec), uLong(FeatBytes()));
      if (rc == Z_OK) {
        WriteRecordHeader(record, len);
        std::memcpy(record + kRecordHeader, comp, len);
      }
    }
  }
  std::free(vec);
  std::free(comp);
  return rc;
}

int CompressFeature(const float* features, uint8_t* records, int count) {
  if (!g_state.initialised) return -2;
  if (count < 0 || (count > 0 && (!features || !records))) return -1;
  if (count == 0) return 0;
  const int bound = RecordBound();
  uint8_t* work = static_cast<uint8_t*>(std::malloc(size_t(count) * bound));
  float* copy = static_cast<float*>(std::malloc(size_t(FeatBytes())));
  if (!work || !copy) {
    std::free(work);
    std::free(copy);
    return -1;
  }
  size_t offset = 0;
  for (int i = 0; i < count; ++i) {
    std::memcpy(copy, features + size_t(i) * FeatLen(), size_t(FeatBytes()));
    uLongf len = uLongf(bound - kRecordHeader);
    const int rc =
        compress(work + offset + kRecordHeader, &len, reinterpret_cast<const Bytef*>(copy), uLong(FeatBytes()));
    if (rc != Z_OK) {
      std::free(work);
      std::free(copy);
      return rc;
    }
    WriteRecordHeader(work + offset, len);
    offset += len + kRecordHeader;
  }
  std::memcpy(records, work, offset);
  std::free(work);
  std::free(copy);
  return 0;
}

int UnCompressFeature(float* feature, const uint8_t* record) {
  if (!g_state.initialised) return -2;
  if (!feature || !record) return -2;
  return DecodeRecord(record, kUnknownAvail, FeatBytes(), RecordBound(), feature, nullptr);
}

int ComputSimScore(float* score, const float* a, const float* b) {
  if (!g_state.initialised) return -1;
  if (!score || !a || !b) return -2;
  *score = FusedScore(a, b, g_state.lbpLen).s;
  return 0;
}

int ComputSimScore_2(float* score, const float* a, const float* b) {
  if (!g_state.initialised) return -1;
  if (!score || !a || !b) return -2;
  *score = PlainCosineScore(a, b, FeatLen());
  return 0;
}

namespace {
// Where the score printout goes: standard output, or standard error with
// SENTROVA_SCORE_OUTPUT=stderr (for a program whose standard output carries its own
// protocol). Read at every printout; another value is said once and keeps standard output.
std::FILE* ScoreStream() {
  const char* v = std::getenv("SENTROVA_SCORE_OUTPUT");
  if (v == nullptr || *v == '\0' || std::strcmp(v, "stdout") == 0) return stdout;
  if (std::strcmp(v, "stderr") == 0) return stderr;
  static std::atomic<bool> told{false};
  if (!told.exchange(true)) {
    std::fprintf(stderr,
                 "SENTROVA_SCORE_OUTPUT is \"%s\", neither stdout nor stderr: the score printout goes to "
                 "standard output\n",
                 v);
  }
  return stdout;
}

// The three printout lines of one scored pair, one buffered write.
void PrintScoreLines(const ScoreParts& p) {
  static const char k1[] = "the final score is :", k2[] = "\n\nfeat1Score = ", k3[] = "\nfeat2Score = ";
  char line[64 + 3 * kFixed6Room];
  size_t n = 0;
  auto put = [&](const char* text, size_t len) {
    std::memcpy(line + n, text, len);
    n += len;
  };
  put(k1, sizeof k1 - 1);
  n += size_t(FormatFixed6(p.s, line + n));
  put(k2, sizeof k2 - 1);
  n += size_t(FormatFixed6(p.g, line + n));
  put(k3, sizeof k3 - 1);
  n += size_t(FormatFixed6(p.l, line + n));
  line[n++] = '\n';
  std::fwrite(line, 1, n, ScoreStream());
}

// Two feature vectors per thread, kept between calls: a score or a gallery walk allocates
// nothing once the first call has sized them.
struct PairBuffers {
  std::vector<float> a, b;
  bool Fit(int featLen) {
    try {
      a.resize(size_t(featLen));
      b.resize(size_t(featLen));
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }
};
PairBuffers& Buffers() {
  thread_local PairBuffers buffers;
  return buffers;
}
}  // namespace

int ComputSimScore_compress(float* score, const uint8_t* A, const uint8_t* B) {
  if (score) *score = 0.0f;
  if (!g_state.initialised) return -1;
  if (!score || !A || !B) return -2;
  const int featBytes = FeatBytes(), bound = RecordBound();
  PairBuffers& buf = Buffers();
  if (!buf.Fit(FeatLen())) return Z_MEM_ERROR;
  int rc = DecodeRecord(A, kUnknownAvail, featBytes, bound, buf.a.data(), nullptr);
  if (rc == Z_OK) rc = DecodeRecord(B, kUnknownAvail, featBytes, bound, buf.b.data(), nullptr);
  if (rc == Z_OK) {
    const ScoreParts p = FusedScore(buf.a.data(), buf.b.data(), g_state.lbpLen);
    *score = p.s;
    if (g_print) PrintScoreLines(p);
  }
  return rc;
}

int CompareMuchModel(int* best, const float* probe, const float* gallery, int count) {
  if (!probe || !gallery) return -2;
  float bestScore = 0.0f, tmpScore = 0.0f;
  int bestIndex = 0;
  const int len = g_state.initialised ? FeatLen() : 0;
  for (int i = 0; g_state.initialised && i < count; ++i) {
    ComputSimScore(&tmpScore, gallery + size_t(i) * len, probe);
    if (tmpScore > bestScore) {
      bestScore = tmpScore;
      bestIndex = i;
    }
  }
  if (best) *best = bestIndex;
  return 0;
}

// Each pair scores as ComputSimScore_compress(gallery record i, probe) would, printout
// included; the probe is inflated once for the whole walk and every gallery record into the
// same buffer.
int CompareMuchModel_compress(int* best, const uint8_t* probe, const uint8_t* gallery, int count) {
  if (!probe || !gallery) return -2;
  float bestScore = 0.0f, tmpScore = 0.0f;
  int bestIndex = 0, rc = 0;
  if (g_state.initialised) {
    const int featBytes = FeatBytes(), bound = RecordBound();
    PairBuffers& buf = Buffers();
    const bool room = buf.Fit(FeatLen());
    // A probe that does not inflate makes every pair refuse: each keeps score 0.
    const bool probeOk = room && DecodeRecord(probe, kUnknownAvail, featBytes, bound, buf.b.data(), nullptr) == Z_OK;
    size_t offset = 0;
    for (int i = 0; i < count; ++i) {
      // The next record is found through this record's length: an impossible length
      // ends the walk, since nothing behind it can be located.
      const size_t size = RecordSize(gallery + offset, kUnknownAvail, bound);
      if (size == 0) {
        rc = Z_DATA_ERROR;
        break;
      }
      tmpScore = 0.0f;
      if (probeOk && DecodeRecord(gallery + offset, kUnknownAvail, featBytes, bound, buf.a.data(), nullptr) == Z_OK) {
        const ScoreParts p = FusedScore(buf.a.data(), buf.b.data(), g_state.lbpLen);
        tmpScore = p.s;
        if (g_print) PrintScoreLines(p);
      }
      if (tmpScore > bestScore) {
        bestScore = tmpScore;
        bestIndex = i;
      }
      offset += size;
    }
  }
  if (best) *best = bestIndex;
  return rc;
}

namespace {
int UpdateImpl(uint8_t* gallery, const uint8_t* candidates, int* count, int candidateCount, int maximum) {
  if (!gallery || !candidates || !count) return -1;
  int n = *count;
  if (n <= 0 || candidateCount <= 0 || maximum <= 0) return -1;
  if (!g_state.initialised) {
    // Every score is refused: no candidate reaches the acceptance threshold.
    if (n > maximum) *count = maximum;
    return 1;
  }
  const int bound = RecordBound();
  std::vector<size_t> goff(n + 1), gsize(n), coff(candidateCount), csize(candidateCount);
  size_t off = 0;
  for (int j = 0; j < n; ++j) {
    gsize[j] = RecordSize(gallery + off, kUnknownAvail, bound);
    if (gsize[j] == 0) return -1;
    goff[j] = off;
    off += gsize[j];
  }
  goff[n] = off;
  off = 0;
  for (int q = 0; q < candidateCount; ++q) {
    csize[q] = RecordSize(candidates + off, kUnknownAvail, bound);
    if (csize[q] == 0) return -1;
    coff[q] = off;
    off += csize[q];
  }

  std::vector<float> scores(size_t(candidateCount) * n, 0.0f);
  float bestAvg = 0.0f;
  int chosen = 0;
  for (int q = 0; q < candidateCount; ++q) {
    float sum = 0.0f;
    for (int j = 0; j < n; ++j) {
      float s = 0.0f;
      if (ComputSimScore_compress(&s, candidates + coff[q], gallery + goff[j]) != 0) s = 0.0f;
      scores[size_t(q) * n + j] = s;
      sum += s;
    }
    const float avg = sum / float(n);
    if (avg > bestAvg) {
      bestAvg = avg;
      chosen = q;
    }
  }
  const float* own = &scores[size_t(chosen) * n];
  bool take = false;
  if (DecideUpdate(own, n, &take) != 0) {
    if (n > maximum) *count = maximum;
    return 1;
  }
  if (take) {
    const uint8_t* cand = candidates + coff[chosen];
    const size_t clen = csize[chosen];
    if (n < maximum) {
      std::memmove(gallery + goff[n], cand, clen);
      ++n;
    } else {
      // Full gallery: the new template replaces the stored one it resembles most, which
      // it supersedes; the records behind move to close up or open the gap.
      const int j = ChooseReplacement(own, n);
      const size_t tailFrom = goff[j] + gsize[j];
      const size_t tailLen = goff[n] - tailFrom;
      std::memmove(gallery + goff[j] + clen, gallery + tailFrom, tailLen);
      std::memcpy(gallery + goff[j], cand, clen);
    }
  }
  if (n > maximum) n = maximum;
  *count = n;
  return 0;
}
}  // namespace

int NormalizeImgFromEyePos_112_144(uint8_t* face, const uint8_t* image, int width, int height, const int32_t* eyes) {
  if (!face) return 1;
  const bool ok = WarpFaceByEyes(face, kFaceW, kFaceH, 11.0 / 36.0, 13.0 / 28.0, image, width, height, eyes[0], eyes[1],
                                 eyes[4], eyes[5]);
  return ok ? 0 : 1;
}

}  // namespace api
}  // namespace mienmatch
