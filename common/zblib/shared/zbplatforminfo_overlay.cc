// The subclient overlay over a section, and the per-instance feature cache.
#include <cstdint>
#include <list>
#include <string>

#include "shared/zbdatacrypt/zbpassword.h"
#include "shared/zblib/zbsubclientinfo.h"

// Layers one subclient's settings over a shared section, and separately remembers feature flags
// for an instance. Overlay reads try the subclient's own subsection first and go on to the plain
// section when that returns 0, while writes and deletes touch the subsection alone, so other
// readers of the section see no change. The subclient number is narrowed to 32 bits and also forms
// the suffix: 7 gives "/.sc-7". The feature cache holds one lock across lookup, read and store,
// and keeps an answer until it is read afresh or the cache is cleared.
ZBSubclientInfo::ZBSubclientInfo(long subclientId)
    : subclientId_(static_cast<int32_t>(subclientId)),
      suffix_("/.sc-" + std::to_string(static_cast<int32_t>(subclientId))) {}

int ZBSubclientInfo::getValue(const std::string& section, const std::string& valueName,
                              uint32_t& value) {
  if (store_.getValue(subSection(section), valueName, value) != 0) return 1;
  return store_.getValue(section, valueName, value);
}

// With a null default this is a pure read; with a default it may also write.
int ZBSubclientInfo::getValue(const std::string& section, const std::string& valueName,
                              std::string& value, const char* defaultValue) {
  const std::string sub = subSection(section);
  if (store_.getValue(sub, valueName, value) != 0) return 1;
  // Both layers are tried without the default first. Passing it to the first lookup would settle
  // the answer before the section had been asked.
  if (store_.getValue(section, valueName, value) != 0) return 1;
  if (defaultValue == nullptr) return 0;
  // Neither layer holds it: the default becomes the subclient's own, so the
  // section's later values are still inherited by the others.
  return store_.getValue(sub, valueName, value, defaultValue);
}

int ZBSubclientInfo::getValue(const std::string& section, const std::string& valueName,
                              ZBPassword& password) {
  if (store_.getValue(subSection(section), valueName, password) != 0) return 1;
  return store_.getValue(section, valueName, password);
}

int ZBSubclientInfo::getValue(const std::string& section, const std::string& valueName,
                              uint64_t& value) {
  if (store_.getValue(subSection(section), valueName, value) != 0) return 1;
  return store_.getValue(section, valueName, value);
}

int ZBSubclientInfo::getValue(const std::string& section, const std::string& valueName,
                              bool& value) {
  std::string text;
  // The null default keeps this probe from writing anything. A value missing from both layers
  // gives false with result 0, which tells it apart from a stored "N", false with result 1.
  if (getValue(section, valueName, text, nullptr) == 0) {
    value = false;
    return 0;
  }
  // The match is exact, so "True" or "yes" reads as false and still counts as found.
  value = text == "Y" || text == "y" || text == "1" || text == "true" || text == "TRUE";
  return 1;
}

int ZBSubclientInfo::setValue(const std::string& section, const std::string& valueName,
                              const std::string& value) {
  return store_.setValue(subSection(section), valueName, value);
}

int ZBSubclientInfo::setValue(const std::string& section, const std::string& valueName,
                              ZBPassword& password) {
  return store_.setValue(subSection(section), valueName, password);
}

int ZBSubclientInfo::setValue(const std::string& section, const std::string& valueName,
                              uint32_t value) {
  return store_.setValue(subSection(section), valueName, value);
}

int ZBSubclientInfo::setValue(const std::string& section, const std::string& valueName,
                              uint64_t value) {
  return store_.setValue(subSection(section), valueName, value);
}

int ZBSubclientInfo::setValue(const std::string& section, const std::string& valueName,
                              bool value) {
  // The std::string is spelled out because a bare character pointer converts to bool in preference
  // to std::string when an overload is chosen.
  return store_.setValue(subSection(section), valueName, std::string(value ? "Y" : "N"));
}

std::string ZBSubclientInfo::deleteValue(const std::string& section, const std::string& valueName) {
  const std::string sub = subSection(section);
  std::string text;
  // Only the subclient's own layer is asked. An inherited value is neither deleted nor returned,
  // and it shows through again once the own value is gone.
  if (store_.getValue(sub, valueName, text) == 0) return std::string();
  store_.deleteField(sub.c_str(), valueName.c_str());
  return text;
}

// Names are appended, the subclient's first and then the section's. A name present in both appears
// twice, and true means only that the arguments were usable.
bool ZBSubclientInfo::getSubKeys(const char* section, std::list<std::string>* subKeys) {
  if (subKeys == nullptr || section == nullptr) return false;
  std::list<std::string> found;
  if (store_.getSubKeys(subSection(section).c_str(), &found))
    subKeys->splice(subKeys->end(), found);
  // A successful splice has already emptied the list; this drops names a failed call may have left
  // behind.
  found.clear();
  if (store_.getSubKeys(section, &found)) subKeys->splice(subKeys->end(), found);
  return true;
}

// --- Feature cache -----------------------------------------------------------------

ZbFeatureCache::ZbFeatureCache(const std::string& instance) : instance_(instance) {}

// The caller must hold lock_, since cache_ is changed here without taking it.
bool ZbFeatureCache::readAndCache(const std::string& feature) {
  ZBPlatformInfo store;
  store.setFocus(instance_.c_str());
  const bool on = store.IsFeatureEnabled(feature.c_str()) != 0;
  cache_[feature] = on;
  return on;
}

bool ZbFeatureCache::CacheFeatureStatus(const std::string& feature) {
  ZbCriticalSectionLock hold(&lock_);
  return readAndCache(feature);
}

bool ZbFeatureCache::IsFeatureEnabled(const std::string& feature) {
  ZbCriticalSectionLock hold(&lock_);
  const auto found = cache_.find(feature);
  // A cached answer is returned even if the stored setting has changed since;
  // IsFeatureEnabledUpdated reads it again.
  if (found != cache_.end()) return found->second;
  return readAndCache(feature);
}

bool ZbFeatureCache::IsFeatureEnabledUpdated(const std::string& feature) {
  ZbCriticalSectionLock hold(&lock_);
  return readAndCache(feature);
}

void ZbFeatureCache::RefreshCache() {
  ZbCriticalSectionLock hold(&lock_);
  // Nothing is read here. Each feature is read again when it is next asked for.
  cache_.clear();
}
