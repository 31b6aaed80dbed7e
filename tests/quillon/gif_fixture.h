// Writes small GIF files for the launcher's tests with giflib: frames given
// as palette indices, with their graphic control values, local palettes and
// interlacing, so a test states exactly the picture it expects.
#pragma once

#include <gif_lib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillon_test {

struct FixtureFrame {
  int left = 0, top = 0, width = 0, height = 0;
  std::vector<uint8_t> indices;  // width * height, row by row (display order)
  std::optional<int> disposal;   // no graphic control extension when neither is set
  std::optional<int> delay_cs;
  int transparent = NO_TRANSPARENT_COLOR;
  bool interlaced = false;
  std::vector<GifColorType> local_palette;  // empty: the global one
};

struct FixtureGif {
  int width = 0, height = 0;
  int aspect_byte = 0;
  std::vector<GifColorType> palette;
  std::optional<int> loop_count;  // a NETSCAPE2.0 extension when set
  std::vector<FixtureFrame> frames;
};

inline int AppendBytes(GifFileType* gif, const GifByteType* data, int size) {
  auto* out = static_cast<std::vector<uint8_t>*>(gif->UserData);
  out->insert(out->end(), data, data + size);
  return size;
}

// A palette object of 2^n entries holding `colours` (giflib wants a power of two).
inline ColorMapObject* MakePalette(const std::vector<GifColorType>& colours) {
  int size = 2;
  while (size < static_cast<int>(colours.size())) size *= 2;
  std::vector<GifColorType> padded(colours);
  padded.resize(size, GifColorType{0, 0, 0});
  return GifMakeMapObject(size, padded.data());
}

// Writes record by record: giflib's one-call writer keeps copies of the
// palettes and frames that its close does not free. Interlaced rows go out in
// the four passes' order.
inline std::vector<uint8_t> WriteGif(const FixtureGif& spec) {
  std::vector<uint8_t> bytes;
  int error = 0;
  GifFileType* gif = EGifOpen(&bytes, AppendBytes, &error);
  EGifSetGifVersion(gif, true);
  ColorMapObject* palette = MakePalette(spec.palette);
  gif->AspectByte = static_cast<GifByteType>(spec.aspect_byte);
  EGifPutScreenDesc(gif, spec.width, spec.height, 8, 0, palette);
  GifFreeMapObject(palette);
  if (spec.loop_count) {
    const GifByteType loop[3] = {1, static_cast<GifByteType>(*spec.loop_count & 0xFF),
                                 static_cast<GifByteType>(*spec.loop_count >> 8)};
    EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE);
    EGifPutExtensionBlock(gif, 11, "NETSCAPE2.0");
    EGifPutExtensionBlock(gif, 3, loop);
    EGifPutExtensionTrailer(gif);
  }
  for (const FixtureFrame& frame : spec.frames) {
    if (frame.disposal || frame.delay_cs || frame.transparent != NO_TRANSPARENT_COLOR) {
      GraphicsControlBlock control{};
      control.DisposalMode = frame.disposal.value_or(0);
      control.DelayTime = frame.delay_cs.value_or(0);
      control.TransparentColor = frame.transparent;
      GifByteType extension[4];
      const size_t length = EGifGCBToExtension(&control, extension);
      EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length), extension);
    }
    ColorMapObject* local =
        frame.local_palette.empty() ? nullptr : MakePalette(frame.local_palette);
    EGifPutImageDesc(gif, frame.left, frame.top, frame.width, frame.height, frame.interlaced,
                     local);
    if (local) GifFreeMapObject(local);
    std::vector<int> order;
    const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < (frame.interlaced ? 4 : 1); ++pass) {
      for (int y = frame.interlaced ? start[pass] : 0; y < frame.height;
           y += frame.interlaced ? step[pass] : 1) {
        order.push_back(y);
      }
    }
    std::vector<GifPixelType> row(frame.width);
    for (int y : order) {
      std::copy_n(&frame.indices[size_t(y) * frame.width], frame.width, row.data());
      EGifPutLine(gif, row.data(), frame.width);
    }
  }
  EGifCloseFile(gif, &error);
  return bytes;
}

}  // namespace quillon_test
