// Finds the finger-vein reader, prints its information record and, with a file name, captures
// one finger picture (auto-exposure included) into a PGM file and prints its quality figures.
//   vein_reader_probe [picture.pgm]
// The backend follows SENTROVA_VEIN_BACKEND (libusb by default, "sim" for the simulated reader).
#include <cstdio>
#include <vector>

#include "DigivasDevice.h"
#include "capture.h"

int main(int argc, char** argv) {
  if (!kvlLib_Init()) {
    std::fprintf(stderr, "no USB host available\n");
    return 2;
  }
  const int count = kvlLib_GetDevCount();
  std::printf("readers: %d\n", count);
  if (count <= 0 || !kvlLib_Open(count - 1)) {
    std::fprintf(stderr, "no reader could be opened\n");
    kvlLib_Free();
    return 1;
  }
  T_INFO info{};
  const bool ok = kvlLib_GetInfo(&info);
  std::printf("info: %s sensor 0x%04X raw %ux%u max exposure %u\n", ok ? "ok" : "FAILED", unsigned(info.sensorId),
              unsigned(info.rawWidth), unsigned(info.rawHeight), unsigned(info.maxExposure));
  int rc = ok ? 0 : 1;
  if (argc > 1 && ok) {
    std::vector<uint8_t> image(KVL_IMAGE_SIZE, 0);
    int32_t state = 0, row = 0;
    digivas::CaptureFingerImage(&state, &row, image.data(), info);
    float share = 0, coherence = 0;
    int q = digivas::CheckImageQuality(&share, &coherence, image.data(), KVL_IMAGE_HEIGHT, KVL_IMAGE_WIDTH,
                                       digivas::kOverExposureShare, digivas::kCoherenceLimit);
    std::printf("finger state %d, top row %d, median %d, quality %d (over-exposed share %.4f, coherence %.4f)\n",
                state, row, digivas::windowMedian(image.data(), row), q, share, coherence);
    if (std::FILE* f = std::fopen(argv[1], "wb")) {
      std::fprintf(f, "P5\n%d %d\n255\n", KVL_IMAGE_WIDTH, KVL_IMAGE_HEIGHT);
      std::fwrite(image.data(), 1, image.size(), f);
      std::fclose(f);
    } else {
      std::fprintf(stderr, "cannot write %s\n", argv[1]);
      rc = 1;
    }
  }
  kvlLib_Close();
  kvlLib_Free();
  return rc;
}
