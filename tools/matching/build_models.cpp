// Builds the engine's trained model files "Quvo_VIS_3.dat" (Gabor part) and "Quvo_VIS_4.dat"
// (LBP part) from the shared face data, aligned and normalised by the engine itself.
//
// Training set: every face of the training subjects, one re-aligned copy with slightly moved
// eye centres, and the mirror images of both (four samples per face).
// Learning, per part: the training vectors (Gabor grid samples with the per-filter means
// removed, or one quarter's LBP block histograms) are centred on their mean, reduced by PCA
// through the Gram matrix of the samples (its leading eigenvectors by seeded subspace
// iteration) and whitened; LDA then keeps the directions that separate the training subjects
// best (the smallest within-class scatter in the whitened space), each scaled by its
// within-class spread. Rows beyond the discriminant directions are zero. Everything is
// deterministic: fixed sample order, fixed summation order, a fixed seed, per-row work only
// split across threads; the subjects kept out for measurement never enter training.
// Measured on the held-out subjects (mienmatch_accuracy), PCA + LDA beats whitened PCA alone,
// and the mirrored and re-aligned copies lower the equal error rate further.
// --bias F adds a constant output of F times the median feature norm to each part: it moves
// the scores of every pair upwards (the equal-error threshold from about 0.58 to about 0.80 at
// F = 0.5) at a small cost in equal error rate; the default is no bias.
//
// usage: mienmatch_build_models DATA_DIR OUT_DIR [--gabor-k K] [--lbp-k K] [--gabor-out R] [--lbp-out E]
//        [--eps X] [--jitter J] [--no-mirror] [--pca] [--bias F] [--threads T]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "faceset.h"
#include "symeig.h"
#include "mien_internal.h"
#include "help.h"

using namespace mienmatch;
using namespace mienmatch::tools;

