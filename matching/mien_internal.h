// Internal interfaces of the face matching engine (photometric normalisation, alignment,
// Gabor and LBP parts, records and scores). The exported flat API sits on top of these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/cpu.h"

namespace mienmatch {

constexpr int kFaceW = 112;
constexpr int kFaceH = 144;
constexpr int kFacePixels = kFaceW * kFaceH;

// ---------------------------------------------------------------- photometric normalisation
extern const double kGammaTable[256];
extern const double kInnerKernel[7];
extern const double kOuterKernel[13];

// The contrast equalisation's powers and tanh come from polynomial forms (fastmath.h); the
// reference takes them from the C library. The two give the same bytes on every shared face.
int NormalizeIllumination(const uint8_t* face, int w, int h, uint8_t* out);
int NormalizeIlluminationReference(const uint8_t* face, int w, int h, uint8_t* out);
int SmoothSeparable(const double* in, int w, int h, double* out, const double* kernel, int taps);
int EqualizeHistogram(uint8_t* image, int w, int h);
void BuildFaceWeightMask(float* mask);

// ---------------------------------------------------------------- alignment
bool WarpFaceByEyes(uint8_t* out, int outW, int outH, double rowFraction, double distFraction, const uint8_t* image,
                    int width, int height, double x1, double y1, double x2, double y2);
uint8_t BilinearSample(const uint8_t* image, int w, int h, double x, double y);

// ---------------------------------------------------------------- Gabor part
constexpr int kGaborScales = 5;
constexpr int kGaborOrients = 8;
constexpr int kGaborFilters = kGaborScales * kGaborOrients;
constexpr int kGridCols = 18;
constexpr int kGridRows = 23;
constexpr int kGridPoints = kGridCols * kGridRows;          // 414
constexpr int kGaborSamples = kGridPoints * kGaborFilters;  // 16560
constexpr int kGaborOut = 200;
constexpr size_t kGaborFileSize = size_t(804) * kGaborSamples;  // 13314240
constexpr int kMaxKernel = 97;
constexpr int kGaborPad = kMaxKernel / 2;  // 48

struct GaborKernel {
  int size = 0;
  int half = 0;           // h = (size*size - 1) / 2
  float* real = nullptr;  // size x size, row by row
  float* imag = nullptr;
  float* packed = nullptr;  // chunks of 8: real[4c..4c+3], imag[4c..4c+3], c < h/4
};

struct GaborBank {
  GaborKernel k[kGaborFilters];  // index 8v + u
  // Kernels 2q and 2q + 1 of each scale side by side, chunk by chunk (16 floats: the packed
  // chunk of one, then of the other), for the sixteen-lane path. 64-byte aligned.
  float* pairs[kGaborScales][4] = {};
  bool built = false;
};

struct GaborModel {
  int inputLen = 0;  // D
  float* mean = nullptr;
  float* proj = nullptr;  // 200 rows of D as stored in the file: only while loading
  struct Projection* projection = nullptr;
  bool loaded = false;
};

int MakeGaborKernel(int v, int u, GaborKernel* out);
int CreateGaborBank(GaborBank* bank);
void ReleaseGaborBank(GaborBank* bank);
// Reads "Quvo_VIS_3.dat" from modelPath (a folder ending in '/'): 0, -1 missing, -2 allocation
// failure, -3 already loaded, -4 wrong size or read error.
int LoadGaborModel(const std::string& modelPath, GaborModel* model, GaborBank* bank);
void ReleaseGaborModel(GaborModel* model, GaborBank* bank);

// Scratch of one point evaluation: the fold of one window in chunks of 8
// (sums[4c..4c+3], differences[4c..4c+3]) plus the centre pair.
// The eight-lane path folds straight from two float copies of the padded face (as is and
// mirrored left to right), into separate sum and difference arrays.
struct GaborScratch {
  float* folded = nullptr;    // 2 x 4712 floats, 32-byte aligned
  uint8_t* window = nullptr;  // one kernel-sized window
  float* planes = nullptr;    // 2 x kPlaneFloats: padded face, then its mirror image
  float* folded2 = nullptr;   // a second fold (kFoldedFloats), for two points at a time
};
constexpr int kPaddedW = 112 + 2 * 48, kPaddedH = 144 + 2 * 48;
constexpr int kPlaneFloats = kPaddedW * kPaddedH + 16;
constexpr int kFoldedFloats = 2 * 4712;
bool AllocGaborScratch(GaborScratch* s);
void FreeGaborScratch(GaborScratch* s);

// Response path: 0 scalar, 1 four-lane SSE, 2 eight-lane AVX (two four-lane halves: real and
// imaginary), 3 sixteen-lane AVX-512 (two kernels of eight lanes each), both bit-identical to
// the four-lane path: every group of four lanes adds its terms in the four-lane order.
enum class ConvPath { Scalar = 0, Sse = 1, Avx = 2, Avx512 = 3 };
// The widest path that the processor has and `cap` allows; without an argument, under the
// process's cap (platform::cpuCap()).
ConvPath SelectConvPath(platform::CpuLevel cap);
ConvPath SelectConvPath();
// Whether the processor has the instructions of `path`, whatever the cap: the paths that a
// test or a benchmark may force.
bool ConvPathAvailable(ConvPath path);

// real, imaginary, magnitude of one kernel pair at one folded window.
float ConvolveGaborAtPoint(const float* folded, int half, float centre, const GaborKernel& k, ConvPath path,
                           float* re = nullptr, float* im = nullptr);
int SampleGaborGrid(const uint8_t* image, const GaborBank& bank, const float* mask, float* samples, ConvPath path,
                    GaborScratch* scratch = nullptr);
int ProjectGaborFeature(const uint8_t* image, int w, int h, const GaborModel& model, const GaborBank& bank,
                        const float* mask, float* feature, ConvPath path, GaborScratch* scratch = nullptr);
// Sample grid with the per-filter means removed: the vector the projection sees before the
// model mean is subtracted (used by the model builder).
int GaborCenteredSamples(const uint8_t* image, const GaborBank& bank, const float* mask, float* samples, ConvPath path,
                         GaborScratch* scratch = nullptr);
int ExtractGaborPart(const uint8_t* face, uint8_t* normalised, const GaborModel& model, const GaborBank& bank,
                     const float* mask, float* feature, ConvPath path, GaborScratch* scratch = nullptr);

// ---------------------------------------------------------------- LBP part
constexpr int kLbpLabels = 59;
constexpr int kLbpBlocksPerQuarter = 48;
constexpr int kLbpQuarterHist = kLbpBlocksPerQuarter * kLbpLabels;  // 2832
constexpr int kLbpFaceHist = 4 * kLbpQuarterHist;                   // 11328
constexpr int kLbpMaxOutPerBlock = 4096;
constexpr size_t kLbpMaxFileSize = size_t(64) << 20;

extern const uint8_t kUniformLabel[256];

struct LbpModelBlock {
  int inputLen = 0;
  int secondCount = 0;
  float* mean = nullptr;
  int outCount = 0;
  float* proj = nullptr;  // outCount rows of inputLen: only while loading
  struct Projection* projection = nullptr;
};

struct LbpModel {
  int blockCount = 0;
  LbpModelBlock blocks[4];
};

int GetLbpHistLen(int w, int h);
// 0, -2 allocation failure, -6 short, oversized or inconsistent.
int ParseLbpModel(const uint8_t* data, size_t size, LbpModel* model);
int LoadLbpModel(const std::string& modelPath, LbpModel* model);
void ReleaseLbpModel(LbpModel* model);
int GetLbpFeatureLen(const LbpModel& model);
void ComputeUniformLbp(const uint8_t* image, int w, int h, uint8_t* labels);
void LbpBlockHistograms(const uint8_t* labels, int qx, int qy, int w, int h, uint8_t* out);
int LbpQuarterHistograms(const uint8_t* image, int w, int h, uint8_t* out);
void ProjectLbpHistograms(const uint8_t* hist, float* feature, const LbpModel& model);
int ExtractLbpPart(float* feature, const uint8_t* image, int w, int h, const LbpModel& model);

// ---------------------------------------------------------------- projections
// out[r] = sum over k upwards of rows[r][k] * x[k] (or x[len-1-k] when reversed), single
// precision, each row its own sequential sum. The rows are stored element-major
// ([k][row], rows padded to a multiple of 8) so that the rows run side by side in vector lanes
// while each keeps its own order of additions. Rows that are entirely zero are left out: their
// output is 0 (for finite inputs exactly what the sum gives).
struct Projection {
  int rows = 0, len = 0, active = 0;
  int* index = nullptr;      // active row numbers
  float* blocked = nullptr;  // len x padded active rows
};
Projection* MakeProjection(const float* rows, int rowCount, int len);
void FreeProjection(Projection* p);
void Project(const Projection& p, const float* x, bool reversed, float* out);
void ProjectBlocked(const float* blocked, int rowCount, int len, const float* x, bool reversed, float* out);

// ---------------------------------------------------------------- records and scores
constexpr int kRecordHeader = 5;

// Decodes one record of which at most `avail` bytes are readable. featBytes is 800 + 4N,
// bound the record buffer size. Returns a zlib-style code: 0, -3 bad length or stream or
// inflated size, -5 inflates to more, -4 out of memory. *recordSize gets L + 5 when the
// length field is valid.
int DecodeRecord(const uint8_t* record, size_t avail, int featBytes, int recordBound, float* feature,
                 size_t* recordSize);
// Length of the record at p (L + 5) or 0 when its length field is out of range.
size_t RecordSize(const uint8_t* p, size_t avail, int recordBound);

// zlib's uncompress on one stream (result codes included); the fast decoder with zlib behind
// it for streams it does not decode in full, and zlib alone, the reference.
int Uncompress(uint8_t* dst, unsigned long* dstLen, const uint8_t* src, unsigned long srcLen);
int UncompressReference(uint8_t* dst, unsigned long* dstLen, const uint8_t* src, unsigned long srcLen);
// printf's "%f" of a float; returns the characters written (out holds kFixed6Room bytes).
constexpr int kFixed6Room = 48;
int FormatFixed6(float value, char* out);

struct ScoreParts {
  float g = 0, l = 0, s = 0;
};
ScoreParts FusedScore(const float* a, const float* b, int lbpLen);
float CurveScore(double s);
float PlainCosineScore(const float* a, const float* b, int len);

// The template-update decision from the chosen candidate's n scores against the stored
// records: 1 rejected (second-highest below 0.6955), 0 accepted; *take tells whether the
// gallery takes the candidate (median above 0.7271).
int DecideUpdate(const float* scores, int n, bool* take);

// Chooses which stored record the update replaces when the gallery is full: the first
// stored record with the highest score against the candidate.
int ChooseReplacement(const float* scores, int n);

}  // namespace mienmatch

