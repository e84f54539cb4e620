// Finds the finger-vein reader, prints its information record and, with a file name, captures
// one finger picture (auto-exposure included) into a PGM file and prints its quality figures.
//   vein_reader_probe [--help] [picture.pgm]
// The backend follows SENTROVA_VEIN_BACKEND (libusb by default, "sim" for the simulated reader);
// with libusb it lists the USB ids it searched and says why a reader could not be opened
// (access denied, busy, ...).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "DigivasDevice.h"
#include "capture.h"
#include "platform/settings.h"
#include "reader.h"
#include "usb/usb.h"

namespace {

constexpr const char* kUsage = "usage: vein_reader_probe [--help] [picture.pgm]\n";

// Why reader number `index` cannot be opened, as a fresh libusb host sees it.
std::string libusbOpenError(int index) {
  std::unique_ptr<digivas::usb::Host> host = digivas::makeLibusbHost();
  if (!host) return "libusb cannot start";
  if (host->open(index)) return "it opened on a second try";
  const std::string e = host->lastError();
  return e.empty() ? "unknown reason" : e;
}

}  // namespace

int main(int argc, char** argv) {
  const char* picture = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      std::fputs(
          "Finds the finger-vein reader (SENTROVA_VEIN_BACKEND: libusb by default, sim for the simulated\n"
          "reader), lists the USB ids it searched and says why a reader cannot be opened, prints its\n"
          "information record and, with a file name, captures one finger picture into a PGM file.\n",
          stdout);
      return 0;
    }
    // Options are never taken for a file name; one file name at most.
    if (argv[i][0] == '-' || picture != nullptr) {
      std::fprintf(stderr, "unknown argument: %s\n%s", argv[i], kUsage);
      return 2;
    }
    picture = argv[i];
  }

  const std::string backend = platform::setting("SENTROVA_VEIN_BACKEND", "libusb");
  const bool libusb = backend == "libusb";
  std::printf("backend: %s\n", backend.c_str());
  if (libusb) {
    const std::string ids = digivas::usb::formatUsbIds(digivas::usb::readerIdsFromSettings());
    std::printf("USB ids searched: %s\n", ids.empty() ? "(none)" : ids.c_str());
  }
  if (!kvlLib_Init()) {
    std::fprintf(stderr, "no USB host available\n");
    return 2;
  }
  const int count = kvlLib_GetDevCount();
  std::printf("readers: %d\n", count);
  if (count <= 0) {
    std::fprintf(stderr, "no reader found\n");
    kvlLib_Free();
    return 1;
  }
  if (!kvlLib_Open(count - 1)) {
    if (libusb) {
      kvlLib_Free();  // the diagnosis opens the reader on a host of its own
      std::fprintf(stderr, "reader %d could not be opened: %s\n", count - 1, libusbOpenError(count - 1).c_str());
    } else {
      std::fprintf(stderr, "reader %d could not be opened\n", count - 1);
      kvlLib_Free();
    }
    return 1;
  }
  T_INFO info{};
  const bool ok = kvlLib_GetInfo(&info);
  std::printf("info: %s sensor 0x%04X raw %ux%u max exposure %u\n", ok ? "ok" : "FAILED", unsigned(info.sensorId),
              unsigned(info.rawWidth), unsigned(info.rawHeight), unsigned(info.maxExposure));
  int rc = ok ? 0 : 1;
  if (picture != nullptr && ok) {
    std::vector<uint8_t> image(KVL_IMAGE_SIZE, 0);
    int32_t state = 0, row = 0;
    digivas::CaptureFingerImage(&state, &row, image.data(), info);
    float share = 0, coherence = 0;
    int q = digivas::CheckImageQuality(&share, &coherence, image.data(), KVL_IMAGE_HEIGHT, KVL_IMAGE_WIDTH,
                                       digivas::kOverExposureShare, digivas::kCoherenceLimit);
    std::printf("finger state %d, top row %d, median %d, quality %d (over-exposed share %.4f, coherence %.4f)\n", state,
                row, digivas::windowMedian(image.data(), row), q, share, coherence);
    if (std::FILE* f = std::fopen(picture, "wb")) {
      std::fprintf(f, "P5\n%d %d\n255\n", KVL_IMAGE_WIDTH, KVL_IMAGE_HEIGHT);
      std::fwrite(image.data(), 1, image.size(), f);
      std::fclose(f);
    } else {
      std::fprintf(stderr, "cannot write %s\n", picture);
      rc = 1;
    }
  }
  kvlLib_Close();
  kvlLib_Free();
  return rc;
}