namespace {

struct Options {
  std::string dataDir, outDir;
  int gaborK = 160;  // PCA dimensions kept before LDA
  int lbpK = 160;
  int lbpOut = 0;     // outputs per LBP quarter (0: one less than the training subjects)
  int gaborOut = 0;   // discriminant rows of the Gabor part (0: one less than the subjects)
  double eps = 0.05;  // added to the within-class spread before scaling by it
  double bias = 0.0;  // constant output added to each part, relative to its median norm
  bool pcaOnly = false;
  bool mirror = true;  // add every training face mirrored left to right
  int jitter = 1;      // re-aligned copies of every training face with slightly moved eyes
  int threads = 4;
};

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

template <class F>
void ParallelFor(int n, int threads, F f) {
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([=, &f] {
      for (int i = t; i < n; i += threads) f(i);
    });
  for (auto& th : pool) th.join();
}

// Learns `outRows` projection rows of length D from n samples (row-major, n x D) with
// subject labels. Returns the mean and the rows (outRows x D, zero rows beyond the learnt).
void Learn(const std::vector<float>& x, int n, int d, const std::vector<int>& labels, int classes, int k, int outRows,
           int learnRows, bool pcaOnly, double eps, int threads, std::vector<float>* meanOut,
           std::vector<float>* rowsOut) {
  std::vector<double> mean(d, 0.0);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < d; ++i) mean[i] += x[size_t(j) * d + i];
  for (double& m : mean) m /= n;
  std::vector<double> xc(size_t(n) * d);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < d; ++i) xc[size_t(j) * d + i] = x[size_t(j) * d + i] - mean[i];

  // Gram matrix of the centred samples.
  std::vector<double> gram(size_t(n) * n);
  ParallelFor(n, threads, [&](int a) {
    const double* pa = &xc[size_t(a) * d];
    for (int b = a; b < n; ++b) {
      const double* pb = &xc[size_t(b) * d];
      double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
      int i = 0;
      for (; i + 4 <= d; i += 4) {
        s0 += pa[i] * pb[i];
        s1 += pa[i + 1] * pb[i + 1];
        s2 += pa[i + 2] * pb[i + 2];
        s3 += pa[i + 3] * pb[i + 3];
      }
      for (; i < d; ++i) s0 += pa[i] * pb[i];
      gram[size_t(a) * n + b] = (s0 + s1) + (s2 + s3);
    }
  });
  for (int a = 0; a < n; ++a)
    for (int b = 0; b < a; ++b) gram[size_t(a) * n + b] = gram[size_t(b) * n + a];
  const auto tEig = std::chrono::steady_clock::now();
  std::vector<double> lambdaV, vecsV;
  if (!TopEigen(gram, n, std::min(n - 1, k), threads, &lambdaV, &vecsV)) {
    std::fprintf(stderr, "mienmatch_build_models: eigen decomposition did not converge\n");
    std::exit(1);
  }
  const int found = int(lambdaV.size());
  const cv::Mat lambda(found, 1, CV_64F, lambdaV.data()), vecs(found, n, CV_64F, vecsV.data());
  if (std::getenv("MIENMATCH_BUILD_TIMING")) std::fprintf(stderr, "eigen %d: %.2f s\n", n, Seconds(tEig));
  int kk = 0;
  while (kk < found && kk < k && lambda.at<double>(kk) > 1e-9 * lambda.at<double>(0)) ++kk;

  // coef[r][j]: row r of the projection is sum over samples j of coef[r][j] * xc[j].
  std::vector<std::vector<double>> coef;
  if (pcaOnly) {
    // Whitened PCA: u_i / sqrt(lambda_i) = Xc^T v_i / lambda_i.
    for (int i = 0; i < std::min({kk, outRows, learnRows}); ++i) {
      std::vector<double> c(n);
      for (int j = 0; j < n; ++j) c[j] = vecs.at<double>(i, j) / lambda.at<double>(i);
      coef.push_back(std::move(c));
    }
  } else {
    // Whitened training coordinates are the eigenvectors themselves: z_j[i] = v_i[j].
    // Total scatter is the identity there, so the discriminant directions are the
    // eigenvectors of the within-class scatter with the smallest eigenvalues.
    std::vector<std::vector<double>> classMean(classes, std::vector<double>(kk, 0.0));
    std::vector<int> classCount(classes, 0);
    for (int j = 0; j < n; ++j) {
      ++classCount[labels[j]];
      for (int i = 0; i < kk; ++i) classMean[labels[j]][i] += vecs.at<double>(i, j);
    }
    for (int c = 0; c < classes; ++c)
      for (int i = 0; i < kk; ++i) classMean[c][i] /= std::max(1, classCount[c]);
    cv::Mat sw = cv::Mat::zeros(kk, kk, CV_64F);
    std::vector<double> z(kk);
    for (int j = 0; j < n; ++j) {
      for (int i = 0; i < kk; ++i) z[i] = vecs.at<double>(i, j) - classMean[labels[j]][i];
      for (int a = 0; a < kk; ++a)
        for (int b = 0; b < kk; ++b) sw.at<double>(a, b) += z[a] * z[b];
    }
    std::vector<double> swV(sw.begin<double>(), sw.end<double>()), muV, aV;
    if (!SymmetricEigen(swV, kk, &muV, &aV)) {
      std::fprintf(stderr, "mienmatch_build_models: eigen decomposition did not converge\n");
      std::exit(1);
    }
    const cv::Mat mu(kk, 1, CV_64F, muV.data()), a(kk, kk, CV_64F, aV.data());  // last ones separate best
    const int lda = std::min({learnRows, kk, outRows});
    (void)classes;
    for (int r = 0; r < lda; ++r) {
      const int e = kk - 1 - r;
      const double scale = 1.0 / std::sqrt(mu.at<double>(e) + eps);
      std::vector<double> c(n, 0.0);
      for (int i = 0; i < kk; ++i) {
        const double w = a.at<double>(e, i) * scale / lambda.at<double>(i);
        for (int j = 0; j < n; ++j) c[j] += w * vecs.at<double>(i, j);
      }
      coef.push_back(std::move(c));
    }
  }
  meanOut->assign(d, 0.0f);
  for (int i = 0; i < d; ++i) (*meanOut)[i] = float(mean[i]);
  rowsOut->assign(size_t(outRows) * d, 0.0f);
  ParallelFor(int(coef.size()), threads, [&](int r) {
    std::vector<double> row(d, 0.0);
    for (int j = 0; j < n; ++j) {
      const double c = coef[r][j];
      const double* p = &xc[size_t(j) * d];
      for (int i = 0; i < d; ++i) row[i] += c * p[i];
    }
    for (int i = 0; i < d; ++i) (*rowsOut)[size_t(r) * d + i] = float(row[i]);
  });
}

