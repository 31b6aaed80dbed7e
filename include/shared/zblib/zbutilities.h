// Plain functions for the product's programs: command-line switches,
// duration and time-stamp texts, in-place tokenising, comparison and
// trimming of C strings, a line reader over a file descriptor, a
// parent-folder maker, a checked allocator and network-share connections.
//
// They work on the caller's C strings in place and keep no state, so any
// thread may call them on its own buffers. Bytes count as signed values
// (0x80 to 0xFF sort below every ASCII character) and only the ASCII letters
// change case. Counts below zero are refused (0 fields, false).
#pragma once

#include <cstdint>

// 1 when one of the `argc` arguments is "-fork" (or "-nofork"), in any case.
int CheckFork(int argc, const char** argv);
int CheckNoFork(int argc, const char** argv);
// Does nothing; -1.
int Clone(const char* text);

// "hhhhhh:mm:ss" (hours in at least six places) or "hh:mm:ss" into `buffer`
// (at least 33 bytes); the buffer, or null for a null buffer.
char* ZbDuration(int64_t seconds, char* buffer);
char* ZbDurationConstantWidth(int64_t seconds, char* buffer);

// The local time of `time` (seconds since 1970, UTC) into `buffer` (at least
// 23 bytes): "yyyy/mm/dd hh:mm:ss " for locale id 0, else the date in the
// locale's short form and the 24-hour time. A time of 0 or less, or one that
// cannot be converted, gives 20 blanks and an error line; a null buffer
// gives null.
char* ZbTime(int32_t time, char* buffer, uint32_t localeId, bool ownShortDate);
char* ZbTimeBig(int64_t time, char* buffer, uint32_t localeId, bool ownShortDate);

// The offset of `needle` in `text`; -1 when absent.
int Instr(const char* needle, const char* text);
// Splits `buffer` in place into at most `count` fields separated by blanks,
// tabs or commas; a double quote opens a field that runs to the next one.
// Control and non-ASCII bytes become blanks first. The slots after the
// fields found are set to null; the number found is returned.
int Parse(char* buffer, char** fields, int count);
// Splits `buffer` in place at each place `separator` matches (ASCII case
// ignored) into at most `count` slots; an empty last slot does not count.
int QuickParse(char* buffer, const char* separator, char** fields, int count);
// Compares without regard to ASCII case; an empty text sorts after every
// other, a null one before. -1, 0 or 1.
int Strcasecmp(const char* first, const char* second);
char* Upper(char* buffer);
// Drops leading blanks, tabs and carriage returns.
char* ltrim(char* buffer);
// Drops trailing bytes of value 32 or less (signed, so non-ASCII bytes too).
char* trim(char* buffer);

// malloc that never returns null: the process ends when memory is out.
void* myMalloc(unsigned size);
void myFree(void* memory);
// Makes every missing folder above the last element of `path` (at most 1023
// bytes; a longer path is refused with an error line).
void myMkDir(const char* path);
// Reads the next line of the open file `file` into `buffer` (`size` bytes):
// without its line feed, always terminated, the file left just after the
// line feed. A line longer than the buffer comes in pieces. False for a bad
// descriptor or size, or when nothing is left.
bool myReadALine(int file, char* buffer, int size);

// Network shares are not connected on this system: 50 (not supported), or
// 87 for a missing remote name. The password is never kept nor logged.
int ConnectToUNCPathA(char* remoteName, char* userName, char* password);
int ConnectToUNCPathW(wchar_t* remoteName, wchar_t* userName, wchar_t* password);
int DisconnectUNCPathA(char* remoteName);
int DisconnectUNCPathW(wchar_t* remoteName);
