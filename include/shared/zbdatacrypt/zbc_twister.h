// ZbcTwister: a seedable pseudo-random generator of its own (the Mersenne
// Twister MT19937 of libzbcl), for callers that need the same sequence again
// from the same seed. It is not a source of secrets: use Zbc::getRand there.
//
// The output is one byte stream: get(3) then get(5) gives the same bytes as
// get(8). Failures throw ZbException (errno -1, source zbc_twister) with the
// library's reason. An object belongs to one thread at a time. Not copyable:
// a copy would share, and free twice, the library's context.
#pragma once

#include "shared/zbdatacrypt/zbc_bucket.h"

class ZbcTwister {
 public:
  ZbcTwister();
  ~ZbcTwister();
  ZbcTwister(const ZbcTwister&) = delete;
  ZbcTwister& operator=(const ZbcTwister&) = delete;

  // Starts the sequence that these seed bytes give (the same bytes, the same
  // sequence).
  void seed(const unsigned char* data, int length);
  // The next `length` bytes of the sequence.
  ZbcBucket get(int length);
  // The next 4 bytes as one value, the first of them the lowest byte.
  unsigned int getInt();

 private:
  void* context_;
};
