// Wiping containers for plain passwords and key text.
//
// secure_allocator<T> is the standard allocator except that it writes zero
// over every block before giving it back, with a clear the compiler may not
// remove. secure_basic_string<C> is the standard string over it: every heap
// buffer it lets go (on growth, assignment or destruction) is wiped, and its
// destructor also clears the object's own small-string buffer. It otherwise
// behaves as std::basic_string. secure_byte_vector is a vector of bytes over
// the same allocator, for binary secrets of varying size.
//
// Temporaries made by the standard operators (a + b) are plain
// std::basic_string over the secure allocator: their heap buffers are wiped,
// their small-string buffers are not. Build secrets with append instead.
//
// Thread-safety: as the standard containers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/secure_memory.h"

template <class T>
struct secure_allocator {
  using value_type = T;

  secure_allocator() noexcept = default;
  template <class U>
  secure_allocator(const secure_allocator<U>&) noexcept {}

  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) noexcept {
    zb::os::SecureZero(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }

  template <class U>
  bool operator==(const secure_allocator<U>&) const noexcept {
    return true;
  }
};

template <class C>
class secure_basic_string : public std::basic_string<C, std::char_traits<C>, secure_allocator<C>> {
 public:
  using base_type = std::basic_string<C, std::char_traits<C>, secure_allocator<C>>;
  using base_type::base_type;

  secure_basic_string() noexcept = default;
  secure_basic_string(const secure_basic_string&) = default;
  secure_basic_string(secure_basic_string&&) noexcept = default;
  secure_basic_string(const base_type& other) : base_type(other) {}
  secure_basic_string(base_type&& other) noexcept : base_type(std::move(other)) {}
  secure_basic_string& operator=(const secure_basic_string&) = default;
  secure_basic_string& operator=(secure_basic_string&&) noexcept = default;
  using base_type::operator=;

  ~secure_basic_string() {
    // Give the heap buffer back (the allocator wipes it), then clear the
    // small-string buffer the object keeps inside itself.
    this->clear();
    this->shrink_to_fit();
    zb::os::SecureZero(this->data(), (this->capacity() + 1) * sizeof(C));
  }
};

using secure_string = secure_basic_string<char>;
using secure_wstring = secure_basic_string<wchar_t>;
using secure_byte_vector = std::vector<uint8_t, secure_allocator<uint8_t>>;
