// A GIF file read into plain values: the logical screen, the application
// extension and every frame as straight RGBA pixels of its own rectangle.
//
// giflib reads the file (and puts interlaced rows in place); nothing here
// composes frames: that is gif_animation.h's work. Decoding is a pure
// function of the bytes, usable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillon {

struct GifFrame {
  uint16_t left = 0, top = 0, width = 0, height = 0;
  // The graphic control extension's values, when the frame has one.
  std::optional<uint16_t> delay_cs;  // hundredths of a second
  std::optional<uint8_t> disposal;   // 0 undefined, 1 none, 2 background, 3 previous
  // width * height pixels, row by row, 0xAARRGGBB; a transparent pixel is 0.
  std::vector<uint32_t> pixels;
};

struct GifPicture {
  uint16_t logical_width = 0, logical_height = 0;
  uint8_t aspect_byte = 0;
  // The application extension: its 11-byte identifier and its first data
  // sub-block with the length byte in front (as an imaging library hands it).
  std::optional<std::string> application;
  std::vector<uint8_t> application_data;
  std::vector<GifFrame> frames;
};

// What a picture may cost, whatever its header claims: the logical screen
// (the composition and its saved copy are that size) and all frames'
// pixels together, which also bounds the decoding time.
inline constexpr uint64_t kMaxScreenPixels = 4096u * 4096u;
inline constexpr uint64_t kMaxFramePixels = 32u << 20;

// Decodes `size` bytes of a GIF file. False, with the reason in `*why`, when
// they are not a readable GIF, hold no frame, or go beyond the limits above
// (checked before anything is made for the screen or a frame).
bool DecodeGif(const uint8_t* data, size_t size, GifPicture* out, std::string* why);

}  // namespace quillon
