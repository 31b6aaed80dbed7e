// Loaded modules: the program and the shared libraries of the process.
//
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

// Loads the shared library at `path` with every symbol bound at once and
// keeps it loaded for the life of the process: for a part that only some
// callers need, loaded on their first use. Null (ERROR_MOD_NOT_FOUND) when it
// or one of its dependencies cannot be loaded.
void* LoadModule(const std::string& path);

// The address of the exported function `name` of `module` (a value of
// LoadModule); null (ERROR_PROC_NOT_FOUND) when it exports none.
void* GetModuleSymbol(void* module, const char* name);

}  // namespace zb::os
