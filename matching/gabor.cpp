// Gabor part: 40 complex kernels (5 scales x 8 orientations) evaluated at the 414 points of
// an 18 x 23 grid of the normalised face, weighted by the face mask, centred per filter,
// the model mean removed and projected onto 200 trained rows.
//
// Each window is folded once per scale (pair sums for the point-symmetric real kernel, pair
// differences for the antisymmetric imaginary kernel), so a kernel pair costs one pass over
// half of the window. The folded window is stored in chunks of eight floats, four sums then
// four differences, and every kernel pair the same way (four real taps, four imaginary taps):
// the four-lane path runs the real and imaginary sums in two 4-lane registers, the eight-lane
// path runs both in one register. Lane l always accumulates the terms s = l, l + 4, ... in the
// same order, so both paths give bit-identical responses.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <immintrin.h>

#include "mien_internal.h"

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "model files are read as little-endian float32 in place"
#endif

namespace mienmatch {

namespace {

float* AlignedFloats(size_t n) {
    void* p = nullptr;
    size_t bytes = ((n * sizeof(float) + 31) / 32) * 32;
    if (bytes == 0) bytes = 32;
    if (posix_memalign(&p, 32, bytes) != 0) return nullptr;
    return static_cast<float*>(p);
}

}  // namespace

ConvPath SelectConvPath() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx")) return ConvPath::Avx;
    if (__builtin_cpu_supports("sse")) return ConvPath::Sse;
#endif
    return ConvPath::Scalar;
}

bool AllocGaborScratch(GaborScratch* s) {
    s->folded = AlignedFloats(kFoldedFloats);
    s->window = static_cast<uint8_t*>(std::malloc(10000));
    if (!s->folded || !s->window) {
        FreeGaborScratch(s);
        return false;
    }
    std::memset(s->folded, 0, kFoldedFloats * sizeof(float));
    return true;
}

void FreeGaborScratch(GaborScratch* s) {
    std::free(s->folded);
    std::free(s->window);
    s->folded = nullptr;
    s->window = nullptr;
}

int MakeGaborKernel(int v, int u, GaborKernel* out) {
    const float pi = 3.14159265358979f;
    const float sqrt2 = std::sqrt(2.0f);
    const float sigma = 2.0f * pi / sqrt2;
    const float k = (pi / 2.0f) / std::pow(sqrt2, float(v)) / sqrt2;
    const float phi = float(u) * pi / 8.0f;
    const int size = 2 * int(3.0f * sigma / k + 0.5f) + 1;
    const int n = size * size;
    const int half = (n - 1) / 2;
    out->size = size;
    out->half = half;
    out->real = AlignedFloats(n);
    out->imag = AlignedFloats(n);
    out->packed = AlignedFloats(size_t(half) * 2);
    if (!out->real || !out->imag || !out->packed) {
        std::free(out->real);
        std::free(out->imag);
        std::free(out->packed);
        out->real = out->imag = out->packed = nullptr;
        return -2;
    }
    const float k2 = k * k, s2 = sigma * sigma;
    const float dc = std::exp(-s2 / 2.0f);
    const float cphi = std::cos(phi), sphi = std::sin(phi);
    for (int r = 0; r < size; ++r) {
        for (int c = 0; c < size; ++c) {
            const float x = float(c - size / 2), y = float(r - size / 2);
            const float env = (k2 / s2) * std::exp(-k2 * (x * x + y * y) / (2.0f * s2));
            const float t = k * (x * cphi + y * sphi);
            out->real[r * size + c] = env * (std::cos(t) - dc);
            out->imag[r * size + c] = env * std::sin(t);
        }
    }
    for (int c = 0; c < half / 4; ++c)
        for (int j = 0; j < 4; ++j) {
            out->packed[8 * c + j] = out->real[4 * c + j];
            out->packed[8 * c + 4 + j] = out->imag[4 * c + j];
        }
    return 0;
}

void ReleaseGaborBank(GaborBank* bank) {
    for (auto& k : bank->k) {
        std::free(k.real);
        std::free(k.imag);
        std::free(k.packed);
        k = GaborKernel();
    }
    bank->built = false;
}

int CreateGaborBank(GaborBank* bank) {
    for (int v = 0; v < kGaborScales; ++v)
        for (int u = 0; u < kGaborOrients; ++u)
            if (MakeGaborKernel(v, u, &bank->k[8 * v + u]) != 0) {
                ReleaseGaborBank(bank);
                return -2;
            }
    bank->built = true;
    return 0;
}

// ---------------------------------------------------------------- projection layout

float* BlockRows(const float* rows, int rowCount, int len) {
    const int r8 = (rowCount + 7) / 8 * 8;
    float* t = AlignedFloats(size_t(len) * r8);
    if (!t) return nullptr;
    for (int k = 0; k < len; ++k) {
        float* dst = t + size_t(k) * r8;
        for (int r = 0; r < r8; ++r) dst[r] = r < rowCount ? rows[size_t(r) * len + k] : 0.0f;
    }
    return t;
}

