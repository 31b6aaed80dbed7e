#include "NewInstaller/gif_picture.h"

#include <gif_lib.h>

#include <cstring>
#include <memory>

namespace quillon {
namespace {

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t offset;
};

int ReadBytes(GifFileType* gif, GifByteType* into, int count) {
  auto* reader = static_cast<Reader*>(gif->UserData);
  const size_t left = reader->size - reader->offset;
  const size_t n = count < 0 ? 0 : std::min(static_cast<size_t>(count), left);
  std::memcpy(into, reader->data + reader->offset, n);
  reader->offset += n;
  return static_cast<int>(n);
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};

uint32_t Argb(const GifColorType& c) {
  return 0xFF000000u | (uint32_t{c.Red} << 16) | (uint32_t{c.Green} << 8) | c.Blue;
}

// The application extension is kept with the first frame that follows it.
void ReadApplication(const SavedImage& image, GifPicture* out) {
  for (int i = 0; i < image.ExtensionBlockCount; ++i) {
    const ExtensionBlock& block = image.ExtensionBlocks[i];
    if (block.Function != APPLICATION_EXT_FUNC_CODE || out->application) continue;
    out->application.emplace(reinterpret_cast<const char*>(block.Bytes), block.ByteCount);
    if (i + 1 < image.ExtensionBlockCount &&
        image.ExtensionBlocks[i + 1].Function == CONTINUE_EXT_FUNC_CODE) {
      const ExtensionBlock& sub = image.ExtensionBlocks[i + 1];
      out->application_data.push_back(static_cast<uint8_t>(sub.ByteCount));
      out->application_data.insert(out->application_data.end(), sub.Bytes,
                                   sub.Bytes + sub.ByteCount);
    }
  }
}

}  // namespace

bool DecodeGif(const uint8_t* data, size_t size, GifPicture* out, std::string* why) {
  Reader reader{data, size, 0};
  int error = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&reader, ReadBytes, &error));
  if (!gif) {
    *why = GifErrorString(error);
    return false;
  }
  if (DGifSlurp(gif.get()) != GIF_OK) {
    *why = GifErrorString(gif->Error);
    return false;
  }
  GifPicture picture;
  picture.logical_width = static_cast<uint16_t>(gif->SWidth);
  picture.logical_height = static_cast<uint16_t>(gif->SHeight);
  picture.aspect_byte = gif->AspectByte;
  for (int f = 0; f < gif->ImageCount; ++f) {
    const SavedImage& image = gif->SavedImages[f];
    ReadApplication(image, &picture);
    GifFrame frame;
    frame.left = static_cast<uint16_t>(image.ImageDesc.Left);
    frame.top = static_cast<uint16_t>(image.ImageDesc.Top);
    frame.width = static_cast<uint16_t>(image.ImageDesc.Width);
    frame.height = static_cast<uint16_t>(image.ImageDesc.Height);
    int transparent = NO_TRANSPARENT_COLOR;
    GraphicsControlBlock control;
    if (DGifSavedExtensionToGCB(gif.get(), f, &control) == GIF_OK) {
      frame.delay_cs = static_cast<uint16_t>(control.DelayTime);
      frame.disposal = static_cast<uint8_t>(control.DisposalMode);
      transparent = control.TransparentColor;
    }
    const ColorMapObject* map =
        image.ImageDesc.ColorMap ? image.ImageDesc.ColorMap : gif->SColorMap;
    const size_t count = size_t{frame.width} * frame.height;
    frame.pixels.resize(count);
    for (size_t i = 0; i < count; ++i) {
      const int index = image.RasterBits[i];
      // An index outside the palette shows as transparent, not as stray memory.
      if (index == transparent || map == nullptr || index >= map->ColorCount) continue;
      frame.pixels[i] = Argb(map->Colors[index]);
    }
    picture.frames.push_back(std::move(frame));
  }
  *out = std::move(picture);
  return true;
}

}  // namespace quillon