// Median norm of the projected training vectors (every fourth sample), in double.
double MedianNorm(const std::vector<float>& x, int n, int d, const std::vector<float>& mean,
                  const std::vector<float>& rows, int rowCount, int threads) {
  std::vector<double> norms((n + 3) / 4);
  ParallelFor(int(norms.size()), threads, [&](int i) {
    const float* xj = &x[size_t(4 * i) * d];
    double sq = 0.0;
    for (int r = 0; r < rowCount; ++r) {
      const float* w = &rows[size_t(r) * d];
      double s = 0.0;
      for (int k = 0; k < d; ++k) s += double(w[k]) * (double(xj[k]) - mean[k]);
      sq += s * s;
    }
    norms[i] = std::sqrt(sq);
  });
  std::sort(norms.begin(), norms.end());
  return norms.empty() ? 0.0 : norms[norms.size() / 2];
}

// Adds a constant output: row `row` sums the `count` inputs listed by `index`, whose centred
// values always add up to the same total, and the mean of those inputs is lowered by
// bias / count, so the row outputs `bias` for every face. The learnt rows are combinations of
// centred training vectors, which add up to zero over such a group: they do not change.
void AddBiasRow(std::vector<float>* mean, std::vector<float>* rows, int d, int row, const std::vector<int>& index,
                double bias) {
  for (int k : index) {
    (*rows)[size_t(row) * d + k] = 1.0f;
    (*mean)[k] = float(double((*mean)[k]) - bias / double(index.size()));
  }
}

bool WriteFile(const std::string& path, const std::vector<char>& bytes) {
  const std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  if (std::fclose(f) != 0 || !ok) return false;
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

void Append(std::vector<char>* out, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  out->insert(out->end(), c, c + n);
}
void AppendInt(std::vector<char>* out, int32_t v) { Append(out, &v, 4); }

}  // namespace

namespace {
const char kHelp[] =
    "usage: mienmatch_build_models DATA_DIR OUT_DIR [--gabor-k K] [--lbp-k K] [--gabor-out R]\n"
    "       [--lbp-out E] [--eps X] [--jitter J] [--no-mirror] [--pca] [--bias F] [--threads T]\n"
    "Builds the face-matching model files Quvo_VIS_3.dat (Gabor part) and Quvo_VIS_4.dat (LBP\n"
    "part) into OUT_DIR from the faces under DATA_DIR (PCA then LDA per part), leaving out the\n"
    "held-out people (ORL s31-s40, Yale 09-10). The build runs it.\n"
    "  --gabor-k K, --lbp-k K      PCA dimensions of the two parts\n"
    "  --gabor-out R, --lbp-out E  output dimensions of the two parts\n"
    "  --eps X     regularisation of the within-class scatter\n"
    "  --jitter J  re-aligned copies per face; --no-mirror leaves out the mirror images\n"
    "  --pca       whitened PCA only (no LDA)\n"
    "  --bias F    adds a constant output of F x the median feature norm to each part\n"
    "  --threads T worker threads (the model is the same whatever T)\n";
}  // namespace