void ProjectBlocked(const float* blocked, int rowCount, int len, const float* x, bool reversed, float* out) {
    const int r8 = (rowCount + 7) / 8 * 8;
    float* acc = AlignedFloats(r8);
    if (!acc) {
        // Fall back to the plain form, same order of operations.
        for (int r = 0; r < rowCount; ++r) {
            float s = 0.0f;
            for (int k = 0; k < len; ++k) s += blocked[size_t(k) * r8 + r] * x[reversed ? len - 1 - k : k];
            out[r] = s;
        }
        return;
    }
    for (int r = 0; r < r8; ++r) acc[r] = 0.0f;
    // Every output keeps its own sum, k upwards; the lanes only run outputs side by side.
    for (int k = 0; k < len; ++k) {
        const __m128 xv = _mm_set1_ps(x[reversed ? len - 1 - k : k]);
        const float* wk = blocked + size_t(k) * r8;
        for (int r = 0; r < r8; r += 4) {
            __m128 a = _mm_load_ps(acc + r);
            a = _mm_add_ps(a, _mm_mul_ps(_mm_load_ps(wk + r), xv));
            _mm_store_ps(acc + r, a);
        }
    }
    for (int r = 0; r < rowCount; ++r) out[r] = acc[r];
    std::free(acc);
}

// ---------------------------------------------------------------- model file

void ReleaseGaborModel(GaborModel* model, GaborBank* bank) {
    std::free(model->mean);
    std::free(model->proj);
    std::free(model->blocked);
    *model = GaborModel();
    if (bank) ReleaseGaborBank(bank);
}

int LoadGaborModel(const std::string& modelPath, GaborModel* model, GaborBank* bank) {
    if (model->loaded) return -3;
    const std::string path = modelPath + "Quvo_VIS_3.dat";
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return -1;
    // The projection needs exactly D = 16560 inputs: any other size is refused before
    // anything is read.
    long size = -1;
    if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
    if (size < 0 || size_t(size) != kGaborFileSize || std::fseek(f, 0, SEEK_SET) != 0) {
        std::fclose(f);
        return -4;
    }
    const int d = int(size_t(size) / 804);
    model->inputLen = d;
    model->mean = AlignedFloats(d);
    model->proj = AlignedFloats(size_t(kGaborOut) * d);
    if (!model->mean || !model->proj) {
        std::fclose(f);
        ReleaseGaborModel(model, nullptr);
        return -2;
    }
    const bool ok = std::fread(model->mean, sizeof(float), d, f) == size_t(d) &&
                    std::fread(model->proj, sizeof(float), size_t(kGaborOut) * d, f) == size_t(kGaborOut) * d;
    std::fclose(f);
    if (!ok) {
        ReleaseGaborModel(model, nullptr);
        return -4;
    }
    model->blocked = BlockRows(model->proj, kGaborOut, d);
    if (!model->blocked || CreateGaborBank(bank) != 0) {
        ReleaseGaborModel(model, bank);
        return -2;
    }
    model->loaded = true;
    return 0;
}

// ---------------------------------------------------------------- point responses

