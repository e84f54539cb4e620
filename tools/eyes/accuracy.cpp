// Measures the eye search on every image of the face sets: face rectangles from OpenCV's
// frontal face cascade, errors against the reference eye centres.
//
//   pupilfinder_accuracy --faces DIR --opencv-cascades DIR [--model FILE] [--holdout] [--list] [--face-shift F]
//                        [--control-detector]   (face boxes from the control's face detector)
//
// e = max(left error, right error) / reference eye distance; the share of images with
// e <= 0.05, 0.10 and 0.25 is reported overall, for closed-eye images and for images
// whose face the cascade did not find (those are searched in the reference face box).
// Without --model the compiled-in model is used through the library's exports.
// --face-shift F moves each face rectangle down by F x its height (to study how the band
// geometry meets the face detector's boxes).
#include "MienScan.h"
#include <cmath>
#include <fstream>
#include <iostream>
#include <vector>

#include "PupilFinder.h"
#include "face_data.h"
#include "positioner.h"

using namespace pupiltool;

namespace {
struct Tally {
  int n = 0, a = 0, b = 0, c = 0, found = 0;
  void add(bool ok, double e) {
    ++n;
    if (!ok) return;
    ++found;
    a += e <= 0.05;
    b += e <= 0.10;
    c += e <= 0.25;
  }
  void print(const char* name) const {
    if (n == 0) return;
    std::printf("%-22s %4d images  found %5.1f%%  e<=0.05 %5.1f%%  e<=0.10 %5.1f%%  e<=0.25 %5.1f%%\n", name, n,
                100.0 * found / n, 100.0 * a / n, 100.0 * b / n, 100.0 * c / n);
  }
};
}  // namespace

