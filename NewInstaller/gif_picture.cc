#include "NewInstaller/gif_picture.h"

#include <gif_lib.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// The extensions read since the last frame; they belong to the next one.
struct Pending {
  bool has_control = false;  // a graphic control extension was seen
  bool control_ok = false;   // and the first one was well formed
  GraphicsControlBlock control{};
  std::optional<std::string> application;
  std::vector<uint8_t> application_data;
};

// giflib has no text for some of its failures (a null pointer).
std::string ErrorText(int error) {
  const char* text = GifErrorString(error);
  return text != nullptr ? text : "unreadable GIF (giflib error " + std::to_string(error) + ")";
}

bool Fail(GifFileType* gif, std::string* why) {
  *why = ErrorText(gif->Error);
  return false;
}

// Reads one extension with all its sub-blocks. The first graphic control
// extension and the first application extension (with its first data
// sub-block, length byte in front) are kept for the next frame.
bool ReadExtension(GifFileType* gif, Pending* pending, std::string* why) {
  int code = 0;
  GifByteType* block = nullptr;
  if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return Fail(gif, why);
  bool want_data = false;
  if (block != nullptr && code == GRAPHICS_EXT_FUNC_CODE && !pending->has_control) {
    pending->has_control = true;
    pending->control_ok = DGifExtensionToGCB(block[0], block + 1, &pending->control) == GIF_OK;
  }
  if (block != nullptr && code == APPLICATION_EXT_FUNC_CODE && !pending->application) {
    pending->application.emplace(reinterpret_cast<const char*>(block + 1), block[0]);
    want_data = true;
  }
  for (;;) {
    if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return Fail(gif, why);
    if (block == nullptr) return true;
    if (want_data) {
      pending->application_data.assign(block, block + 1 + block[0]);
      want_data = false;
    }
  }
}

// Reads the rows of the frame just described into `raster` (width x height
// indices, display order; interlaced rows are put in place).
bool ReadRows(GifFileType* gif, std::vector<GifPixelType>* raster, std::string* why) {
  const int width = gif->Image.Width, height = gif->Image.Height;
  raster->resize(size_t(width) * height);
  if (!gif->Image.Interlace) {
    if (DGifGetLine(gif, raster->data(), width * height) == GIF_ERROR) return Fail(gif, why);
    return true;
  }
  const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass) {
    for (int y = start[pass]; y < height; y += step[pass]) {
      if (DGifGetLine(gif, raster->data() + size_t(y) * width, width) == GIF_ERROR) {
        return Fail(gif, why);
      }
    }
  }
  return true;
}

}  // namespace

bool DecodeGif(const uint8_t* data, size_t size, GifPicture* out, std::string* why) {
  Reader reader{data, size, 0};
  int error = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&reader, ReadBytes, &error));
  if (!gif) {
    *why = ErrorText(error);
    return false;
  }
  GifPicture picture;
  picture.logical_width = static_cast<uint16_t>(gif->SWidth);
  picture.logical_height = static_cast<uint16_t>(gif->SHeight);
  picture.aspect_byte = gif->AspectByte;
  if (uint64_t{picture.logical_width} * picture.logical_height > kMaxScreenPixels) {
    *why = "logical screen larger than " + std::to_string(kMaxScreenPixels) + " pixels";
    return false;
  }
  // Frames are read one record at a time so that a frame's size is checked
  // before anything is made for it.
  uint64_t budget = kMaxFramePixels;
  Pending pending;
  std::vector<GifPixelType> raster;
  for (GifRecordType type = UNDEFINED_RECORD_TYPE; type != TERMINATE_RECORD_TYPE;) {
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return Fail(gif.get(), why);
    if (type == EXTENSION_RECORD_TYPE) {
      if (!ReadExtension(gif.get(), &pending, why)) return false;
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return Fail(gif.get(), why);
    const GifImageDesc& desc = gif->Image;
    if (desc.Width <= 0 || desc.Height <= 0) {
      *why = "a frame of no pixels";
      return false;
    }
    const uint64_t pixels = uint64_t(desc.Width) * uint64_t(desc.Height);
    if (pixels > budget) {
      *why = "frames larger than " + std::to_string(kMaxFramePixels) + " pixels together";
      return false;
    }
    budget -= pixels;
    if (!ReadRows(gif.get(), &raster, why)) return false;

    if (!picture.application && pending.application) {
      picture.application = std::move(pending.application);
      picture.application_data = std::move(pending.application_data);
    }
    GifFrame frame;
    frame.left = static_cast<uint16_t>(desc.Left);
    frame.top = static_cast<uint16_t>(desc.Top);
    frame.width = static_cast<uint16_t>(desc.Width);
    frame.height = static_cast<uint16_t>(desc.Height);
    int transparent = NO_TRANSPARENT_COLOR;
    if (pending.control_ok) {
      frame.delay_cs = static_cast<uint16_t>(pending.control.DelayTime);
      frame.disposal = static_cast<uint8_t>(pending.control.DisposalMode);
      transparent = pending.control.TransparentColor;
    }
    const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    frame.pixels.resize(pixels);
    for (size_t i = 0; i < pixels; ++i) {
      const int index = raster[i];
      // An index outside the palette shows as transparent, not as stray memory.
      if (index == transparent || map == nullptr || index >= map->ColorCount) continue;
      frame.pixels[i] = Argb(map->Colors[index]);
    }
    picture.frames.push_back(std::move(frame));
    pending = Pending{};
  }
  if (picture.frames.empty()) {
    *why = "no frames";
    return false;
  }
  *out = std::move(picture);
  return true;
}

}  // namespace quillon
