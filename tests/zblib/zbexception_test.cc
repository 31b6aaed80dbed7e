// ZbException, CError, CErrorMessageId and the localized-message library
// binding, the last with a real fixture library found or not found by name.
#include "shared/zblib/zbexception.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/hxutils/hx_library.h"
#include "platform/os/error.h"
#include "shared/zblib/evdebug.h"
#include "support/test_env.h"

namespace {

// What the process's default log receives while `build` runs: a child
// initialises the default log in a folder of the test, runs `build` and closes
// the log; the text of every file written there comes back.
std::string DefaultLogOf(const std::function<void()>& build) {
  // The log is set up in a child so that the default log of the test program itself stays
  // untouched. RunInChild hands back the child's result, so the files are read only after the
  // child has finished writing them.
  zbtest::TestEnv env;
  const std::string folder = env.Path("logs");
  std::filesystem::create_directories(folder);
  const int rc = zbtest::RunInChild([&] {
    EvDebug log;
    // A status of 2 tells a failed start of the log apart from 0, the result after `build` has
    // run. In the failing case `build` is not called and no line can be expected.
    if (!log.initialize(EvDebug::getLogId("zbd"), 0, folder.c_str(), false, "")) return 2;
    build();
    log.finalize();
    return 0;
  });
  EXPECT_EQ(0, rc) << "the default log could not be initialised";
  std::string text;
  // No file name is assumed, so a change of the log's naming does not break the callers. Directory
  // order is unspecified: callers look for a marker rather than rely on where a file's text lands.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return text;
}

// The line of `output` holding `marker`, without its line end; "" when none.
std::string LineWith(const std::string& output, const std::string& marker) {
  // The first occurrence decides. In "ab\ncd X\nef" the marker X is at 6, the break before it at 2
  // and the one after at 7, so substr(3, 4) gives "cd X". A missing break on either side means the
  // start or the end of the output.
  const size_t at = output.find(marker);
  if (at == std::string::npos) return std::string();
  const size_t begin = output.rfind('\n', at);
  const size_t start = begin == std::string::npos ? 0 : begin + 1;
  const size_t end = output.find('\n', at);
  return output.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// --- ZbException ------------------------------------------------------------------

struct ExceptionCase {
  // Inputs first, then what the getters must return. `line` and `errNo` have no wanted counterpart
  // because they must come back unchanged, whereas a null text is replaced by a default.
  const char* label;
  const char* func;
  const char* message;
  const char* file;
  int line;
  int errNo;
  const char* wantFunc;
  const char* wantMessage;
  const char* wantFile;
  const char* wantFormat;
};

const ExceptionCase kExceptionCases[] = {
    {"all given", "ZbMonitor::wait", "wait failed", "zbsync.cc", 120, -1, "ZbMonitor::wait",
     "wait failed", "zbsync.cc", "ZbMonitor::wait(): wait failed"},
    {"constructor name", "ZbEvent", "Access is denied.", "zbevent.cc", 7, 5, "ZbEvent",
     "Access is denied.", "zbevent.cc", "ZbEvent(): Access is denied."},
    {"null message", "SPBase::assign", nullptr, "spbase.cc", 3, -1, "SPBase::assign",
     "Not enough memory", "spbase.cc", "SPBase::assign(): Not enough memory"},
    {"null names", nullptr, "m", nullptr, 0, 0, "unknown", "m", "unknown", "unknown(): m"},
};

TEST(ZbExceptionTest, FieldsDefaultsAndFormatError) {
  for (const ExceptionCase& c : kExceptionCases) {
    SCOPED_TRACE(c.label);
    const ZbException e(c.func, c.message, c.file, c.line, c.errNo);
    EXPECT_STREQ(c.wantFunc, e.getFuncName());
    EXPECT_STREQ(c.wantMessage, e.getMessage());
    EXPECT_STREQ(c.wantFile, e.getFileName());
    EXPECT_EQ(c.line, e.getLineNum());
    EXPECT_EQ(c.errNo, e.getErrno());
    // formatError joins the function name, "(): " and the message. File, line and error number are
    // not part of it, as the wanted texts in the table show.
    EXPECT_EQ(c.wantFormat, e.formatError());
  }
  // The string form of the message, and the thrower's base name.
  const ZbException s("ZbThread::start", std::string("no thread"), zbSourceBaseName(__FILE__),
                      __LINE__, -1);
  EXPECT_STREQ("no thread", s.getMessage());
  EXPECT_STREQ("zbexception_test.cc", s.getFileName());
  // A backslash path must be split on this platform too, where '/' is the native separator.
  EXPECT_STREQ("x.cc", zbSourceBaseName("C:\\src\\zblib\\x.cc"));
}

TEST(ZbExceptionTest, KeepsCopiesOfTheCallersTexts) {
  std::string func = "ZbMonitor::wait";
  std::string message(3000, 'm');
  const ZbException e(func.c_str(), message.c_str(), "f.cc", 1, -1);
  // Both buffers are overwritten while the exception lives, so an exception that had kept the
  // callers' pointers would show "changed" or read freed memory.
  func.assign("changed");
  message.assign("changed");
  EXPECT_STREQ("ZbMonitor::wait", e.getFuncName());
  EXPECT_EQ(std::string(3000, 'm'), e.getMessage());  // kept whole
}

TEST(ZbExceptionTest, CopiesOwnTheirTextsAndShareOnlyDefaults) {
  // The source lives on the heap so that it can be destroyed before its copies are read.
  auto source = std::make_unique<ZbException>("A::b", "message", "a.cc", 10, 5);
  ZbException copy(*source);
  // This compares addresses, not characters: equal addresses would mean that two exceptions refer
  // to one text.
  EXPECT_NE(source->getMessage(), copy.getMessage());
  // Starting from three defaults makes the assignment go from shared texts to owned ones, a path
  // the copy constructor does not take.
  ZbException assigned(nullptr, nullptr, nullptr, 0, -1);
  assigned = *source;
  source.reset();  // the copies must not point into it
  for (const ZbException* e : {&copy, &assigned}) {
    EXPECT_STREQ("A::b", e->getFuncName());
    EXPECT_STREQ("message", e->getMessage());
    EXPECT_STREQ("a.cc", e->getFileName());
    EXPECT_EQ(10, e->getLineNum());
    EXPECT_EQ(5, e->getErrno());
  }

  const ZbException defaults(nullptr, nullptr, nullptr, 0, -1);
  const ZbException defaultsCopy(defaults);
  EXPECT_EQ(defaults.getFuncName(), defaultsCopy.getFuncName());  // the shared text, no copy
  EXPECT_EQ(defaults.getMessage(), defaultsCopy.getMessage());
  EXPECT_EQ(defaults.getFileName(), defaultsCopy.getFileName());

  // The reference keeps compilers from warning about a plain self-assignment. An assignment that
  // released its own texts before copying would lose the message here.
  ZbException& alias = assigned;
  assigned = alias;  // assignment to itself changes nothing
  EXPECT_STREQ("message", assigned.getMessage());
}

// Lets a test call setMessage from within a derived class; the constructor supplies a non-default
// text for it to replace.
class MessageChanger : public ZbException {
 public:
  MessageChanger() : ZbException("Zbc::WrongKey", "first", "zbc.cc", 1, -1) {}
  void Change(const char* message) { setMessage(message); }
};

TEST(ZbExceptionTest, SetMessageReplacesOrFallsBackToTheDefault) {
  MessageChanger e;
  e.Change("second");
  EXPECT_EQ("Zbc::WrongKey(): second", e.formatError());
  e.Change(nullptr);
  EXPECT_STREQ("Not enough memory", e.getMessage());
  // The copy is taken after the fallback, so it covers a default text that came from setMessage
  // and not from the constructor.
  const MessageChanger copy(e);
  EXPECT_STREQ("Not enough memory", copy.getMessage());
}

TEST(ZbExceptionTest, ThrownAndCaughtByValue) {
  try {
    throw ZbException("ZbSemaphore", "Failed to create semaphore", "zbsem.cc", 42, 183);
  } catch (const ZbException& e) {
    EXPECT_EQ("ZbSemaphore(): Failed to create semaphore", e.formatError());
    EXPECT_EQ(183, e.getErrno());
  }
}

TEST(ZbExceptionTest, CreationLine) {
  const std::string longMessage(3000, 'x');
  const std::string out = DefaultLogOf([&] {
    ZbException withErrno("A::open", "open failed", "a.cc", 77, 5);
    ZbException withoutErrno("B::close", "close failed", "b.cc", 78, 0);
    ZbException negative("C::seek", "seek failed", "c.cc", 79, -1);
    ZbException copy(withErrno);  // no line for a copy
    copy = negative;              // nor for an assignment
    ZbException nullMessage("D::read", nullptr, "d.cc", 80, -1);
    ZbException longOne("E::write", longMessage.c_str(), "e.cc", 81, -1);
  });
  EXPECT_NE(std::string::npos,
            out.find("ZbException::init(): func_name=A::open, file_name=a.cc, message='open "
                     "failed', errno= 5"));
  EXPECT_NE(std::string::npos, LineWith(out, "func_name=B::close").find("message='close failed'"));
  // A missing line would also pass this check, because LineWith then returns "". The check above
  // it for the same marker proves that the line exists; for C::seek the count of five further down
  // does.
  EXPECT_EQ(std::string::npos, LineWith(out, "func_name=B::close").find("errno"));
  EXPECT_EQ(std::string::npos, LineWith(out, "func_name=C::seek").find("errno"));
  EXPECT_NE(std::string::npos, LineWith(out, "func_name=D::read").find("'Not enough memory'"));
  const std::string first = LineWith(out, "func_name=A::open");  // no line number after errno
  // "errno= 5" has 8 characters, so comparing the last 8 of the line shows that nothing follows
  // the number.
  EXPECT_EQ("errno= 5", first.substr(first.size() - 8));

  size_t lines = 0;
  for (size_t at = out.find("ZbException::init()"); at != std::string::npos;
       at = out.find("ZbException::init()", at + 1))
    ++lines;
  // Five constructions from texts are logged: A, B, C, D and E. The copy and the assignment would
  // raise the count to six or seven if they wrote a line.
  EXPECT_EQ(5u, lines);

  // Cut at 2047 characters: the text from the marker on is what is left of them.
  const std::string cut = LineWith(out, "func_name=E::write");
  const size_t start = cut.find("ZbException::init()");
  ASSERT_NE(std::string::npos, start);
  // Whatever the log puts before the marker is left out of the count. The message alone has 3000
  // characters, so the limit is certain to be reached.
  EXPECT_EQ(2047u, cut.size() - start);
}

// --- CError -------------------------------------------------------------------------

class CErrorProbe : public CError {
 public:
  static void CleanUp(char* text) { _nrvtfEscSequenceCleanUp(text); }
};

// The attribute lets the compiler check the arguments against the format: parameter 3 is the
// format, 4 the first variable argument. It sits on a separate declaration because GCC does not
// accept it in this place on a definition.
void SetV(CError& error, int code, const char* format, ...) __attribute__((format(printf, 3, 4)));
void SetV(CError& error, int code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  error._set(code, format, args);
  va_end(args);
}

TEST(CErrorTest, StartsZeroed) {
  const CError error;
  EXPECT_EQ(0, error.getCode());
  const char zeros[CError::kMaxText + 1] = {};
  // Comparing the whole array, terminator included, catches leftovers behind the first zero, which
  // a string comparison would not see.
  EXPECT_EQ(0, std::memcmp(zeros, error.getText(), sizeof(zeros)));
}

// The wanted texts show the rules: a code without a format gives "NoText", line breaks become
// blanks, and at most 512 characters stay. In the last case the newline is at index 600, beyond
// the cut, so no blank appears.
TEST(CErrorTest, SetFormatsCleansAndCuts) {
  const std::string over(600, 'y');
  const std::string huge(3000, 'z');
  struct Case {
    const char* label;
    std::function<void(CError&)> set;
    int code;
    std::string text;
  } cases[] = {
      {"code alone", [](CError& e) { e.set(7); }, 7, "NoText"},
      {"newline", [](CError& e) { e.set(3, "disk\nfull %d", 9); }, 3, "disk full 9"},
      {"all four breaks", [](CError& e) { e.set(1, "a\nb\rc\vd\fe"); }, 1, "a b c d e"},
      {"argument list", [](CError& e) { SetV(e, -2, "%s=%u", "count", 4u); }, -2, "count=4"},
      {"512 kept", [&](CError& e) { e.set(4, "%s", over.c_str()); }, 4, std::string(512, 'y')},
      {"1023 then 512", [&](CError& e) { e.set(5, "%s", huge.c_str()); }, 5, std::string(512, 'z')},
      {"break past 512", [&](CError& e) { e.set(6, "%s\n", over.c_str()); }, 6,
       std::string(512, 'y')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new object for each case, so that a text left by an earlier one cannot make a later one
    // pass.
    CError error;
    c.set(error);
    EXPECT_EQ(c.code, error.getCode());
    EXPECT_EQ(c.text, error.getText());
  }
}

TEST(CErrorTest, AssignmentCopiesTheWholeValue) {
  CError a;
  a.set(9, "first %s", "text");
  CError b;
  b.set(1);
  b = a;
  EXPECT_EQ(9, b.getCode());
  EXPECT_STREQ("first text", b.getText());
  // A shorter text later leaves no trace of the longer one in the copy.
  a.set(2, "x");
  EXPECT_STREQ("first text", b.getText());
}

TEST(CErrorTest, EscapeCleanUpInPlace) {
  // A writable array, since the clean-up works in place. Each break becomes one blank, so "\r\n"
  // leaves two and the length stays the same; the tab is not a break and remains.
  char text[] = "one\r\ntwo\vthree\ffour\tfive";
  CErrorProbe::CleanUp(text);
  EXPECT_STREQ("one  two three four\tfive", text);
  CErrorProbe::CleanUp(nullptr);  // left alone
}

// Repeats on the system's text the one-for-one blanking that CError applies, so that the wanted
// text can be built whatever line breaks the system's text contains.
std::string Blanked(std::string text) {
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return text;
}

TEST(CErrorTest, SetSystemCombinesTheCallersTextWithTheSystemsText) {
  CError error;
  // setSystem takes its code from the thread's last error, so that is set right before each call.
  // With 0 the caller's text is dropped in favour of "No Errors".
  zb::os::SetLastError(0);
  error.setSystem("open %s", "a.txt");
  EXPECT_EQ(0, error.getCode());
  EXPECT_STREQ("No Errors", error.getText());

  // Fetched before the last error is set, so that this lookup cannot disturb the value setSystem
  // is about to read.
  const std::string denied = zb::os::Win32ErrorText(5);
  ASSERT_FALSE(denied.empty());
  zb::os::SetLastError(5);
  error.setSystem("open %s", "a.txt");
  EXPECT_EQ(5, error.getCode());
  EXPECT_EQ("open a.txt (SYSTEM: " + Blanked(denied) + ")", error.getText());
  EXPECT_EQ(std::string::npos, std::string(error.getText()).find_first_of("\r\n"));

  zb::os::SetLastError(0x2ABCDEF);  // a number the system has no text for
  error.setSystem("step %d", 2);
  EXPECT_EQ(0x2ABCDEF, error.getCode());
  EXPECT_STREQ("step 2 (SYSTEM: No text found)", error.getText());

  const std::string longText(700, 'q');
  zb::os::SetLastError(2);
  error.setSystem("%s", longText.c_str());
  // The caller's 700 characters already fill the 512 that are kept, so nothing of the system's
  // part remains.
  EXPECT_EQ(std::string(512, 'q'), error.getText());
  zb::os::SetLastError(0);
}

// --- CErrorMessageId / CErrorMessage --------------------------------------------------

TEST(CErrorMessageIdTest, Bits) {
  // The subsystem takes the top 8 bits and the index the lower 24: (3, 5) gives 3 << 24 | 5 =
  // 0x03000005, and 0x12345678 splits into 0x12 and 0x345678.
  struct Case {
    CErrorMessageId id;
    uint32_t whole;
    uint8_t subsystem;
    uint32_t index;
  } cases[] = {
      {CErrorMessageId(), 0, 0, 0},
      {CErrorMessageId(3, 5), 0x03000005u, 3, 5},
      {CErrorMessageId(255, 0xFFFFFF), 0xFFFFFFFFu, 255, 0xFFFFFF},
      {CErrorMessageId(0x12345678u), 0x12345678u, 0x12, 0x345678},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.whole);
    EXPECT_EQ(c.whole, c.id.messageId());
    EXPECT_EQ(c.subsystem, c.id.subSystemId());
    EXPECT_EQ(c.index, c.id.index());
    EXPECT_TRUE(c.id == c.whole);
    EXPECT_TRUE(c.id == CErrorMessageId(c.whole));
    EXPECT_FALSE(c.id != c.whole);
  }
  CErrorMessageId id;
  EXPECT_EQ(0x07000009u, id.messageId(7, 9));
  EXPECT_TRUE(id != CErrorMessageId(7, 10));
  id = 0x01000001u;
  EXPECT_EQ(1u, id.index());
  EXPECT_EQ(1, id.subSystemId());
}

TEST(CErrorMessageTest, IdAndText) {
  const CErrorMessage empty;
  EXPECT_TRUE(empty.id() == 0u);
  EXPECT_TRUE(empty.text().empty());
  CErrorMessage message(CErrorMessageId(3, 6), "Job failed");
  CErrorMessage copy(message);
  CErrorMessage assigned;
  assigned = message;
  // Changing the source after both copies shows that they hold their own id and text.
  message.set(CErrorMessageId(1, 1), "other");
  for (const CErrorMessage* m : {&copy, &assigned}) {
    EXPECT_TRUE(m->id() == CErrorMessageId(3, 6));
    EXPECT_EQ("Job failed", m->text());
  }
}

// --- The localized-message library --------------------------------------------------

// The fixture's folder; it is on no search path of the test programs.
const std::string kFixtureDir = std::string(TEST_BINARY_DIR) + "/fixtures/parvendi";

std::string LocText(EvGetLocTextVAArgsFn entry, uint32_t id, ...) {
  char buffer[256];
  // The '#' filling makes an entry visible that returns the buffer without writing or terminating
  // a text. A null result becomes "<null>", because a std::string must not be built from a null
  // pointer.
  std::memset(buffer, '#', sizeof(buffer));
  va_list args;
  va_start(args, id);
  const char* text = entry(id, buffer, sizeof(buffer), 0, args);
  va_end(args);
  return text != nullptr ? text : "<null>";
}

// Asks the kernel which files are mapped into this process, so the answer does not depend on what
// the library's own singleton reports.
bool FixtureMapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("libParvendi_C.so") != std::string::npos) return true;
  }
  return false;
}

