// CCmdLineParser: a simple reader of a program's arguments into named values.
//
// An argument beginning with "/" or "-" names a parameter (stored without
// that one character); the next argument is its value when it begins with
// neither, and when it begins with "/" it is the value and also a parameter of
// its own. Other arguments are stored as "position_<index>". Lookups are by
// exact name or ignoring ASCII case. A failed parse leaves a text for
// GetErrorString: "NULL argument supplied" or "Parameter <name> already
// present" (pairs read before the duplicate stay). One parser per thread.
#pragma once

#include <map>
#include <string>
#include <vector>

class CCmdLineParser {
 public:
  CCmdLineParser() = default;

  // Adds the arguments from index 1 on to the table (which is not emptied
  // first); false with the error text on a null vector or a repeated name.
  bool ParseCmdLine(int argc, char** argv);

  bool DoesParamExists(const std::string name);
  bool DoesParamExistsIgnoreCase(const std::string name);
  // The stored value; false with `value` emptied when the name is absent.
  bool getParamValue(const std::string name, std::string& value);
  bool getParamValueIgnoreCase(const std::string name, std::string& value);
  int getParamCount();
  // The names in byte order.
  std::vector<std::string> getParamList();
  std::string GetErrorString();

 private:
  void ClearError();
  std::string ConvertToUpperCase(const std::string text);
  // The first stored name equal to `name` ignoring case, in byte order.
  std::map<std::string, std::string>::const_iterator FindIgnoreCase(const std::string& name);

  std::map<std::string, std::string> m_params;
  std::string m_lastError;
};
