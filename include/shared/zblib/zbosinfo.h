// What the machine runs, as texts for log headers and support reports.
//
// On Linux the texts come from the kernel (uname), the distribution
// (/etc/os-release) and the processor (/proc/cpuinfo). Hot fixes have no
// meaning here: the hot-fix functions succeed with empty lists. Results are
// UTF-8 in the caller's strings; nothing is logged; thread-safe.
#pragma once

#include <cstdint>
#include <string>

// "<distribution> <kernel> <release> <machine>", for example
// "Debian GNU/Linux 12 (bookworm) Linux 6.1.0-18-amd64 x86_64". 0, or the
// Windows error of the kernel query. The string is cleared first.
int32_t ZB_GetOSInstalled(std::string& description);
// The distribution's name ("PRETTY_NAME", else "NAME" of os-release): 1 when
// read, else 0 and an empty string.
int ZB_GetOSInfoUsingRegistry(std::string& productName);
// `first` stays empty; `edition` gets the distribution's variant (empty when
// it names none) and `addressWidth` the processor's width in bits. 0, or 1
// when the width cannot be had. Both strings are cleared and the width set to
// 0 first.
int ZB_GetProductTypeAndProcessorType(std::string& first, std::string& edition,
                                      uint32_t& addressWidth);
// No hot fixes on Linux: 0 with an empty list.
int ZB_GetHotFixUsingWmi(std::string& hotFixes);
int32_t ZB_GetOSHotFixInstalled(std::string& hotFixes);
int32_t ZB_GetOSHotFixAndSeparateKBInstalled(std::string& hotFixes, std::string& kbUpdates);
