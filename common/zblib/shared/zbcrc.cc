/*
 * Updates a caller-held CRC in place, so data can be fed in pieces; null or empty input leaves it
 * unchanged.
 */
#include "platform/hxutils/hx_crc_internal.h"
#include "shared/zblib/zbbyteorder.h"

void zb_crc32(const void* data, uint32_t length, uint32_t* crc) {
  if (crc == nullptr || data == nullptr || length == 0) return;
  *crc = hx::crc::crc32(*crc, static_cast<const uint8_t*>(data), length);
}

void zb_crc32c(const void* data, uint32_t length, uint32_t* crc) {
  if (crc == nullptr || data == nullptr || length == 0) return;
  *crc = hx::crc::crc32c(*crc, static_cast<const uint8_t*>(data), length);
}
