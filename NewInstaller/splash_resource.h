// The program's splash picture: a GIF89a of 232 x 140 pixels that loops for
// ever, 13 frames of 30 ms that each restore the background. Drawn by
// make_splash_gif at build time and compiled into the program.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillon {

extern const uint8_t kSplashGif[];
extern const size_t kSplashGifSize;

}  // namespace quillon
