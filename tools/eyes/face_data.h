// Loads the reference face sets (ORL, Yale) with their reference eye centres, scaled to
// camera-like sizes, and finds each face with OpenCV's frontal face cascade.
#pragma once
#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>
#include <string>
#include <vector>

namespace pupiltool {

struct FaceSample {
  std::string set, name;
  int subject = 0;
  bool closed = false;  // an eye is closed or half closed (Yale "wink" and "sleepy")
  // Per eye (image-left first): closed or half closed. "sleepy": both; "wink": the
  // image-right eye, and the image-left one too where it is narrowed to a slit (subjects
  // 01, 03 and 05, labelled by eye).
  bool eyeClosed[2] = {false, false};
  cv::Mat grey;             // scaled image, 8-bit, continuous
  cv::Point2d left, right;  // reference eye centres in the scaled image
  cv::Rect face;            // face rectangle used for the search
  bool detected = false;    // the face came from the face cascade (else the reference box)
};

// The fold of a person in a k-fold split over identities: ORL subjects 1-40 and then Yale
// subjects 1-10 are dealt out to the folds in turn, so that every fold holds people of both
// sets and every picture of a person lies in one fold. -1 when folds < 2.
int IdentityFold(const std::string& set, int subject, int folds);

// The lighting of a picture: "even" (ORL and Yale pictures in room light), "centre" (Yale
// centerlight), "side" (Yale leftlight and rightlight).
std::string LightingOf(const FaceSample& s);

// Reads <faces>/orl and <faces>/yale; ORL images are scaled by 4, Yale by 2. Every face
// rectangle is the reference box of eyes.csv.
std::vector<FaceSample> LoadFaceSet(const std::string& facesDir);

// LoadFaceSet, then each face found with the frontal face cascade of <cascadeDir> (the
// reference box stays where the cascade finds nothing).
std::vector<FaceSample> LoadFaces(const std::string& facesDir, const std::string& cascadeDir);

// Replaces each face rectangle by the box the control's own face detector reports (its
// smallest face size 120, the whole image searched); where it finds nothing the box and
// the detected flag stay as they were.
void UseControlDetectorBoxes(std::vector<FaceSample>* samples);

// The face detector the control uses: OpenCV's frontal face cascade, largest face.
bool DetectFace(const cv::Mat& grey, cv::CascadeClassifier& detector, cv::Rect* face);

}  // namespace pupiltool
