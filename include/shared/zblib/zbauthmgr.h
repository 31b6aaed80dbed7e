// CAuthManager: whether an account may read, or write, a folder, from the
// folder's security and the account's effective rights, without logging the
// account on (platform/hxutils/hx_security.h: the kernel's own check, made
// as the account).
//
// Read access is a mask with GENERIC_READ or every bit of FILE_GENERIC_READ
// (list and search the folder); write access GENERIC_WRITE or every bit of
// FILE_GENERIC_WRITE (make entries: write and search). A refused access is no
// error. The account's context is made by the first question and kept; a
// failed one is made again by the next. Nothing is cached per folder.
// Asking for another account needs a root process.
//
// One thread uses an object at a time; copies share the context.
#pragma once

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "platform/hxutils/hx_error.h"

class CAuthzResourceManager;
class CAuthzClientContext;

class CAuthManager {
 public:
  explicit CAuthManager(const std::string& user);
  CAuthManager(const CAuthManager&) = default;
  CAuthManager& operator=(const CAuthManager&) = default;
  CAuthManager(CAuthManager&&) = default;
  CAuthManager& operator=(CAuthManager&&) = default;
  ~CAuthManager() = default;

  CHxError FolderHasReadAccess(const std::string& folder, bool& hasAccess);
  CHxError FolderHasWriteAccess(const std::string& folder, bool& hasAccess);

  // The decisions on an effective mask.
  static bool MaskGrantsRead(uint32_t mask);
  static bool MaskGrantsWrite(uint32_t mask);

 private:
  CHxError GetAccessMask(const std::string& folder, unsigned long& mask);
  CHxError Initialize();
  // Both questions: initialise, read the mask, decide (`write`), log.
  CHxError Ask(const char* fn, const std::string& folder, bool write, bool& hasAccess);

  boost::shared_ptr<CAuthzResourceManager> resourceManager_;
  boost::shared_ptr<CAuthzClientContext> clientContext_;
  std::string user_;
  bool initialized_ = false;
};
