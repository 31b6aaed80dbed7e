#include "shared/zblib/vmargsadjust.h"

#include <cstring>

namespace {

constexpr char kMissing[] = "**FatalError**";

bool Is(const char* arg, const char* option) { return arg != nullptr && strcmp(arg, option) == 0; }

const char* TextOf(const char* arg) { return arg != nullptr ? arg : ""; }

}  // namespace

VMArgsAdjust::VMArgsAdjust(int& argc, char** argv, bool lookForClientName)
    : m_vmName(kMissing), m_clientName(kMissing), m_vmNameMissing(true), m_clientNameMissing(true) {
  if (argv == nullptr || argc < 3) return;

  // Trailing pairs: the VM pair first, then the client pair before it.
  if (Is(argv[argc - 2], "-vm")) {
    m_vmName = TextOf(argv[argc - 1]);
    m_vmNameMissing = false;
    argc -= 2;
    if (argc < 3) return;
  }
  if (lookForClientName && Is(argv[argc - 2], "-cn")) {
    m_clientName = TextOf(argv[argc - 1]);
    m_clientNameMissing = false;
    argc -= 2;
  }

  // Pairs further in are read but stay for the program's own parser.
  for (int i = 0; i < argc; ++i) {
    if (lookForClientName && m_clientNameMissing && Is(argv[i], "-cn")) {
      ++i;
      if (i < argc) {
        m_clientName = TextOf(argv[i]);
        m_clientNameMissing = false;
      }
    }
    if (i < argc && m_vmNameMissing && Is(argv[i], "-vm")) {
      ++i;
      if (i < argc) {
        m_vmName = TextOf(argv[i]);
        m_vmNameMissing = false;
      }
    }
  }
}
