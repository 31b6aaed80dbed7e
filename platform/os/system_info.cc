/*
 * Answers come from uname and from text files scanned line by line, up to the first line that
 * matches. The processor query falls back on the machine name from the kernel query when cpuinfo
 * has no flags line. Outputs are written only once an answer is found.
 */
#include "platform/os/system_info.h"

#include <sys/utsname.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "platform/os/error.h"

namespace zb::os {
namespace {

// A value of os-release: "text", 'text' or bare, with shell escapes.
std::string Unquote(const std::string& raw) {
  // Quotes are stripped only as a matching pair, so a lone quote character comes back unchanged.
  if (raw.size() < 2 || (raw.front() != '"' && raw.front() != '\'') || raw.back() != raw.front()) {
    return raw;
  }
  std::string out;
  for (size_t i = 1; i + 1 < raw.size(); ++i) {
    // A backslash just before the closing quote has nothing to escape and stays: "a\" gives a\,
    // while "a\"b" gives a"b.
    if (raw[i] == '\\' && i + 2 < raw.size()) ++i;
    out += raw[i];
  }
  return out;
}

}  // namespace

uint32_t GetKernelInfo(KernelInfo* info) {
  struct utsname names {};
  if (uname(&names) != 0) return SetLastErrorFromErrno(Errno(errno));
  info->name = names.sysname;
  info->release = names.release;
  info->machine = names.machine;
  return ERROR_SUCCESS;
}

bool GetOsReleaseField(const char* field, std::string* value) {
  std::ifstream file("/etc/os-release");
  // Tried only when the first file cannot be opened, not when it lacks the field.
  if (!file) file.open("/usr/lib/os-release");
  if (!file) return false;
  const std::string key = std::string(field) + "=";
  std::string line;
  while (std::getline(file, line)) {
    if (line.compare(0, key.size(), key) != 0) continue;
    std::string text = Unquote(line.substr(key.size()));
    if (text.empty()) return false;
    *value = std::move(text);
    return true;
  }
  return false;
}

bool GetProcessorAddressWidth(uint32_t* bits) {
  std::ifstream file("/proc/cpuinfo");
  std::string line;
  while (file && std::getline(file, line)) {
    if (line.compare(0, 5, "flags") != 0) continue;
    std::istringstream words(
        line.substr(line.find(':') == std::string::npos ? line.size() : line.find(':') + 1));
    std::string word;
    *bits = 32;
    while (words >> word) {
      // Whole words are compared, so lahf_lm does not count as lm.
      if (word == "lm") *bits = 64;
    }
    return true;
  }
  // Processors that list no x86 flags: the machine name says it.
  KernelInfo kernel;
  if (GetKernelInfo(&kernel) != ERROR_SUCCESS || kernel.machine.empty()) return false;
  *bits = kernel.machine.find("64") != std::string::npos ? 64 : 32;
  return true;
}

}  // namespace zb::os
