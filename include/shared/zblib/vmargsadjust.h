// VMArgsAdjust: takes a program's virtual-machine name ("-vm <name>") and,
// when asked, its client name ("-cn <name>") from its command line.
//
// Build one from argc/argv before parsing the program's own options. Pairs at
// the very end of the command line are removed by lowering argc (the array
// itself is never rewritten), so the program's parser never sees them; a
// pair found further in is read but stays. Options compare exactly and
// case-sensitively. A name not given reads "**FatalError**" and its missing
// flag stays true: test vmNameMissing/clientNameMissing before using a name.
// The names are copies, valid while the object lives.
#pragma once

#include <string>

class VMArgsAdjust {
 public:
  VMArgsAdjust(int& argc, char** argv, bool lookForClientName);
  VMArgsAdjust(const VMArgsAdjust& other) = default;
  VMArgsAdjust(VMArgsAdjust&& other) = default;
  VMArgsAdjust& operator=(const VMArgsAdjust& other) = default;
  VMArgsAdjust& operator=(VMArgsAdjust&& other) = default;
  ~VMArgsAdjust() = default;

  const char* getName() const { return m_vmName.c_str(); }
  const char* getClientName() const { return m_clientName.c_str(); }
  bool vmNameMissing() const { return m_vmNameMissing; }
  bool clientNameMissing() const { return m_clientNameMissing; }

 private:
  std::string m_vmName;
  std::string m_clientName;
  bool m_vmNameMissing;
  bool m_clientNameMissing;
};
