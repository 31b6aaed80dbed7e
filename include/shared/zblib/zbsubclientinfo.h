// Two small helpers over the settings store for host programs.
//
// ZBSubclientInfo gives one subclient its own layer of settings on top of a
// section: its values live in the sub-key ".sc-<id>" of the section. Reads
// look in the sub-key first and fall back to the section, so a subclient
// inherits every value it does not set; writes and deletes touch the sub-key
// only. A read with a default writes the default into the sub-key only when
// neither the sub-key nor the section holds the value, so the overlay keeps
// inheriting. Results are the store's (1 or 0), with its errors kept in the
// held store. A short-lived value, one thread at a time.
//
// ZbFeatureCache answers whether a feature ("Features"/<name> a non-zero
// number) is on for one instance, and keeps each answer until it is asked
// again with IsFeatureEnabledUpdated or the cache is refreshed. Names are
// cached exactly as given (case counts). One cache may be shared by threads:
// its lock is held across the registry read.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

#include "shared/zblib/zbplatforminfo.h"
#include "shared/zblib/zbsync.h"

class ZBPassword;

class ZBSubclientInfo {
 public:
  explicit ZBSubclientInfo(long subclientId);
  ZBSubclientInfo(const ZBSubclientInfo&) = default;
  ZBSubclientInfo(ZBSubclientInfo&&) = default;
  ZBSubclientInfo& operator=(const ZBSubclientInfo&) = default;
  ZBSubclientInfo& operator=(ZBSubclientInfo&&) = default;
  ~ZBSubclientInfo() = default;

  // A DWORD (a Windows long is 32 bits).
  int getValue(const std::string& section, const std::string& valueName, uint32_t& value);
  int getValue(const std::string& section, const std::string& valueName, std::string& value,
               const char* defaultValue = nullptr);
  int getValue(const std::string& section, const std::string& valueName, ZBPassword& password);
  int getValue(const std::string& section, const std::string& valueName, uint64_t& value);
  // True for exactly "Y", "y", "1", "true" and "TRUE"; false with 0 when the
  // value cannot be read as text.
  int getValue(const std::string& section, const std::string& valueName, bool& value);

  int setValue(const std::string& section, const std::string& valueName, const std::string& value);
  int setValue(const std::string& section, const std::string& valueName, ZBPassword& password);
  int setValue(const std::string& section, const std::string& valueName, uint32_t value);
  int setValue(const std::string& section, const std::string& valueName, uint64_t value);
  // The text "Y" or "N".
  int setValue(const std::string& section, const std::string& valueName, bool value);

  // Deletes a text value of the sub-key and gives the text it held; empty
  // when it held none (the section is never touched).
  std::string deleteValue(const std::string& section, const std::string& valueName);
  // Appends the sub-key's sub-keys, then the section's (which include every
  // subclient's ".sc-" key). False only for a null list or section.
  bool getSubKeys(const char* section, std::list<std::string>* subKeys);

  const char* getFocus() const { return store_.getFocus(); }
  int setFocus(const char* focus) { return store_.setFocus(focus); }
  void setToDefaultFocus() { store_.setToDefaultFocus(); }
  long getSubclientId() const { return subclientId_; }
  // The held store, for its errors.
  const ZBPlatformInfo& store() const { return store_; }

 private:
  std::string subSection(const std::string& section) const { return section + suffix_; }

  ZBPlatformInfo store_;
  int32_t subclientId_;
  std::string suffix_;  // "/.sc-<id>"
};

class ZbFeatureCache {
 public:
  explicit ZbFeatureCache(const std::string& instance);
  ~ZbFeatureCache() = default;
  ZbFeatureCache(const ZbFeatureCache&) = delete;
  ZbFeatureCache& operator=(const ZbFeatureCache&) = delete;

  bool IsFeatureEnabled(const std::string& feature);
  // Reads the registry again and keeps the new answer.
  bool IsFeatureEnabledUpdated(const std::string& feature);
  void RefreshCache();

 protected:
  bool CacheFeatureStatus(const std::string& feature);

 private:
  bool readAndCache(const std::string& feature) ZB_REQUIRES(lock_);

  ZbCriticalSection lock_;
  std::unordered_map<std::string, bool> cache_ ZB_GUARDED_BY(lock_);
  const std::string instance_;
};
