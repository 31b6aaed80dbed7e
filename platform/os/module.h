// Loaded modules: the program and the shared libraries of the process.
//
// Loading a library and finding its symbols happen here and nowhere else.
// A module is named by its load address, which serves as its handle as a
// Windows module handle is the module's base address. A module's path is
// that of the file the kernel mapped for it, absolute and canonical, so the
// folder of a module is where its file really lies; the name it was loaded
// through is never looked up again (a link there may have been turned since).
// Failures set the thread's last error.
#pragma once

#include <cstdint>
#include <string>

namespace zb::os {

// The module whose image holds `address`; null (ERROR_MOD_NOT_FOUND) when
// none does. Pass the address of an object with internal linkage to find the
// module of the calling code.
void* ModuleOfAddress(const void* address);

// The full path of the file of `module` (a value of ModuleOfAddress). False
// (ERROR_MOD_NOT_FOUND) when it is not a loaded module's handle.
bool GetModuleFilePath(void* module, std::string* path);

// Windows' GetModuleFileNameA: the path into `buffer` of `size` bytes, always
// NUL-terminated when `size` > 0. Returns the length copied; when the path
// does not fit it is cut, `size` is returned and the last error is
// ERROR_INSUFFICIENT_BUFFER. 0 on failure.
uint32_t GetModuleFileName(void* module, char* buffer, uint32_t size);

// Loads a shared library, resolving every symbol at once and keeping them to
// itself; null on failure with the reason in `*why`. Every library the
// process loads at run time comes through here:
// - a path (it holds a "/") must pass OpenTrustedFile (trusted_file.h); the
//   library is then loaded from that opened file, never by its name again;
// - a bare file name is looked for in the folders the system's loader would
//   search for it, in its order (LD_LIBRARY_PATH, the run path, which is the
//   product's library folder, the system's library folders); the first file
//   found must pass the same check, and an untrusted one ends the search.
// The opened file stays open while the library is loaded: the loader knows
// the library by the descriptor's name ("/proc/self/fd/N"), and a later load
// through a reused number would otherwise get this library instead of its
// own file. Each load is counted: every one needs its UnloadLibrary.
void* LoadTrustedLibrary(const char* path, std::string* why);
// The real path of the file a library of LoadTrustedLibrary was loaded from
// (of the file mapped, as for GetModuleFilePath).
bool GetLibraryFilePath(void* library, std::string* path);
// The address of `symbol` in a library of LoadTrustedLibrary. False, with the
// reason in `*why`, when it has none; a symbol whose value is null is found
// (true, `*address` null).
bool FindSymbol(void* library, const char* symbol, void** address, std::string* why);
// The library at `path` when the process has already loaded it (the file at
// `path` now is the file mapped for a loaded library), pinned: it then stays
// loaded for the life of the process, as Windows' GetModuleHandleEx with the
// pin flag leaves it. Counts as a load (UnloadLibrary is harmless but never
// unloads it). Null when it is not loaded; nothing is loaded then.
void* PinLoadedLibrary(const char* path);
// Drops one load of the library, closing the file it was loaded from once the
// library is gone from the process. False, with the reason, on failure.
bool UnloadLibrary(void* library, std::string* why);

}  // namespace zb::os
