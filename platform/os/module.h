// Loaded modules: the program and the shared libraries of the process.
//
// Loading a library and finding its symbols happen here and nowhere else.
// A module is named by its load address, which serves as its handle as a
// Windows module handle is the module's base address. Paths are absolute and
// canonical (symbolic links resolved), so the folder of a module is where its
// file really lies. Failures set the thread's last error.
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

// Loads the shared library at `path` (a bare name goes through the system's
// search path), resolving every symbol at once and keeping them to itself.
// Null on failure, with the loader's reason in `*why`. Each load is counted:
// every one needs its UnloadLibrary.
void* LoadLibrary(const char* path, std::string* why);
// The address of `symbol` in a library of LoadLibrary. False, with the
// reason in `*why`, when it has none; a symbol whose value is null is found
// (true, `*address` null).
bool FindSymbol(void* library, const char* symbol, void** address, std::string* why);
// The library at `path` when the process has already loaded it (by name or
// as the same file), pinned: it then stays loaded for the life of the
// process, as Windows' GetModuleHandleEx with the pin flag leaves it. Counts
// as a load (UnloadLibrary is harmless but never unloads it). Null when it is
// not loaded; nothing is loaded then.
void* PinLoadedLibrary(const char* path);
// Drops one load of the library. False, with the reason, on failure.
bool UnloadLibrary(void* library, std::string* why);

}  // namespace zb::os