namespace mienmatch {

// ---------------------------------------------------------------- process-wide state
struct EngineState {
  int initialised = 0;
  int sse = 0;
  ConvPath path = ConvPath::Scalar;
  float* mask = nullptr;
  GaborModel gabor;
  GaborBank bank;
  LbpModel lbp;
  GaborScratch scratch;
  int lbpLen = 0;
};
EngineState& State();
// Forces the response path of later extractions (tests and benchmarks); returns the old one.
ConvPath SetConvPath(ConvPath path);

// The flat interface, one function per export.
namespace api {
int InitFeatExtract(const char* modelPath, int, int);
int UnInitialFeatExtract(int, int);
int BeInitRight();
int GetFeatureLen();
int GetFeatureLen_compress();
int GetNormFaceWd();
int GetNormFaceHt();
float GetVersion_VIS();
int ExtracFeature(float* feature, const uint8_t* ignored, const uint8_t* face);
int ExtracFeature_compress(uint8_t* record, const uint8_t* ignored, const uint8_t* face);
int CompressFeature(const float* features, uint8_t* records, int count);
int UnCompressFeature(float* feature, const uint8_t* record);
int ComputSimScore(float* score, const float* a, const float* b);
int ComputSimScore_2(float* score, const float* a, const float* b);
int ComputSimScore_compress(float* score, const uint8_t* A, const uint8_t* B);
int CompareMuchModel(int* best, const float* probe, const float* gallery, int count);
int CompareMuchModel_compress(int* best, const uint8_t* probe, const uint8_t* gallery, int count);
int QuvoUpdateModel(uint8_t* gallery, const uint8_t* candidates, int* count, int candidateCount, int maximum);
int NormalizeImgFromEyePos_112_144(uint8_t* face, const uint8_t* image, int width, int height, const int32_t* eyes);
// Whether the score exports print their lines (on by default, as the engine always did).
void SetScorePrintout(bool on);
}  // namespace api

}  // namespace mienmatch
