// Whole files of the crypto layer's small formats (pass-phrase records, RSA
// key files), written so that a reader never sees half a file and a planted
// link never redirects a write.
#pragma once

#include <cstddef>
#include <cstdio>

#include "shared/zbdatacrypt/zbc_bucket.h"

namespace zbc_key_file {

// Writes `bytes` as the file at `path`, mode 0600: into a new file beside it
// (created exclusively, never through a link), synced, then renamed over
// `path`, so whatever stands at `path` (a link, another account's file) is
// replaced, never followed or written into. Throws ZbException for
// `function` on any failure, leaving no file behind.
void WritePrivate(const char* function, const char* path, const ZbcBucket& bytes);
void WritePrivate(const char* function, const char* path, const void* data, size_t size);

// Every byte of an open stream; a short write throws for `function` with `message`.
void WriteAll(const char* function, const char* message, FILE* file, const ZbcBucket& bytes);

// The whole regular file at `path` (a link at `path` is refused when
// `no_follow`), opened without blocking: false when it cannot be opened or
// read, is no regular file (a FIFO, a device, a folder) or is longer than a
// bucket holds, the output then unchanged. Bytes are read into one buffer
// of the file's size: memory and time follow the file, once.
bool ReadWhole(const char* path, bool no_follow, ZbcBucket* bytes);

// As ReadWhole, but only the first `most` bytes of a longer file: what a
// format of bounded length needs, whatever follows it.
bool ReadHead(const char* path, bool no_follow, int most, ZbcBucket* bytes);

}  // namespace zbc_key_file