int main(int argc, char** argv) {
  if (sentrova_tools::AskedForHelp(argc, argv)) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  Options opt;
  std::vector<std::string> pos;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
    if (a == "--gabor-k")
      opt.gaborK = next();
    else if (a == "--lbp-k")
      opt.lbpK = next();
    else if (a == "--lbp-out")
      opt.lbpOut = next();
    else if (a == "--gabor-out")
      opt.gaborOut = next();
    else if (a == "--eps" && i + 1 < argc)
      opt.eps = std::atof(argv[++i]);
    else if (a == "--bias" && i + 1 < argc)
      opt.bias = std::atof(argv[++i]);
    else if (a == "--threads")
      opt.threads = std::max(1, next());
    else if (a == "--pca")
      opt.pcaOnly = true;
    else if (a == "--no-mirror")
      opt.mirror = false;
    else if (a == "--jitter")
      opt.jitter = next();
    else
      pos.push_back(a);
  }
  if (pos.size() != 2) {
    std::fprintf(stderr,
                 "usage: %s DATA_DIR OUT_DIR [--gabor-k K] [--lbp-k K] [--gabor-out R] [--lbp-out E] [--eps X]"
                 " [--jitter J] [--no-mirror] [--pca] [--bias F] [--threads T]\n",
                 argv[0]);
    return 2;
  }
  opt.dataDir = pos[0];
  opt.outDir = pos[1];
  cv::setNumThreads(1);
  const auto t0 = std::chrono::steady_clock::now();

  std::vector<AlignedFace> faces;
  std::string err;
  if (!LoadAlignedFaces(opt.dataDir, &faces, &err)) {
    std::fprintf(stderr, "mienmatch_build_models: %s\n", err.c_str());
    return 1;
  }
  // Mirrored copies double the training set and teach the projections that a face turned
  // to one side is the same face as one turned to the other.
  // Re-aligned copies with the eye centres moved by a fixed pattern of small scale, angle
  // and position errors teach the projections to tolerate the eye localiser's errors.
  static const double kJitter[8][4] = {{1.05, 0.05, 1.0, 0.0},  {0.95, -0.05, -1.0, 1.0}, {1.0, 0.08, 0.0, -1.0},
                                       {1.0, -0.08, 1.0, 1.0},  {1.08, 0.0, -1.0, -1.0},  {0.93, 0.0, 1.0, -1.0},
                                       {1.03, -0.03, 0.0, 1.5}, {0.97, 0.03, 0.0, -1.5}};
  std::vector<AlignedFace> variants;
  int faceIndex = 0;
  for (const auto& f : faces) {
    if (f.heldOut) continue;
    for (int j = 0; j < opt.jitter; ++j) {
      const double* p = kJitter[(faceIndex * 3 + j) % 8];
      AlignedFace v = f;
      v.source.clear();
      v.pixels = RealignFace(f, p[0], p[1], p[2], p[3]);
      variants.push_back(std::move(v));
    }
    ++faceIndex;
  }
  std::vector<AlignedFace> mirrored;
  if (opt.mirror)
    for (const auto* list : {&faces, &variants})
      for (const auto& f : *list) {
        if (f.heldOut) continue;
        AlignedFace m = f;
        m.source.clear();
        for (int y = 0; y < kFaceH; ++y)
          for (int x = 0; x < kFaceW; ++x) m.pixels[y * kFaceW + x] = f.pixels[y * kFaceW + (kFaceW - 1 - x)];
        mirrored.push_back(std::move(m));
      }
  std::vector<const AlignedFace*> train;
  std::map<std::string, int> classOf;
  std::vector<int> labels;
  for (const auto* list : {&faces, &variants, &mirrored})
    for (const auto& f : *list) {
      if (f.heldOut) continue;
      train.push_back(&f);
      auto it = classOf.emplace(f.subject, int(classOf.size())).first;
      labels.push_back(it->second);
    }
  const int n = int(train.size()), classes = int(classOf.size());

  GaborBank bank;
  if (CreateGaborBank(&bank) != 0) return 1;
  std::vector<float> mask(kFacePixels, 1.0f);
  BuildFaceWeightMask(mask.data());
  const ConvPath path = SelectConvPath();

  std::vector<float> gab(size_t(n) * kGaborSamples);
  std::vector<uint8_t> hist(size_t(n) * kLbpFaceHist);
  std::atomic<bool> failed{false};
  ParallelFor(n, opt.threads, [&](int j) {
    std::vector<uint8_t> norm(kFacePixels);
    if (NormalizeIllumination(train[j]->pixels.data(), kFaceW, kFaceH, norm.data()) != 0) failed = true;
    EqualizeHistogram(norm.data(), kFaceW, kFaceH);
    if (GaborCenteredSamples(norm.data(), bank, mask.data(), &gab[size_t(j) * kGaborSamples], path) != 0) failed = true;
    if (LbpQuarterHistograms(norm.data(), kFaceW, kFaceH, &hist[size_t(j) * kLbpFaceHist]) != 0) failed = true;
  });
  ReleaseGaborBank(&bank);
  if (failed) {
    std::fprintf(stderr, "mienmatch_build_models: feature extraction failed\n");
    return 1;
  }
  std::printf("mienmatch_build_models: %d training faces of %d subjects, features in %.1f s\n", n, classes,
              Seconds(t0));

  // Gabor model: mean, then 200 rows stored in reverse element order (the engine pairs row
  // element k with difference element D - 1 - k).
  {
    std::vector<float> mean, rows;
    const int learnt = std::min(kGaborOut - 1, opt.gaborOut ? opt.gaborOut : classes - 1);
    Learn(gab, n, kGaborSamples, labels, classes, opt.gaborK, kGaborOut, learnt, opt.pcaOnly, opt.eps, opt.threads,
          &mean, &rows);
    if (opt.bias > 0.0) {
      // Every filter's samples are centred over the 414 grid points: filter 0's sum is
      // always zero, so a row summing them is constant.
      const double norm = MedianNorm(gab, n, kGaborSamples, mean, rows, learnt, opt.threads);
      std::vector<int> index;
      for (int p = 0; p < kGridPoints; ++p) index.push_back(kGaborFilters * p);
      AddBiasRow(&mean, &rows, kGaborSamples, learnt, index, opt.bias * norm);
    }
    std::vector<char> out;
    out.reserve(kGaborFileSize);
    Append(&out, mean.data(), mean.size() * 4);
    std::vector<float> rev(kGaborSamples);
    for (int r = 0; r < kGaborOut; ++r) {
      for (int k = 0; k < kGaborSamples; ++k) rev[k] = rows[size_t(r) * kGaborSamples + (kGaborSamples - 1 - k)];
      Append(&out, rev.data(), rev.size() * 4);
    }
    if (out.size() != kGaborFileSize || !WriteFile(opt.outDir + "/Quvo_VIS_3.dat", out)) {
      std::fprintf(stderr, "mienmatch_build_models: cannot write %s/Quvo_VIS_3.dat\n", opt.outDir.c_str());
      return 1;
    }
    std::printf("mienmatch_build_models: Quvo_VIS_3.dat written (%.1f s)\n", Seconds(t0));
  }
  // LBP model: four blocks, one per quarter.
  {
    const int learnt = opt.lbpOut ? opt.lbpOut : classes - 1;
    const int e = learnt + (opt.bias > 0.0 ? 1 : 0);
    std::vector<char> out;
    std::vector<float> xq(size_t(n) * kLbpQuarterHist);
    for (int q = 0; q < 4; ++q) {
      for (int j = 0; j < n; ++j)
        for (int k = 0; k < kLbpQuarterHist; ++k)
          xq[size_t(j) * kLbpQuarterHist + k] = hist[size_t(j) * kLbpFaceHist + size_t(q) * kLbpQuarterHist + k];
      std::vector<float> mean, rows;
      Learn(xq, n, kLbpQuarterHist, labels, classes, opt.lbpK, e, learnt, opt.pcaOnly, opt.eps, opt.threads, &mean,
            &rows);
      if (opt.bias > 0.0) {
        // The 59 bins of a block count its 256 pixels: all bins of the quarter add up
        // to 48 x 256 (unless a bin wraps), so a row summing them is constant.
        const double norm = MedianNorm(xq, n, kLbpQuarterHist, mean, rows, learnt, opt.threads);
        std::vector<int> index(kLbpQuarterHist);
        for (int k = 0; k < kLbpQuarterHist; ++k) index[k] = k;
        AddBiasRow(&mean, &rows, kLbpQuarterHist, learnt, index, opt.bias * norm);
      }
      AppendInt(&out, kLbpBlocksPerQuarter);
      AppendInt(&out, kLbpLabels);
      Append(&out, mean.data(), mean.size() * 4);
      AppendInt(&out, 1);
      AppendInt(&out, kLbpQuarterHist);
      AppendInt(&out, e);
      AppendInt(&out, 0);
      Append(&out, rows.data(), rows.size() * 4);
    }
    if (!WriteFile(opt.outDir + "/Quvo_VIS_4.dat", out)) {
      std::fprintf(stderr, "mienmatch_build_models: cannot write %s/Quvo_VIS_4.dat\n", opt.outDir.c_str());
      return 1;
    }
    std::printf("mienmatch_build_models: Quvo_VIS_4.dat written, N = %d (%.1f s)\n", 4 * e, Seconds(t0));
  }
  return 0;
}
