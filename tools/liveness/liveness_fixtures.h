#pragma once
// Camera-frame sequences for the liveness detector, composed from the shared face
// pictures: a live person who blinks, and the attacks a person would try (a printed
// photo with its margin, cut to the face outline, held close or bent while it moves; a
// screen replay with its bezel or filling the view), each in normal, dark and
// over-bright light and under one webcam condition (sensor noise, JPEG, blur, exposure
// steps and flicker, low light with gain noise, head motion, dropped frames). Every frame comes with the face
// rectangle and the eye record that a face detector and an eye localiser would give,
// and with the normalised 112 x 144 face, so the same sequences can be replayed through
// a virtual camera.
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace nictora_fixtures {

struct FaceSource {
  std::string name;     // e.g. "orl/s3/7" or "yale/subject02.happy"
  std::string subject;  // "orl/s3", "yale/subject02"
  bool yale = false;
  cv::Mat image;                  // 8-bit grey, as stored
  cv::Point2f leftEye, rightEye;  // image-left and image-right eye centres
  cv::Rect2f face;
  // Yale only: the same person's "wink" picture warped onto this one by the eye centres,
  // with the eye it shows closed (0 image-left, 1 image-right, -1 none), and the
  // "sleepy" picture warped alike (eyes nearly closed); empty when absent.
  cv::Mat winkImage, sleepyImage;
  int winkEye = -1;
};

// Reads ORL and Yale with their eyes.csv. Yale pictures with a closed eye (wink,
// sleepy) are no sources of their own, as they cannot show an open-eyed live person;
// they are attached to the same subject's other pictures as real closed eyes.
std::vector<FaceSource> LoadFaces(const std::string& dataDir);
// Draws a lid over the eye at `centre` of a float (CV_32F) grey image in place, made from
// the face's own skin: openness 1 leaves the eye as it is, 0 closes it; eyeDistance
// sizes the eye.
void DrawEyeLid(cv::Mat& image, cv::Point2f centre, double eyeDistance, float openness);

// True for the subjects kept out of training (ORL s31..s40, Yale 09 and 10).
bool HeldOut(const FaceSource& s);

// Photo: printed, white margin in view. CutPhoto: cut along the face outline, no border.
// ClosePhoto: held close, filling the view. BentPhoto: held close, bending as it moves.
// Screen: a replay of the live (blinking) video with a dark bezel. FullScreen: the same
// replay filling the view without its bezel.
enum class Kind { Live, Photo, Screen, CutPhoto, ClosePhoto, BentPhoto, FullScreen };
enum class Light { Normal, Dark, Bright };
// Clean: sensor noise of sigma 1.5. Noise: sigma 6. Jpeg: compressed at quality 60..95.
// Blur: focus (sigma 1..2) or motion blur (3..9 pixels). Exposure: auto-exposure steps of
// up to 15% and a 2% flicker. LowLight: 0.35 x the light with gain noise. HeadMotion:
// head sway of about 8 pixels and rotations of up to 3 degrees. Dropped: a busy pipeline
// analyses only some camera frames (frame numbers skip by 1 to 3, on average 2).
enum class Condition { Clean, Noise, Jpeg, Blur, Exposure, LowLight, HeadMotion, Dropped };
constexpr Kind kAllKinds[] = {Kind::Live,       Kind::Photo,     Kind::Screen,    Kind::CutPhoto,
                              Kind::ClosePhoto, Kind::BentPhoto, Kind::FullScreen};
constexpr Condition kAllConditions[] = {Condition::Clean,      Condition::Noise,    Condition::Jpeg,
                                        Condition::Blur,       Condition::Exposure, Condition::LowLight,
                                        Condition::HeadMotion, Condition::Dropped};
const char* KindName(Kind k);
const char* LightName(Light l);
const char* ConditionName(Condition c);
inline bool IsPhoto(Kind k) {
  return k == Kind::Photo || k == Kind::CutPhoto || k == Kind::ClosePhoto || k == Kind::BentPhoto;
}
inline bool IsScreen(Kind k) { return k == Kind::Screen || k == Kind::FullScreen; }

struct SequenceSpec {
  Kind kind = Kind::Live;
  Light light = Light::Normal;
  Condition condition = Condition::Clean;
  int frames = 110;
  uint32_t seed = 1;
  // First frame of each blink; empty means "every 24 to 34 frames from frame 12"
  // for live sequences and screen replays (a replayed video blinks too), none for photos.
  std::vector<int> blinkStarts;
  bool defaultBlinks = true;
};

struct Frame {
  cv::Mat grey;                // 640 x 480, rows top-down
  int face[6] = {0};           // left, top, right, bottom (exclusive), 0, 0
  int eyes[11] = {0};          // per eye: centre x, centre y, width, half width; then score, 0, 0
  cv::Mat normFace;            // 112 x 144, eyes at row 44, 52 pixels apart
  float openness[2] = {1, 1};  // shown eye openness (1 open, 0 closed) of the two eyes
  cv::Point2f eyeCentre[2];    // exact eye centres in the frame
  int cameraFrame = 0;         // the camera's frame number (skips when frames are dropped)
};

class SequenceGenerator {
 public:
  SequenceGenerator(const FaceSource& src, const SequenceSpec& spec);
  int frameCount() const { return spec_.frames; }
  // Analysed frame `index` (0 .. frameCount() - 1); its camera frame number grows by
  // one per frame, or by 1 to 3 when frames are dropped.
  Frame frame(int index) const;
  int cameraFrameOf(int index) const { return cameraFrames_[size_t(index)]; }
  // Openness of the person at a frame index (live content), for both eyes alike.
  float opennessAt(int index) const;
  const SequenceSpec& spec() const { return spec_; }

 private:
  void composeScene();
  cv::Mat renderPerson(float openness, const cv::Matx23d& motion) const;
  Frame content(int camera) const;
  void applyCamera(cv::Mat& img, int camera) const;
  SequenceSpec spec_;
  FaceSource src_;
  cv::Mat scene_;          // 640 x 480 float32: the person in the scene, eyes open
  cv::Mat background_;     // float32 background the face moves over (live)
  cv::Mat alpha_;          // float32 head mask in scene coordinates
  cv::Mat room_;           // float32 room in front of which a photo or screen is held
  cv::Mat wink_, sleepy_;  // float32 real closed eyes in scene coordinates (Yale), or empty
  int winkEye_ = -1;
  double eyeWidthRatio_ = 0.7, eyeHalfRatio_ = 0.35;  // the eye localiser's widths / eye distance
  std::vector<int> cameraFrames_;
  cv::Point2f eyes_[2];
  cv::Rect2f face_;
  double eyeDist_ = 0;
  std::vector<int> blinks_;
};

// Similarity alignment of a frame on two eye centres to 112 x 144 (eye row 44, eyes
// 52 pixels apart, bilinear).
cv::Mat NormaliseFace(const cv::Mat& grey, cv::Point2f left, cv::Point2f right);

// Writes frames as PNG and one CSV of face rectangles and eye records into a folder.
bool WriteSequence(const SequenceGenerator& g, const std::string& dir, std::string* error);

}  // namespace nictora_fixtures
