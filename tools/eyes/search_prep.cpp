#include "search_prep.h"

#include <cstring>

namespace pupiltool {

void DefaultSearchParams(pupil::EyePositionParams* p, int windowWidth) { pupil::SetBandGeometry(p, windowWidth); }

SearchImage PrepareSearchImage(const uint8_t* grey, int width, int height, const pupil::Rect& face) {
  SearchImage s;
  const int L = (width + 7) / 8 * 8;
  std::vector<uint8_t> buf(static_cast<size_t>(L) * size_t(height), 0);
  pupil::CopyImageRows(buf.data(), grey, width, height, L);
  if (height < 480 && L < 640) {
    s.pixels = std::move(buf);
    s.width = L;
    s.height = height;
    s.face = face;
    return s;
  }
  const int g = pupil::GetDownscaleFactor(L, height);
  const int sw = (L + 1) / g, sh = (height + 1) / g, stride = (sw + 7) / 8 * 8;
  s.pixels.assign(size_t(stride) * size_t(sh), 0);
  pupil::ResizeBilinearStride(buf.data(), s.pixels.data(), L, height, L, sw, sh, stride);
  s.width = stride;
  s.height = sh;
  s.g = g;
  s.sx = (L * 256 / sw) / 256.0;
  s.sy = (height * 256 / sh) / 256.0;
  s.face = pupil::Rect{(face.x0 + 1) / g, (face.y0 + 1) / g, (face.x1 + 1) / g, (face.y1 + 1) / g};
  return s;
}

Band SampleBand(const SearchImage& s, const pupil::EyePositionParams& p) {
  Band b;
  b.face = s.face;
  if (!pupil::ClampRect(&b.face, 0, 0, s.width, s.height)) return b;
  const pupil::Rect band = pupil::GetEyeBandRect(b.face, p);
  b.pixels.resize(size_t(p.bandWidth) * size_t(p.bandHeight));
  b.outCx = (p.bandWidth + 1) / 2;
  b.outCy = (p.bandHeight + 1) / 2;
  b.srcCx = pupil::CentreOf(band.x0, band.x1);
  b.srcCy = pupil::CentreOf(band.y0, band.y1);
  b.scale = float(band.x1 - band.x0) / float(p.bandWidth);
  b.ok = pupil::RotateScaleCrop(b.pixels.data(), p.bandWidth, p.bandHeight, b.outCx, b.outCy, s.pixels.data(), s.width,
                                s.height, b.srcCx, b.srcCy, 0.0f, 1.0f, b.scale, 1, pupil::kWarpAreaMean) >= 0;
  return b;
}

}  // namespace pupiltool