TEST(ParvendiTest, AbsentLibraryGivesNoTexts) {
  // In a rerun the fixture's folder is on the search path, so the library would be found and the
  // checks below would not hold.
  if (zbtest::IsRerun()) GTEST_SKIP() << "the library is on the search path";
  EXPECT_EQ(nullptr, getLocaleMessagesSingleton());
  EXPECT_EQ(nullptr, getEvGetLocTextVAArgs());
  EXPECT_EQ(nullptr, getLocaleMessagesSingleton());  // tried again, still absent
  deleteLocaleMessagesSingleton();                   // nothing to free
  EXPECT_EQ(nullptr, getEvGetLocTextVAArgs());
}

// Runs in a child started with the fixture's folder on LD_LIBRARY_PATH, so
// that the plain name really goes through the system's search order.
TEST(ParvendiTest, FoundByPlainNameOnTheSearchPath) {
  // The dynamic loader reads LD_LIBRARY_PATH when a process starts, so the test runs itself again
  // in a new process. The parent checks only the child's result; the code below this block runs in
  // the child.
  if (!zbtest::IsRerun()) {
    ASSERT_TRUE(std::filesystem::exists(kFixtureDir + "/libParvendi_C.so"));
    EXPECT_EQ(0, zbtest::RerunCurrentTest({zbtest::LibraryPathFirst(kFixtureDir)}))
        << "the child's checks failed (see its output above)";
    return;
  }

  CHxLibrary* module = getLocaleMessagesSingleton();
  ASSERT_NE(nullptr, module);
  EXPECT_EQ(module, getLocaleMessagesSingleton());
  EXPECT_TRUE(FixtureMapped());

  EvGetLocTextVAArgsFn entry = getEvGetLocTextVAArgs();
  ASSERT_NE(nullptr, entry);
  EXPECT_EQ(entry, getEvGetLocTextVAArgs());
  EXPECT_EQ("Disk [C:] has 12% free space",
            LocText(entry, CErrorMessageId(3, 5).messageId(), "C:", 12));
  // An id without a text gives an empty string, not null, which LocText would show as "<null>".
  EXPECT_EQ("", LocText(entry, CErrorMessageId(9, 9).messageId()));

  // Other components look up further entries of the same module themselves.
  void* format = nullptr;
  ASSERT_FALSE(module->GetAddress("EvGetLocTextFormat", &format).IsError());
  using FormatFn = const char* (*)(uint32_t, char*, uint32_t, const void*);
  char name[128];
  EXPECT_STREQ("Windows File System",
               reinterpret_cast<FormatFn>(format)(CErrorMessageId(1, 1).messageId(), name,
                                                  sizeof(name), nullptr));

  // Freed for real, then loaded afresh on demand; racing first callers agree.
  deleteLocaleMessagesSingleton();
  EXPECT_FALSE(FixtureMapped());
  // Sized before the threads start and not resized while they run, so each thread writes its own
  // slot without a lock. The slots are read only after the joins.
  std::vector<EvGetLocTextVAArgsFn> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = getEvGetLocTextVAArgs(); });
  for (std::thread& t : threads) t.join();
  // With the first slot known to be non-null, the comparison that follows also proves that no
  // other caller got null.
  ASSERT_NE(nullptr, seen[0]);
  for (EvGetLocTextVAArgsFn fresh : seen) EXPECT_EQ(seen[0], fresh);
  EXPECT_TRUE(FixtureMapped());
  EXPECT_EQ("Job [7] failed", LocText(seen[0], CErrorMessageId(3, 6).messageId(), 7u));
}

}  // namespace
