#include "platform/hxutils/hx_crc32.h"

#include <zlib.h>

void CHxCRC32::Update(const void* data, size_t size) {
  if (size == 0) return;
  crc_ = static_cast<uint32_t>(crc32_z(crc_, static_cast<const Bytef*>(data), size));
}

uint32_t CHxCRC32::Compute(const void* data, size_t size) {
  CHxCRC32 crc;
  crc.Update(data, size);
  return crc.Get();
}
