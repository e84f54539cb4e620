// Writes liveness test sequences to folders: PNG frames and frames.csv with the face
// rectangle and eye record of every frame.
//
// Usage: nictora_sequences <data dir> <output dir> [--source NAME] [--kind K] [--light L]
//        [--condition C] [--frames N] [--seed S]
// K: live, photo, screen, cutphoto, closephoto, bentphoto, fullscreen; L: normal, dark,
// bright; C: clean (default), noise, jpeg, blur, exposure, lowlight, headmotion, dropped.
// Without --source every held-out face is written; without --kind or --light all of them.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "liveness_fixtures.h"
#include "help.h"

using namespace nictora_fixtures;

namespace {
const char kHelp[] =
    "usage: nictora_sequences <data dir> <output dir> [--source NAME] [--kind K] [--light L]\n"
    "                         [--condition C] [--frames N] [--seed S]\n"
    "Writes liveness test sequences made from the shared faces as folders of PNG frames with\n"
    "frames.csv (face rectangle, eye record, openness and camera frame of every frame).\n"
    "  K: live, photo, screen, cutphoto, closephoto, bentphoto, fullscreen\n"
    "  L: normal, dark, bright\n"
    "  C: clean (default), noise, jpeg, blur, exposure, lowlight, headmotion, dropped\n"
    "Without --source every held-out face is written; without --kind or --light all of them.\n";
}  // namespace

int main(int argc, char** argv) {
  if (sentrova_tools::AskedForHelp(argc, argv)) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s <data dir> <output dir> [--source NAME] [--kind K] [--light L] [--frames N] [--seed S]\n",
                 argv[0]);
    return 2;
  }
  std::string source, kind, light, condition = "clean";
  int frames = 110;
  uint32_t seed = 1;
  for (int i = 3; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--source"))
      source = argv[i + 1];
    else if (!std::strcmp(argv[i], "--kind"))
      kind = argv[i + 1];
    else if (!std::strcmp(argv[i], "--light"))
      light = argv[i + 1];
    else if (!std::strcmp(argv[i], "--condition"))
      condition = argv[i + 1];
    else if (!std::strcmp(argv[i], "--frames"))
      frames = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--seed"))
      seed = uint32_t(std::strtoul(argv[i + 1], nullptr, 10));
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (frames < 1 || frames > 10000) {
    std::fprintf(stderr, "bad frame count\n");
    return 2;
  }
  Condition cond = Condition::Clean;
  bool known = false;
  for (Condition c : kAllConditions)
    if (condition == ConditionName(c)) cond = c, known = true;
  if (!known) {
    std::fprintf(stderr, "unknown condition %s\n", condition.c_str());
    return 2;
  }
  int written = 0;
  for (const FaceSource& s : LoadFaces(argv[1])) {
    if (source.empty() ? !HeldOut(s) : s.name != source) continue;
    for (Kind k : kAllKinds) {
      if (!kind.empty() && kind != KindName(k)) continue;
      for (Light l : {Light::Normal, Light::Dark, Light::Bright}) {
        if (!light.empty() && light != LightName(l)) continue;
        SequenceSpec spec;
        spec.kind = k;
        spec.light = l;
        spec.condition = cond;
        spec.frames = frames;
        spec.seed = seed;
        SequenceGenerator g(s, spec);
        std::string name = s.name;
        for (char& c : name)
          if (c == '/') c = '_';
        std::string dir = std::string(argv[2]) + "/" + name + "_" + KindName(k) + "_" + LightName(l) +
                          (cond == Condition::Clean ? std::string() : std::string("_") + ConditionName(cond));
        std::string err;
        if (!WriteSequence(g, dir, &err)) {
          std::fprintf(stderr, "%s\n", err.c_str());
          return 1;
        }
        std::printf("%s\n", dir.c_str());
        ++written;
      }
    }
  }
  if (written == 0) {
    std::fprintf(stderr, "no matching face\n");
    return 1;
  }
  return 0;
}
