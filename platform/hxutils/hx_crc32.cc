#include "platform/hxutils/hx_crc32.h"

#include "platform/hxutils/hx_crc_internal.h"

// The register is kept finished (preset and final XOR applied), as zlib's
// crc32 keeps it, so Get needs no step and Update continues any earlier value.
void CHxCRC32::Update(const void* data, size_t size) {
  if (size == 0) return;
  crc_ = ~hx::crc::crc32(~crc_, static_cast<const uint8_t*>(data), size);
}

uint32_t CHxCRC32::Compute(const void* data, size_t size) {
  CHxCRC32 crc;
  crc.Update(data, size);
  return crc.Get();
}