int main(int argc, char** argv) {
  std::string faces, cascades, model;
  bool holdout = false, list = false;
  double faceShift = 0;  // moves every face rectangle down by this share of its height
  bool controlDetector = false;  // face boxes from the control's face detector (MienScan)
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--faces" && i + 1 < argc) faces = argv[++i];
    else if (a == "--opencv-cascades" && i + 1 < argc) cascades = argv[++i];
    else if (a == "--model" && i + 1 < argc) model = argv[++i];
    else if (a == "--holdout") holdout = true;
    else if (a == "--list") list = true;
    else if (a == "--face-shift" && i + 1 < argc) faceShift = std::atof(argv[++i]);
    else if (a == "--control-detector") controlDetector = true;
    else {
      std::cerr << "usage: pupilfinder_accuracy --faces DIR --opencv-cascades DIR [--model FILE] [--holdout] [--list] [--face-shift F] [--control-detector]\n";
      return 2;
    }
  }
  if (faces.empty() || cascades.empty()) {
    std::cerr << "usage: pupilfinder_accuracy --faces DIR --opencv-cascades DIR [--model FILE] [--holdout] [--list] [--face-shift F] [--control-detector]\n";
    return 2;
  }
  void* pos = nullptr;
  pupil::CEyePositionClass* own = nullptr;
  if (!model.empty()) {
    std::ifstream in(model, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    own = pupil::CreatePositioner(pupil::ParseSharedModel(bytes.data(), bytes.size()));
    pos = own;
  } else {
    pos = CreateEyePositionerVLight();
  }
  if (!pos) {
    std::cerr << "the model does not load\n";
    return 1;
  }
  std::vector<FaceSample> samples = LoadFaces(faces, cascades);
  if (controlDetector) {
    // The boxes the control's eye search gets: the control's detector, its smallest face.
    int32_t type = 0, option = 3;
    void* det = CreateFaceDetector(&type, &option);
    for (FaceSample& s : samples) {
      int32_t r[6];
      const int32_t maxSize = std::min(s.grey.cols, s.grey.rows);
      if (det && PositionMultiViewFace(det, s.grey.data, s.grey.cols, s.grey.rows, 120, maxSize, 0, 0, s.grey.cols,
                                       s.grey.rows, 0, &option) == 0 &&
          GetFaceRect(r, det, 0) == 0) {
        s.face = cv::Rect(r[0], r[1], r[2] - r[0], r[3] - r[1]);
        s.detected = true;
      }
    }
    DestroyFaceDetector(det);
  }
  Tally all, closed, undetected, orl, yale;
  double bias[4] = {0, 0, 0, 0};
  int codes[8] = {0};
  int stateOpen[4] = {0}, stateClosed[4] = {0};  // codes -1, 0, 1, 2
  int nb = 0;
  for (const FaceSample& s : samples) {
    if (holdout && !((s.set == "orl" && s.subject >= 31) || (s.set == "yale" && s.subject >= 9))) continue;
    const int dy = int(std::lround(faceShift * s.face.height));
    FaceRect f{s.face.x, s.face.y + dy, s.face.x + s.face.width, s.face.y + s.face.height + dy, 0, 0};
    EyePositionResult r;
    const int rc = own ? pupil::FindPupils(&r, own, s.grey.data, s.grey.cols, s.grey.rows, f)
                       : PupilFinder(&r, pos, s.grey.data, s.grey.cols, s.grey.rows, f);
    const double d = std::hypot(s.right.x - s.left.x, s.right.y - s.left.y);
    const double e = std::max(std::hypot(r.firstX - s.left.x, r.firstY - s.left.y),
                              std::hypot(r.secondX - s.right.x, r.secondY - s.right.y)) / d;
    const bool ok = rc == 0;
    if (own && !ok) {
      // Why nothing was found: the search's own code on the same widened image.
      const int L = (s.grey.cols + 7) / 8 * 8;
      std::vector<uint8_t> buf(size_t(L) * size_t(s.grey.rows), 0);
      pupil::CopyImageRows(buf.data(), s.grey.data, s.grey.cols, s.grey.rows, L);
      pupil::EyePairResult pr;
      const int code = pupil::LocateEyes(&own->params, &pr, f.left, f.top, f.right, f.bottom, buf.data(), L,
                                         s.grey.rows, 0, true);
      ++codes[std::min(std::max(-code, 0), 7)];
    }
    if (ok && e <= 0.25) {
      bias[0] += (r.firstX - s.left.x) / d;
      bias[1] += (r.firstY - s.left.y) / d;
      bias[2] += (r.secondX - s.right.x) / d;
      bias[3] += (r.secondY - s.right.y) / d;
      ++nb;
    }
    all.add(ok, e);
    (s.set == "orl" ? orl : yale).add(ok, e);
    if (s.closed) closed.add(ok, e);
    if (!s.detected) undetected.add(ok, e);
    // Eye state at the reference eyes, with an eye box of 0.3 face widths.
    const int ew = int(0.3 * s.face.width);
    for (int side = 0; side < 2; ++side) {
      const cv::Point2d& c = side ? s.right : s.left;
      const int x0 = int(std::lround(c.x)) - ew / 2, y0 = int(std::lround(c.y)) - ew / 2;
      double share = 0;
      const int code = DoesEyeOpenCloseVLight(&share, pos, x0, y0, x0 + ew, y0 + ew, s.grey.data, s.grey.cols,
                                              s.grey.rows, side == 0, 0.0f, 1.0f);
      int bucket = code + 1;
      if (bucket < 0) bucket = 0;
      if (bucket > 3) bucket = 3;
      if (s.closed)
        ++stateClosed[bucket];
      else
        ++stateOpen[bucket];
      if (list) std::printf("  eye %d state %d share %.3f\n", side, code, share);
    }
    if (list)
      std::printf("%s/%s rc %d e %.3f eyes (%d,%d) (%d,%d) ref (%.1f,%.1f) (%.1f,%.1f) face %s\n", s.set.c_str(),
                  s.name.c_str(), rc, ok ? e : -1.0, r.firstX, r.firstY, r.secondX, r.secondY, s.left.x, s.left.y,
                  s.right.x, s.right.y, s.detected ? "cascade" : "reference");
  }
  if (nb)
    std::printf("mean offset / eye distance: first eye (%+.3f, %+.3f), second eye (%+.3f, %+.3f)\n", bias[0] / nb,
                bias[1] / nb, bias[2] / nb, bias[3] / nb);
  if (own)
    std::printf("not found: no first eye %d, no second eye %d, no acceptable pair %d, other %d\n", codes[2], codes[3],
                codes[6], codes[1] + codes[4] + codes[5] + codes[7]);
  std::printf("eye state at the reference eyes (-1/0/1/2): other images %d/%d/%d/%d, closed-eye images %d/%d/%d/%d\n",
              stateOpen[0], stateOpen[1], stateOpen[2], stateOpen[3], stateClosed[0], stateClosed[1], stateClosed[2],
              stateClosed[3]);
  all.print("all");
  orl.print("ORL (x4)");
  yale.print("Yale (x2)");
  closed.print("closed eyes");
  undetected.print("face not detected");
  if (own)
    pupil::DestroyPositioner(own);
  else
    DestroyEyePositionerVLight(pos);
  return 0;
}
