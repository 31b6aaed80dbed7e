// ZBPI_Focus: which installed instance of the product this process serves.
//
// Read from the environment on first use (SOLMIRA_FOCUS, SOLMIRA_PRODUCT_TYPE,
// SOLMIRA_REMOTE_FOCUS, SOLMIRA_CLIENT_NAME, SOLMIRA_PSEUDO_CLIENT_NAME,
// SOLMIRA_IS_SERVICE); the setters replace a value for the rest of the process
// (tests use them). A focus containing "\", "/" or ".." is refused and read as
// none; so are such remote focus and client names, since all of them become
// parts of key paths and file names. SOLMIRA_PRODUCT_TYPE is a decimal
// number (1 when unset or not a number); SOLMIRA_IS_SERVICE is "1", "true" or
// "yes" for a service. The getters are thread-safe; the returned texts stay valid until the
// matching setter is called again.
#pragma once

#include <cstdint>

enum ZEMBRIK_PRODUCT_TYPE : int32_t {
  ZEMBRIK_PRODUCT_TYPE_UNKNOWN = 0,
  ZEMBRIK_PRODUCT_TYPE_SOLMIRA = 1,
  ZEMBRIK_PRODUCT_TYPE_REPORTING = 2,
  ZEMBRIK_PRODUCT_TYPE_NO_INSTANCE = 3,
};

class ZBPI_Focus {
 public:
  ZBPI_Focus() = default;
  ~ZBPI_Focus() = default;

  // The instance name, such as "Instance001"; "" when the process has none.
  static const char* getFocus();
  // "Solmira": the product level of every key path. Never null.
  static const char* getProductName();
  static ZEMBRIK_PRODUCT_TYPE getProductType();
  // The remote management-server focus; "" when none.
  static const char* getRemoteToviCellFocus();
  static const char* getFocusClientName(bool pseudo_fallback);
  static const char* getFocusPseudoClientName();
  static int AmIAService();
  // Logs the reason to standard error and the system log, then aborts.
  [[noreturn]] static void doCrashThisProcess(bool debug_break, const char* reason);

  // Setters for hosts and tests. setFocus refuses (returns false) a name with
  // "\", "/" or ".."; the other name setters ignore such a name. A null name
  // means none.
  static bool setFocus(const char* focus);
  static void setProductType(ZEMBRIK_PRODUCT_TYPE type);
  static void setRemoteToviCellFocus(const char* focus);
  static void setFocusClientName(const char* name);
  static void setFocusPseudoClientName(const char* name);
  static void setIsService(bool service);
  // Forget every setter and read the environment again on next use.
  static void resetFromEnvironment();
};
