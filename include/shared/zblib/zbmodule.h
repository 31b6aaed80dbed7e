// The library's module folder and small text helpers.
//
// zbModuleDirectory finds files shipped beside libtarrowby.so (such as the
// localized-message library). compareNoCase compares narrow texts without
// regard to ASCII letter case, as the C run time's _stricmp does.
// zbWideToUtf8String turns wide text into UTF-8 through the project's UTF
// codec; invalid code points become U+FFFD.
//
// All three are thread-safe.
#pragma once

#include <cstdint>
#include <string>

// The folder of the library's file, without a trailing "/"; the text lives
// for the life of the process. Null when the module was set to null, and when
// the path has 260 characters or more (the folder buffer of the Windows
// form). Empty, and tried again on the next call, when the
// path cannot be found.
const char* zbModuleDirectory();

// The library's own module, found on the first call unless zbSetModuleHandle
// gave one before. zbSetModuleHandle is for the library's entry (and tests).
void* zbModuleHandle();
void zbSetModuleHandle(void* module);

// 0 when the texts are equal without regard to ASCII letter case, else
// negative or positive by the first difference (letters compared in lower
// case, bytes as unsigned). The texts are compared as C strings: up to their
// first NUL.
int compareNoCase(const std::string& a, const std::string& b);

// `*out` becomes the UTF-8 form of the NUL-terminated wide text. Returns the
// number of bytes written including the terminating NUL; a null or empty
// text (or a null `out`) gives an empty string and 0.
int zbWideToUtf8String(const wchar_t* text, std::string* out);
inline int zbWideToUtf8String(const wchar_t* text, std::string& out) {
  return zbWideToUtf8String(text, &out);
}

// The library's entry, run by the loader: attach (reason 1) records the
// module handle; detach (reason 0) hands the utility library its null log
// writer when our bridge is still its writer (a host's own writer stays), so
// the utility library never calls into unloaded code. Thread attach and
// detach (2, 3) do nothing. Always 1.
constexpr uint32_t kDllProcessDetach = 0;
constexpr uint32_t kDllProcessAttach = 1;
constexpr uint32_t kDllThreadAttach = 2;
constexpr uint32_t kDllThreadDetach = 3;
int DllMain(void* instance, uint32_t reason, void* reserved);
