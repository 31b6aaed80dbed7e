// Writes small GIF files for the launcher's tests with giflib: frames given
// as palette indices, with their graphic control values, local palettes and
// interlacing, so a test states exactly the picture it expects.
#pragma once

#include <gif_lib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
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

inline std::vector<uint8_t> WriteGif(const FixtureGif& spec) {
  std::vector<uint8_t> bytes;
  int error = 0;
  GifFileType* gif = EGifOpen(&bytes, AppendBytes, &error);
  gif->SWidth = spec.width;
  gif->SHeight = spec.height;
  gif->SColorResolution = 8;
  gif->SBackGroundColor = 0;
  gif->AspectByte = static_cast<GifByteType>(spec.aspect_byte);
  gif->SColorMap = MakePalette(spec.palette);
  for (size_t f = 0; f < spec.frames.size(); ++f) {
    const FixtureFrame& frame = spec.frames[f];
    SavedImage* image = GifMakeSavedImage(gif, nullptr);
    if (f == 0 && spec.loop_count) {
      const GifByteType loop[3] = {1, static_cast<GifByteType>(*spec.loop_count & 0xFF),
                                   static_cast<GifByteType>(*spec.loop_count >> 8)};
      GifAddExtensionBlock(&image->ExtensionBlockCount, &image->ExtensionBlocks,
                           APPLICATION_EXT_FUNC_CODE, 11,
                           reinterpret_cast<unsigned char*>(const_cast<char*>("NETSCAPE2.0")));
      GifAddExtensionBlock(&image->ExtensionBlockCount, &image->ExtensionBlocks,
                           CONTINUE_EXT_FUNC_CODE, 3, const_cast<GifByteType*>(loop));
    }
    if (frame.disposal || frame.delay_cs || frame.transparent != NO_TRANSPARENT_COLOR) {
      GraphicsControlBlock control{};
      control.DisposalMode = frame.disposal.value_or(0);
      control.DelayTime = frame.delay_cs.value_or(0);
      control.TransparentColor = frame.transparent;
      EGifGCBToSavedExtension(&control, gif, static_cast<int>(f));
    }
    image->ImageDesc.Left = frame.left;
    image->ImageDesc.Top = frame.top;
    image->ImageDesc.Width = frame.width;
    image->ImageDesc.Height = frame.height;
    image->ImageDesc.Interlace = frame.interlaced;
    image->ImageDesc.ColorMap =
        frame.local_palette.empty() ? nullptr : MakePalette(frame.local_palette);
    image->RasterBits = static_cast<GifByteType*>(std::malloc(frame.indices.size()));
    // EGifSpew sends an interlaced frame's rows in the four passes' order itself.
    std::copy(frame.indices.begin(), frame.indices.end(), image->RasterBits);
  }
  EGifSpew(gif);
  return bytes;
}

}  // namespace quillon_test
