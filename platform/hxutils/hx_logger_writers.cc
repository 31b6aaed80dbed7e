// The writers record of a log file: who may append to it, so that a writer
// alone with its file can skip the look back after each append.
//
// After an append a writer asks where its bytes ended (lseek) and, unless
// they follow its own last append, reads the byte before them: a writer
// killed in the middle of a write leaves a piece of a line that the next
// append would continue. That system call costs a single-thread line about a
// third of its time, and it finds something only when another writer's bytes
// came between two of ours.
//
// So every writer of a file counts itself in a small shared record named
// after the file (device and inode) while it may write there: before its
// first append, and out again only after its last one, and only when every
// append it made went in whole in one call. A writer that dies stays counted.
// After an append, a writer that reads a count of one (itself) knows that any
// bytes between its last append and this one came from writers who have
// left, and so ended in a line feed; its own last append was seen to start
// a line; so this one does too. The count is read after the append: a writer
// counts itself before it writes, so whoever wrote in between shows, unless
// it left whole.
//
// Processes that do not use this logger cannot count themselves. Their bytes
// show at the next check of the file (size): the file grew by more than our
// own appends while nobody new joined, so from then on every append of ours
// looks back again. Until then (at most one check interval), a piece such a
// process leaves may stay in front of one of our lines.
//
// The record is the kernel objects' shared memory, so a record whose
// processes all died is made anew, and a writer that dies counted keeps the
// others looking back only while one of them still has the record open.
//
// Each account keeps its own record of a file, which only that account can
// write (a record every account could write would let any of them cut it
// short or fill it under every writer). Writers of other accounts are then
// like processes that do not use this logger: the file itself shows them,
// at the next check. A record goes with its last user: every logger lets go
// of its record when the process exits (still counted, since its other
// threads may append until the end), and the last one out removes it.
#include <stdio.h>

#include <atomic>
#include <cstdint>
#include <utility>

#include "platform/hxutils/hx_logger_state.h"
#include "platform/os/error.h"
#include "platform/os/file.h"
#include "platform/os/fork.h"
#include "platform/os/kernel_object.h"

namespace {

// Words of the record: writers counted now, and arrivals ever.
constexpr uint64_t kRecordBytes = 64;
constexpr int kCount = 0;
constexpr int kArrivals = 1;
// The account's own: nobody else may map it.
constexpr uint32_t kRecordMode = 0600;

// Set when the process exits: a logger that writes after that no longer
// joins a record, so none is left behind.
std::atomic<bool> g_noMoreJoins{false};

std::atomic_ref<uint32_t> Word(uint32_t* record, int index) {
  return std::atomic_ref<uint32_t>(record[index]);
}

}  // namespace

void CHxLogger::State::JoinWriters(const zb::os::FileStatus& st) {
  const uint32_t generation = zb::os::ForkGeneration();
  if (writers != nullptr && writersGeneration == generation && writersDev == st.device &&
      writersIno == st.inode) {
    return;
  }
  LeaveWriters();
  tainted = false;
  strangerSeen = false;
  othersSinceCheck = false;
  if (g_noMoreJoins.load(std::memory_order_relaxed)) return;
  const uint32_t self = zb::os::EffectiveUserId();
  char name[96];
  snprintf(name, sizeof name, "HxLogWriters.%u.%llx.%llx", self,
           static_cast<unsigned long long>(st.device), static_cast<unsigned long long>(st.inode));
  // Opening a log file must not change the caller's last error.
  const uint32_t lastError = zb::os::GetLastError();
  zb::os::Handle record;
  bool existed = false;
  if (zb::os::CreateSharedMemory(name, kRecordBytes, kRecordMode, &record, &existed) == 0 &&
      zb::os::SharedMemorySize(record) >= kRecordBytes) {
    // Another user may make the name first; a count that he keeps could
    // tell us we are alone when we are not. Still counted in it, so that
    // those who believe it see us.
    uint32_t owner = UINT32_MAX;
    writersTrusted = zb::os::GetObjectOwner(record, &owner) == 0 && owner == self;
    writers = static_cast<uint32_t*>(zb::os::SharedMemoryAddress(record));
    writersMemory = std::move(record);
    Word(writers, kCount).fetch_add(1, std::memory_order_seq_cst);
    arrivalsAtCheck = Word(writers, kArrivals).fetch_add(1, std::memory_order_seq_cst) + 1;
    writersDev = st.device;
    writersIno = st.inode;
    writersGeneration = generation;
  }
  zb::os::SetLastError(lastError);
}

void CHxLogger::State::LeaveWriters() {
  chained = false;
  if (writers == nullptr) return;
  // A forked child never counted itself in its parent's record.
  if (writersGeneration == zb::os::ForkGeneration() && !tainted) {
    Word(writers, kCount).fetch_sub(1, std::memory_order_seq_cst);
  }
  writers = nullptr;
  writersMemory.Close();
}

void CHxLogger::State::StopJoiningWriters() {
  g_noMoreJoins.store(true, std::memory_order_relaxed);
}

// Whether a record we trust counts us alone; read after an append.
bool CHxLogger::State::CountedAlone() {
  return writers != nullptr && writersTrusted &&
         Word(writers, kCount).load(std::memory_order_seq_cst) == 1;
}

// At a check of the file: when every append since the last check found us
// alone, nobody joined meanwhile, and the file still grew by more than our
// appends, a writer outside the record wrote.
void CHxLogger::State::NoteCheck(uint64_t size) {
  if (writers == nullptr) return;
  const uint32_t arrivals = Word(writers, kArrivals).load(std::memory_order_seq_cst);
  if (!othersSinceCheck && arrivals == arrivalsAtCheck && size > knownSize) strangerSeen = true;
  arrivalsAtCheck = arrivals;
  othersSinceCheck = false;
}
