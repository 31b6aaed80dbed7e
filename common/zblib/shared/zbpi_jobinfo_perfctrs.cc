// Progress counters, the current file and the no-job reasons of ZBPI_Jobinfo.
#include <cstdint>
#include <string>
#include <type_traits>

#include "shared/zblib/zbpi_jobinfo.h"
#include "zbpi_jobinfo_internal.h"

using namespace jobinfo;

// Reads and writes what a running job reports about itself, and the reason kept when there is no
// job. Counters can be read or written only while the record holds a nonzero job id; the current
// file and the no-job values need no running job. The setters take the RecordLock, check that the
// record is present and then write, while the getters take no lock here. Values that belong
// together go into one ValueBatch. The additional texts are numbered values with a separate count,
// on which the setter, the clearer and the getter must agree.
int ZBPI_Jobinfo::getPerfctrs(int32_t appId, int32_t* phase, uint64_t* jobPerf, int32_t* percent,
                              uint64_t* files, uint64_t* filesTotal, uint64_t* bytes,
                              uint64_t* bytesTotal) {
  int32_t running = 0;
  if (!getJob(appId, running) || running == 0) {
    return setLastError(0, "Can't get perf counters for appid " + uintToStr(appId) +
                               " because of bad jobId or bad appId");
  }
  bool ok = true;
  // The &= form has no short circuit, so a failed counter does not keep the later ones from being
  // read; the caller may find some filled although the call fails. A null pointer leaves its
  // counter out.
  if (phase != nullptr) ok &= readInt(appId, kPerfctrPhase, phase);
  if (jobPerf != nullptr) ok &= readU64(appId, kPerfctrJobPerf, jobPerf);
  if (percent != nullptr) ok &= readInt(appId, kPerfctrPercent, percent);
  if (files != nullptr) ok &= readU64(appId, kPerfctrFiles, files);
  if (filesTotal != nullptr) ok &= readU64(appId, kPerfctrFilesTotal, filesTotal);
  if (bytes != nullptr) ok &= readU64(appId, kPerfctrBytes, bytes);
  if (bytesTotal != nullptr) ok &= readU64(appId, kPerfctrBytesTotal, bytesTotal);
  if (!ok) {
    return setLastError(regError(),
                        "Error getting one or more perf counters for appId:" + uintToStr(appId));
  }
  return 1;
}

// mask picks the counters to write; an argument whose bit is clear is ignored and its stored value
// stays. With percent 40, files 200 and a mask of kPerfPercent | kPerfFiles, those two change and
// the other five are kept.
int ZBPI_Jobinfo::setPerfctrs(int32_t appId, int32_t phase, uint64_t jobPerf, int32_t percent,
                              uint64_t files, uint64_t filesTotal, uint64_t bytes,
                              uint64_t bytesTotal, int32_t mask) {
  RecordLock lock;
  if (!requirePresent(appId, "Can't set perf counters job. AppId not present: ")) return 0;
  int32_t running = 0;
  if (!getJob(appId, running) || running == 0) {
    return setLastError(
        0, "Can't set perf counters to appid " + uintToStr(appId) + " because of bad jobId");
  }
  // A count and the percent derived from it are seen together.
  ValueBatch batch;
  if (mask & kPerfPhase) batch.Int(kPerfctrPhase, phase);
  if (mask & kPerfJobPerf) batch.U64(kPerfctrJobPerf, jobPerf);
  if (mask & kPerfPercent) batch.Int(kPerfctrPercent, percent);
  if (mask & kPerfFiles) batch.U64(kPerfctrFiles, files);
  if (mask & kPerfFilesTotal) batch.U64(kPerfctrFilesTotal, filesTotal);
  if (mask & kPerfBytes) batch.U64(kPerfctrBytes, bytes);
  if (mask & kPerfBytesTotal) batch.U64(kPerfctrBytesTotal, bytesTotal);
  // With a mask of 0 the batch is empty: writeValues then succeeds without a write, unless the
  // hold was refused.
  if (!writeValues(appId, batch, false)) {
    return setLastError(-1,
                        "Error updating one or more perf counters for appId:" + uintToStr(appId));
  }
  return 1;
}

// Here a null pointer, instead of a clear mask bit, means that a counter is kept. If files points
// to 120 and the others are null, the mask becomes kPerfFiles, and the zeros passed for the rest
// are not written.
int ZBPI_Jobinfo::setPerfctrs(int32_t appId, const int32_t* phase, const uint64_t* jobPerf,
                              const int32_t* percent, const uint64_t* files,
                              const uint64_t* filesTotal, const uint64_t* bytes,
                              const uint64_t* bytesTotal) {
  int32_t mask = 0;
  // Both returns must deduce the same type, so the null case returns T{0}: a plain 0 would be an
  // int and not match the uint64_t counters.
  auto take = [&mask](const auto* pointer, int32_t bit) {
    using T = std::remove_cv_t<std::remove_pointer_t<decltype(pointer)>>;
    if (pointer == nullptr) return T{0};
    mask |= bit;
    return *pointer;
  };
  const int32_t phaseValue = take(phase, kPerfPhase);
  const uint64_t jobPerfValue = take(jobPerf, kPerfJobPerf);
  const int32_t percentValue = take(percent, kPerfPercent);
  const uint64_t filesValue = take(files, kPerfFiles);
  const uint64_t filesTotalValue = take(filesTotal, kPerfFilesTotal);
  const uint64_t bytesValue = take(bytes, kPerfBytes);
  const uint64_t bytesTotalValue = take(bytesTotal, kPerfBytesTotal);
  return setPerfctrs(appId, phaseValue, jobPerfValue, percentValue, filesValue, filesTotalValue,
                     bytesValue, bytesTotalValue, mask);
}

