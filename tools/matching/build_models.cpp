// Builds the engine's trained model files "Quvo_VIS_3.dat" (Gabor part) and "Quvo_VIS_4.dat"
// (LBP part) from the shared face data, aligned and normalised by the engine itself.
//
// Learning, per part: the training vectors (Gabor grid samples with the per-filter means
// removed, or one quarter's LBP block histograms) are centred on their mean, reduced by PCA
// through the Gram matrix of the samples and whitened; LDA then keeps the directions that
// separate the training subjects best (the smallest within-class scatter in the whitened
// space), each scaled by its within-class spread. Rows beyond the discriminant directions are
// zero. Everything is deterministic: fixed sample order, fixed summation order, no random
// numbers; the subjects kept out for measurement never enter training.
//
// usage: mienmatch_build_models DATA_DIR OUT_DIR [--gabor-k K] [--lbp-k K] [--lbp-out E] [--pca]
#include <algorithm>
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
#include "mien_internal.h"

using namespace mienmatch;
using namespace mienmatch::tools;

namespace {

struct Options {
    std::string dataDir, outDir;
    int gaborK = 160;  // PCA dimensions kept before LDA
    int lbpK = 160;
    int lbpOut = 50;   // outputs per LBP quarter in PCA mode
    bool pcaOnly = false;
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
           bool pcaOnly, int threads, std::vector<float>* meanOut, std::vector<float>* rowsOut) {
    std::vector<double> mean(d, 0.0);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < d; ++i) mean[i] += x[size_t(j) * d + i];
    for (double& m : mean) m /= n;
    std::vector<double> xc(size_t(n) * d);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < d; ++i) xc[size_t(j) * d + i] = x[size_t(j) * d + i] - mean[i];

    // Gram matrix of the centred samples.
    cv::Mat gram(n, n, CV_64F);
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
            gram.at<double>(a, b) = (s0 + s1) + (s2 + s3);
        }
    });
    for (int a = 0; a < n; ++a)
        for (int b = 0; b < a; ++b) gram.at<double>(a, b) = gram.at<double>(b, a);
    cv::Mat lambda, vecs;
    cv::eigen(gram, lambda, vecs);  // descending eigenvalues, eigenvectors as rows
    int kk = 0;
    while (kk < n - 1 && kk < k && lambda.at<double>(kk) > 1e-9 * lambda.at<double>(0)) ++kk;

    // coef[r][j]: row r of the projection is sum over samples j of coef[r][j] * xc[j].
    std::vector<std::vector<double>> coef;
    if (pcaOnly) {
        // Whitened PCA: u_i / sqrt(lambda_i) = Xc^T v_i / lambda_i.
        for (int i = 0; i < std::min(kk, outRows); ++i) {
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
        cv::Mat mu, a;
        cv::eigen(sw, mu, a);  // descending: the last ones separate best
        const int lda = std::min({classes - 1, kk, outRows});
        for (int r = 0; r < lda; ++r) {
            const int e = kk - 1 - r;
            const double scale = 1.0 / std::sqrt(mu.at<double>(e) + 1e-3);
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

int main(int argc, char** argv) {
    Options opt;
    std::vector<std::string> pos;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
        if (a == "--gabor-k") opt.gaborK = next();
        else if (a == "--lbp-k") opt.lbpK = next();
        else if (a == "--lbp-out") opt.lbpOut = next();
        else if (a == "--threads") opt.threads = std::max(1, next());
        else if (a == "--pca") opt.pcaOnly = true;
        else pos.push_back(a);
    }
    if (pos.size() != 2) {
        std::fprintf(stderr, "usage: %s DATA_DIR OUT_DIR [--gabor-k K] [--lbp-k K] [--lbp-out E] [--pca]\n", argv[0]);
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
    std::vector<const AlignedFace*> train;
    std::map<std::string, int> classOf;
    std::vector<int> labels;
    for (const auto& f : faces) {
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
    bool failed = false;
    ParallelFor(n, opt.threads, [&](int j) {
        std::vector<uint8_t> norm(kFacePixels);
        if (NormalizeIllumination(train[j]->pixels.data(), kFaceW, kFaceH, norm.data()) != 0) failed = true;
        EqualizeHistogram(norm.data(), kFaceW, kFaceH);
        if (GaborCenteredSamples(norm.data(), bank, mask.data(), &gab[size_t(j) * kGaborSamples], path) != 0)
            failed = true;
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
        Learn(gab, n, kGaborSamples, labels, classes, opt.gaborK, kGaborOut, opt.pcaOnly, opt.threads, &mean, &rows);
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
        const int e = opt.pcaOnly ? opt.lbpOut : classes - 1;
        std::vector<char> out;
        std::vector<float> xq(size_t(n) * kLbpQuarterHist);
        for (int q = 0; q < 4; ++q) {
            for (int j = 0; j < n; ++j)
                for (int k = 0; k < kLbpQuarterHist; ++k)
                    xq[size_t(j) * kLbpQuarterHist + k] = hist[size_t(j) * kLbpFaceHist + size_t(q) * kLbpQuarterHist + k];
            std::vector<float> mean, rows;
            Learn(xq, n, kLbpQuarterHist, labels, classes, opt.lbpK, e, opt.pcaOnly, opt.threads, &mean, &rows);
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
