// The pools' counts and time-outs are 32-bit: an integer argument of a wider
// type is refused when the call is compiled rather than cut when it runs.
#pragma once

#include <concepts>
#include <cstdint>

template <typename T>
concept ZbTPWiderThan32 = std::integral<T> &&(sizeof(T) > sizeof(uint32_t));