int ZBPI_Jobinfo::getCurrFile(int32_t appId, std::string& file) {
  return readText(appId, kCurrFile, &file) ? 1 : 0;
}

int ZBPI_Jobinfo::setCurrFile(int32_t appId, const std::string& file) {
  RecordLock lock;
  if (!requirePresent(appId, "Can't set current file. AppId not present: ")) return 0;
  return writeText(appId, kCurrFile, file.c_str()) ? 1 : 0;
}

int ZBPI_Jobinfo::setNoJobReason(int32_t appId, uint32_t reason) {
  RecordLock lock;
  if (!requirePresent(appId, "Can't set NoJobReason job. AppId not present: ")) return 0;
  // The reason goes through the 64-bit writer because AddInitialValues and AddJobValues store it
  // with U64 as well; getNoJobReason reads that one form.
  if (!writeU64(appId, kNoJobReason, reason)) {
    return setLastError(0, "Error setting NoJobReason for this AppId: " + uintToStr(appId));
  }
  return 1;
}

int ZBPI_Jobinfo::clearNoJobReason(int32_t appId) { return setNoJobReason(appId, 0); }

int ZBPI_Jobinfo::getNoJobReason(int32_t appId, uint32_t& reason) {
  uint64_t stored = 0;
  if (!readU64(appId, kNoJobReason, &stored)) {
    return setLastError(0, "Error getting NoJobReason for this AppId: " + uintToStr(appId));
  }
  reason = static_cast<uint32_t>(stored);
  return 1;
}

namespace {
std::string NoJobTextName(int32_t index) {
  return kNoJobTextPrefix + std::to_string(static_cast<uint32_t>(index));
}
}  // namespace

int ZBPI_Jobinfo::setNoJobReasonAddlInfo(int32_t appId, int32_t count, const char* const* texts) {
  if (texts == nullptr) return setLastError(0, "Invalid parameter");
  RecordLock lock;
  if (!requirePresent(appId, "Can't set NoJobReason additional info. AppId not present: ")) {
    return 0;
  }
  // The old texts emptied, the count and the new texts: one step. A record
  // that never had texts has no count to read.
  int32_t oldCount = 0;
  if (!readInt(appId, kNoJobTextCount, &oldCount)) oldCount = 0;
  ValueBatch batch;
  // With 3 old texts and 2 new ones, names 1 to 3 are first set to empty, then 1 and 2 are
  // replaced in place, so text 3 ends up empty. The emptying has to come first: for a name set
  // twice the later value wins.
  for (int32_t i = 1; i <= oldCount; ++i) batch.Text(NoJobTextName(i).c_str(), "");
  batch.Int(kNoJobTextCount, count);
  // Names count from 1 and the array from 0. texts must hold count entries; a null entry is stored
  // as an empty text.
  for (int32_t i = 1; i <= count; ++i) batch.Text(NoJobTextName(i).c_str(), texts[i - 1]);
  std::string failed;
  if (!writeValues(appId, batch, false, &failed)) {
    return setLastError(
        0, std::string(failed == kNoJobTextCount ? "Error setting NoJobReason additional info count"
                                                 : "Error setting NoJobReason additional info") +
               " for this AppId: " + uintToStr(appId));
  }
  return 1;
}

int ZBPI_Jobinfo::clearNoJobReasonAddlInfo(int32_t appId) {
  RecordLock lock;
  if (!requirePresent(appId, "Can't clearNoJobReasonAddlInfo job. AppId not present: ")) return 0;
  int32_t count = 0;
  // An unreadable count is an error here, whereas setNoJobReasonAddlInfo takes it as 0.
  if (!readInt(appId, kNoJobTextCount, &count)) {
    return setLastError(
        0, "Error getting NoJobReason additional info count for this AppId: " + uintToStr(appId));
  }
  ValueBatch batch;
  for (int32_t i = 1; i <= count; ++i) batch.Text(NoJobTextName(i).c_str(), "");
  batch.Int(kNoJobTextCount, 0);
  std::string failed;
  if (!writeValues(appId, batch, false, &failed)) {
    return setLastError(0, std::string(failed == kNoJobTextCount
                                           ? "Error clearing NoJobReason additional info count"
                                           : "Error setting NoJobReason additional info") +
                               " for this AppId: " + uintToStr(appId));
  }
  return 1;
}

int ZBPI_Jobinfo::getNoJobReasonAddlInfo(int32_t appId, int32_t index, std::string& text) {
  int32_t count = 0;
  if (!readInt(appId, kNoJobTextCount, &count)) {
    return setLastError(
        0, "Error getting NoJobReason additional info count for this AppId: " + uintToStr(appId));
  }
  // index counts from 1 like the stored names. After a clear the count is 0, so index 1 is refused
  // here although its emptied value still exists.
  if (index > count) {
    return setLastError(0,
                        "Error parameter index greater than NoJobReason additional info count for "
                        "this AppId: " +
                            uintToStr(appId));
  }
  if (!readText(appId, NoJobTextName(index).c_str(), &text)) {
    return setLastError(
        0, "Error getting NoJobReason additional info for this AppId: " + uintToStr(appId));
  }
  return 1;
}