namespace {

// Folds the size x size window whose top-left pixel is win (row stride `stride`).
inline void FoldWindow(const uint8_t* win, int stride, int size, float* folded, float* centre) {
    const int n = size * size;
    const int half = (n - 1) / 2;
    int s = 0;
    for (int r = 0; s < half; ++r) {
        const uint8_t* top = win + size_t(r) * stride;
        const uint8_t* bot = win + size_t(size - 1 - r) * stride + (size - 1);
        const int cols = half - s < size ? half - s : size;
        for (int c = 0; c < cols; ++c, ++s) {
            const float a = top[c], b = bot[-c];
            float* chunk = folded + (s >> 2) * 8 + (s & 3);
            chunk[0] = a + b;
            chunk[4] = b - a;
        }
    }
    *centre = win[size_t(size / 2) * stride + size / 2];
}

// Lane sums of `count` kernels (count <= 8) over `chunks` chunks: lanes[8 * i + l].
__attribute__((target("avx"))) void LanesAvx(const float* folded, int chunks, const float* const* kern, int count,
                                              float* lanes) {
    const float* k[8];
    for (int i = 0; i < 8; ++i) k[i] = kern[i < count ? i : 0];
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
    for (int c = 0; c < chunks; ++c) {
        const __m256 d = _mm256_load_ps(folded + 8 * c);
        a0 = _mm256_add_ps(a0, _mm256_mul_ps(d, _mm256_load_ps(k[0] + 8 * c)));
        a1 = _mm256_add_ps(a1, _mm256_mul_ps(d, _mm256_load_ps(k[1] + 8 * c)));
        a2 = _mm256_add_ps(a2, _mm256_mul_ps(d, _mm256_load_ps(k[2] + 8 * c)));
        a3 = _mm256_add_ps(a3, _mm256_mul_ps(d, _mm256_load_ps(k[3] + 8 * c)));
        a4 = _mm256_add_ps(a4, _mm256_mul_ps(d, _mm256_load_ps(k[4] + 8 * c)));
        a5 = _mm256_add_ps(a5, _mm256_mul_ps(d, _mm256_load_ps(k[5] + 8 * c)));
        a6 = _mm256_add_ps(a6, _mm256_mul_ps(d, _mm256_load_ps(k[6] + 8 * c)));
        a7 = _mm256_add_ps(a7, _mm256_mul_ps(d, _mm256_load_ps(k[7] + 8 * c)));
    }
    __m256 all[8] = {a0, a1, a2, a3, a4, a5, a6, a7};
    for (int i = 0; i < count; ++i) _mm256_storeu_ps(lanes + 8 * i, all[i]);
}

void LanesSse(const float* folded, int chunks, const float* const* kern, int count, float* lanes) {
    for (int base = 0; base < count; base += 4) {
        const float* k[4];
        for (int i = 0; i < 4; ++i) k[i] = kern[base + i < count ? base + i : base];
        __m128 r0 = _mm_setzero_ps(), r1 = r0, r2 = r0, r3 = r0, i0 = r0, i1 = r0, i2 = r0, i3 = r0;
        for (int c = 0; c < chunks; ++c) {
            const __m128 s = _mm_load_ps(folded + 8 * c);
            const __m128 d = _mm_load_ps(folded + 8 * c + 4);
            r0 = _mm_add_ps(r0, _mm_mul_ps(s, _mm_load_ps(k[0] + 8 * c)));
            i0 = _mm_add_ps(i0, _mm_mul_ps(d, _mm_load_ps(k[0] + 8 * c + 4)));
            r1 = _mm_add_ps(r1, _mm_mul_ps(s, _mm_load_ps(k[1] + 8 * c)));
            i1 = _mm_add_ps(i1, _mm_mul_ps(d, _mm_load_ps(k[1] + 8 * c + 4)));
            r2 = _mm_add_ps(r2, _mm_mul_ps(s, _mm_load_ps(k[2] + 8 * c)));
            i2 = _mm_add_ps(i2, _mm_mul_ps(d, _mm_load_ps(k[2] + 8 * c + 4)));
            r3 = _mm_add_ps(r3, _mm_mul_ps(s, _mm_load_ps(k[3] + 8 * c)));
            i3 = _mm_add_ps(i3, _mm_mul_ps(d, _mm_load_ps(k[3] + 8 * c + 4)));
        }
        const __m128 rr[4] = {r0, r1, r2, r3}, ii[4] = {i0, i1, i2, i3};
        for (int i = 0; i < 4 && base + i < count; ++i) {
            _mm_storeu_ps(lanes + 8 * (base + i), rr[i]);
            _mm_storeu_ps(lanes + 8 * (base + i) + 4, ii[i]);
        }
    }
}

inline float LaneTotal(const float* l) { return ((l[0] + l[1]) + l[2]) + l[3]; }

// Responses of `count` kernels of one scale at one folded window; magnitudes to mags.
void Responses(const float* folded, int half, float centre, const GaborKernel* const* ks, int count, ConvPath path,
               float* mags, float* res, float* ims) {
    if (path == ConvPath::Scalar) {
        for (int i = 0; i < count; ++i) {
            const GaborKernel& k = *ks[i];
            float re = 0.0f, im = 0.0f;
            for (int s = 0; s < half; ++s) {
                const float* chunk = folded + (s >> 2) * 8 + (s & 3);
                re += chunk[0] * k.real[s];
                im += chunk[4] * k.imag[s];
            }
            re += centre * k.real[half];
            im += centre * k.imag[half];
            mags[i] = std::sqrt(re * re + im * im);
            if (res) res[i] = re;
            if (ims) ims[i] = im;
        }
        return;
    }
    const float* kern[8];
    for (int i = 0; i < count; ++i) kern[i] = ks[i]->packed;
    float lanes[64];
    if (path == ConvPath::Avx)
        LanesAvx(folded, half / 4, kern, count, lanes);
    else
        LanesSse(folded, half / 4, kern, count, lanes);
    for (int i = 0; i < count; ++i) {
        const float re = LaneTotal(lanes + 8 * i) + centre * ks[i]->real[half];
        const float im = LaneTotal(lanes + 8 * i + 4) + centre * ks[i]->imag[half];
        mags[i] = std::sqrt(re * re + im * im);
        if (res) res[i] = re;
        if (ims) ims[i] = im;
    }
}

}  // namespace

