/*
 * Derives repeatable identifiers, the hex text of an MD5 digest, from raw bytes, object paths or
 * version numbers. A path is normalized first, then optionally upper-cased, then joined with any
 * further fields and hashed. Equal inputs must keep giving equal identifiers, so a change to the
 * normalization, the casing or the field order changes the results.
 */
#include "shared/zbdatacrypt/zbc_guid.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "platform/hxutils/fx_string.h"
#include "shared/zbdatacrypt/zbc.h"
#include "shared/zbdatacrypt/zbc_hash.h"

namespace {

// MD5 of a text of any length: the hasher takes int lengths, so a longer
// text goes in pieces instead of being cut.
void TextGuid(const std::string& text, std::string& out) {
  ZbcMD5 hasher;
  size_t done = 0;
  // The body runs once even for an empty text, which is hashed as zero bytes.
  do {
    const size_t piece = std::min<size_t>(text.size() - done, INT_MAX);
    hasher.addData(text.data() + done, static_cast<int>(piece));
    done += piece;
  } while (done < text.size());
  out = Zbc::bin2hex(hasher.finish());
}

// Only a to z change: the result must not depend on the process's locale.
std::string UpperAsciiLetters(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

}  // namespace

std::string normalizeObjectPath(const std::string& path, char separator) {
  // An empty path stays empty and does not become a lone separator, so the two get different texts
  // to hash.
  if (path.empty()) return path;
  if (path.size() == 1 && path[0] == separator) return path;
  // Trailing separators are cut here, and the loop drops repeated ones: with '/', "a//b/" becomes
  // "/a/b", and "//" becomes "/".
  const size_t last = path.find_last_not_of(separator);
  std::string result(1, separator);
  if (last == std::string::npos) return result;  // only separators
  // Starts true because the result already holds the leading separator, so those at the start of
  // the path are skipped.
  bool afterSeparator = true;
  for (size_t i = 0; i <= last; ++i) {
    const bool isSeparator = path[i] == separator;
    if (!(isSeparator && afterSeparator)) result += path[i];
    afterSeparator = isSeparator;
  }
  return result;
}

void GetGUID(const void* data, int length, std::string& out) {
  out.clear();
  ZbcMD5 hasher;
  hasher.addData(data, length);
  out = Zbc::bin2hex(hasher.finish());
}

// `out` is cleared before `path` is read, so they must be different strings.
void GetObjectGuid(const std::string& path, bool upperCase, char separator, std::string& out) {
  out.clear();
  std::string text = normalizeObjectPath(path, separator);
  if (upperCase) text = FXString::ToUpper(text);
  TextGuid(text, out);
}

void GetObjectGuidFixLocale(const std::string& path, bool upperCase, char separator,
                            std::string& out, bool fixLocale) {
  // The flag matters only together with upperCase: without it both branches hash the same
  // normalized path.
  if (!fixLocale) {
    GetObjectGuid(path, upperCase, separator, out);
    return;
  }
  out.clear();
  std::string text = normalizeObjectPath(path, separator);
  if (upperCase) text = UpperAsciiLetters(std::move(text));
  TextGuid(text, out);
}

void GetVersionGuid(const std::string& path, const std::string& name, int64_t first, int64_t second,
                    int64_t third, uint64_t fourth, bool upperCase, char separator,
                    std::string& out, const std::string* suffix) {
  out.clear();
  std::string normalized = normalizeObjectPath(path, separator);
  if (upperCase) normalized = FXString::ToUpper(normalized);
  // The decimal forms printf gives for %lld and %llu.
  std::string text = normalized + "_" + name + "_" + std::to_string(first) + "_" +
                     std::to_string(second) + "_" + std::to_string(third) + "_" +
                     std::to_string(fourth);
  // The suffix is joined without an underscore, and a null one equals an empty one. Path "/a",
  // name "f" and 1, 2, 3, 4 give "/a_f_1_2_3_4" before it. Only the path is upper-cased, never the
  // name.
  if (suffix != nullptr) text += *suffix;
  TextGuid(text, out);
}

void GetVersionGuid2(int64_t first, int64_t second, std::string& out) {
  out.clear();
  TextGuid(std::to_string(first) + "_" + std::to_string(second), out);
}
