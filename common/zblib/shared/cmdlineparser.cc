/*
 * Turns an argument vector into a map of names and values, then answers lookups on it.
 * ParseCmdLine fills m_params from "/name value" or "-name value" pairs and names stray arguments
 * by their index. A failed parse leaves its reason in m_lastError, which most queries clear, so
 * GetErrorString has to be called before them. Lookups by exact name use the map's search; those
 * ignoring case go through FindIgnoreCase.
 */
#include "shared/zblib/cmdlineparser.h"

#include "platform/hxutils/fx_string.h"

namespace {

bool NamesParameter(const char* arg) { return arg[0] == '/' || arg[0] == '-'; }

}  // namespace

bool CCmdLineParser::ParseCmdLine(int argc, char** argv) {
  if (argv == nullptr) {
    m_lastError = "NULL argument supplied";
    return false;
  }
  int i = 1;
  while (i < argc) {
    // A hole in the vector is as unusable as a missing vector.
    if (argv[i] == nullptr) {
      m_lastError = "NULL argument supplied";
      return false;
    }
    std::string name;
    std::string value;
    if (NamesParameter(argv[i])) {
      name = argv[i] + 1;
      ++i;
      // A null here is not taken as a value; the next round of the loop rejects it.
      if (i < argc && argv[i] != nullptr) {
        if (argv[i][0] == '/') {
          // "/a /b" therefore stores a = "/b" and b = "", while "-a -b" leaves both empty.
          value = argv[i];  // read again as a parameter of its own
        } else if (argv[i][0] != '-') {
          value = argv[i];
          ++i;
        }
      }
    } else {
      // The number is the argv index, not a count of operands: in "-a 1 file" the last becomes
      // position_3.
      name = FXString::Format("position_%d", i);
      value = argv[i];
      ++i;
    }
    // Names are case-sensitive here. Entries from before a failure, or from an earlier parse, stay
    // in the map and count as duplicates.
    if (!m_params.emplace(name, std::move(value)).second) {
      m_lastError = "Parameter " + name + " already present";
      return false;
    }
  }
  ClearError();
  return true;
}

bool CCmdLineParser::DoesParamExists(const std::string name) {
  ClearError();
  return m_params.find(name) != m_params.end();
}

bool CCmdLineParser::DoesParamExistsIgnoreCase(const std::string name) {
  ClearError();
  return FindIgnoreCase(name) != m_params.end();
}

bool CCmdLineParser::getParamValue(const std::string name, std::string& value) {
  ClearError();
  const auto it = m_params.find(name);
  if (it == m_params.end()) {
    value.clear();
    return false;
  }
  value = it->second;
  return true;
}

bool CCmdLineParser::getParamValueIgnoreCase(const std::string name, std::string& value) {
  ClearError();
  const auto it = FindIgnoreCase(name);
  if (it == m_params.end()) {
    value.clear();
    return false;
  }
  value = it->second;
  return true;
}

int CCmdLineParser::getParamCount() { return static_cast<int>(m_params.size()); }

std::vector<std::string> CCmdLineParser::getParamList() {
  ClearError();
  std::vector<std::string> names;
  names.reserve(m_params.size());
  for (const auto& [name, value] : m_params) names.push_back(name);
  return names;
}

std::string CCmdLineParser::GetErrorString() { return m_lastError; }

void CCmdLineParser::ClearError() { m_lastError.clear(); }

std::string CCmdLineParser::ConvertToUpperCase(const std::string text) {
  return FXString::ToUpper(text);
}

// Walks the whole map, since its order is case-sensitive; of names differing only in case, the
// first in map order wins.
std::map<std::string, std::string>::const_iterator CCmdLineParser::FindIgnoreCase(
    const std::string& name) {
  const std::string wanted = ConvertToUpperCase(name);
  for (auto it = m_params.cbegin(); it != m_params.cend(); ++it) {
    if (ConvertToUpperCase(it->first) == wanted) return it;
  }
  return m_params.cend();
}