float ConvolveGaborAtPoint(const float* folded, int half, float centre, const GaborKernel& k, ConvPath path, float* re,
                           float* im) {
    const GaborKernel* ks[1] = {&k};
    float mag = 0.0f;
    Responses(folded, half, centre, ks, 1, path, &mag, re, im);
    return mag;
}

int SampleGaborGrid(const uint8_t* image, const GaborBank& bank, const float* mask, float* samples, ConvPath path,
                    GaborScratch* scratch) {
    GaborScratch local;
    if (!scratch) {
        if (!AllocGaborScratch(&local)) return -1;
        scratch = &local;
    }
    // Window pixels outside the face read as the floor of the face's mean intensity: the
    // face is padded once with that value on every side by half the largest kernel.
    unsigned long sum = 0;
    for (int i = 0; i < kFacePixels; ++i) sum += image[i];
    const uint8_t fill = uint8_t(sum / kFacePixels);
    const int pw = kFaceW + 2 * kGaborPad, ph = kFaceH + 2 * kGaborPad;
    uint8_t* padded = static_cast<uint8_t*>(std::malloc(size_t(pw) * ph));
    if (!padded) {
        if (scratch == &local) FreeGaborScratch(&local);
        return -1;
    }
    std::memset(padded, fill, size_t(pw) * ph);
    for (int y = 0; y < kFaceH; ++y)
        std::memcpy(padded + size_t(y + kGaborPad) * pw + kGaborPad, image + size_t(y) * kFaceW, kFaceW);

    for (int j = 0; j < kGridRows; ++j) {
        for (int i = 0; i < kGridCols; ++i) {
            const int x = 6 * i + 5, y = 6 * j + 9;
            const int p = kGridCols * j + i;
            const float weight = mask[y * kFaceW + x];
            for (int v = 0; v < kGaborScales; ++v) {
                const GaborKernel* ks[8];
                for (int u = 0; u < 8; ++u) ks[u] = &bank.k[8 * v + u];
                const int size = ks[0]->size;
                const uint8_t* win = padded + size_t(y + kGaborPad - size / 2) * pw + (x + kGaborPad - size / 2);
                float centre;
                FoldWindow(win, pw, size, scratch->folded, &centre);
                float mags[8];
                Responses(scratch->folded, ks[0]->half, centre, ks, 8, path, mags, nullptr, nullptr);
                for (int u = 0; u < 8; ++u) samples[40 * p + 8 * v + u] = mags[u] * weight;
            }
        }
    }
    std::free(padded);
    if (scratch == &local) FreeGaborScratch(&local);
    return 0;
}

int GaborCenteredSamples(const uint8_t* image, const GaborBank& bank, const float* mask, float* samples, ConvPath path,
                         GaborScratch* scratch) {
    const int rc = SampleGaborGrid(image, bank, mask, samples, path, scratch);
    if (rc != 0) return rc;
    for (int f = 0; f < kGaborFilters; ++f) {
        float sum = 0.0f;
        for (int p = 0; p < kGridPoints; ++p) sum += samples[40 * p + f];
        const float mean = sum / float(kGridPoints);
        for (int p = 0; p < kGridPoints; ++p) samples[40 * p + f] -= mean;
    }
    return 0;
}

int ProjectGaborFeature(const uint8_t* image, int w, int h, const GaborModel& model, const GaborBank& bank,
                        const float* mask, float* feature, ConvPath path, GaborScratch* scratch) {
    if (w != kFaceW || h != kFaceH) return -4;
    if (!model.loaded) return -1;
    float* samples = static_cast<float*>(std::malloc(sizeof(float) * kGaborSamples));
    float* diff = static_cast<float*>(std::malloc(sizeof(float) * kGaborSamples));
    if (!samples || !diff) {
        std::free(samples);
        std::free(diff);
        return -3;
    }
    int rc = GaborCenteredSamples(image, bank, mask, samples, path, scratch);
    if (rc == 0) {
        for (int i = 0; i < kGaborSamples; ++i) diff[i] = samples[i] - model.mean[i];
        // Row element k meets the difference vector in reverse order (element D - 1 - k).
        ProjectBlocked(model.blocked, kGaborOut, kGaborSamples, diff, true, feature);
    }
    std::free(samples);
    std::free(diff);
    return rc;
}

int ExtractGaborPart(const uint8_t* face, uint8_t* normalised, const GaborModel& model, const GaborBank& bank,
                     const float* mask, float* feature, ConvPath path, GaborScratch* scratch) {
    if (NormalizeIllumination(face, kFaceW, kFaceH, normalised) != 0) return -1;
    EqualizeHistogram(normalised, kFaceW, kFaceH);
    return ProjectGaborFeature(normalised, kFaceW, kFaceH, model, bank, mask, feature, path, scratch);
}

}  // namespace mienmatch
