// The GUID exports: 32 lower-case hex digits, the MD5 of a normalised text,
// so that every program of the product computes the same identifier for the
// same file, folder or version.
//
// Every export clears `out` first and then writes the identifier into it.
// Paths are normalised (normalizeObjectPath) before they are hashed, so
// "x/dir/" and "x//dir" name the same object. Upper-casing changes only the
// ASCII letters a to z, whatever the process's locale, so both forms of
// GetObjectGuidFixLocale give the same identifier here.
//
// The exports keep no state and may be called from any thread. A failure of
// the hasher (a negative length, null data with a length) throws ZbException.
#pragma once

#include <cstdint>
#include <string>

// Exported under their plain names: programs bind them by name.
extern "C" {
// MD5 of `length` bytes at `data`.
__attribute__((visibility("default"))) void GetGUID(const void* data, int length, std::string& out);
// MD5 of the normalised path, upper-cased first when asked.
__attribute__((visibility("default"))) void GetObjectGuid(const std::string& path, bool upperCase,
                                                          char separator, std::string& out);
__attribute__((visibility("default"))) void GetObjectGuidFixLocale(const std::string& path,
                                                                   bool upperCase, char separator,
                                                                   std::string& out,
                                                                   bool fixLocale);
// MD5 of "<path>_<name>_<first>_<second>_<third>_<fourth>" and the suffix
// when one is given; only the normalised path is upper-cased.
__attribute__((visibility("default"))) void GetVersionGuid(
    const std::string& path, const std::string& name, int64_t first, int64_t second, int64_t third,
    uint64_t fourth, bool upperCase, char separator, std::string& out, const std::string* suffix);
// MD5 of "<first>_<second>".
__attribute__((visibility("default"))) void GetVersionGuid2(int64_t first, int64_t second,
                                                            std::string& out);
}

// One leading separator, no doubled and no trailing separators: with "/",
// "a/b" and "//a//b/" give "/a/b", "//" gives "/", and "" stays "".
std::string normalizeObjectPath(const std::string& path, char separator);
