// Windows error numbers, registry value types and key access bits.
//
// Callers of the library see Windows numbers where the system exposes them, so
// they are kept here exactly as Windows defines them. Everything below is plain
// constants; the mapping from errno lives in platform/os/error.h.
#pragma once

#include <cstdint>

// Error numbers.
inline constexpr uint32_t ERROR_SUCCESS = 0;
inline constexpr uint32_t ERROR_INVALID_FUNCTION = 1;
inline constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;
inline constexpr uint32_t ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t ERROR_INVALID_HANDLE = 6;
// Lack of memory has two numbers, 8 here and 14 for ERROR_OUTOFMEMORY. They do not compare equal,
// so a test for one misses the other.
inline constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr uint32_t ERROR_INVALID_DATA = 13;
inline constexpr uint32_t ERROR_OUTOFMEMORY = 14;
inline constexpr uint32_t ERROR_NO_MORE_FILES = 18;
inline constexpr uint32_t ERROR_WRITE_PROTECT = 19;
inline constexpr uint32_t ERROR_NOT_READY = 21;
inline constexpr uint32_t ERROR_SHARING_VIOLATION = 32;
inline constexpr uint32_t ERROR_LOCK_VIOLATION = 33;
inline constexpr uint32_t ERROR_HANDLE_EOF = 38;
inline constexpr uint32_t ERROR_NOT_SUPPORTED = 50;
// This is decimal 80, while WAIT_ABANDONED further down is hexadecimal 0x80, which is 128.
// ERROR_ALREADY_EXISTS (183) is a separate number, so a check for an existing name must know which
// of the two its source gives.
inline constexpr uint32_t ERROR_FILE_EXISTS = 80;
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t ERROR_BROKEN_PIPE = 109;
inline constexpr uint32_t ERROR_DISK_FULL = 112;
// Not interchangeable with ERROR_MORE_DATA (234), although both speak of a buffer that is too
// small: Windows' registry value queries answer with 234.
inline constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr uint32_t ERROR_INVALID_NAME = 123;
inline constexpr uint32_t ERROR_MOD_NOT_FOUND = 126;
inline constexpr uint32_t ERROR_PROC_NOT_FOUND = 127;
inline constexpr uint32_t ERROR_DIR_NOT_EMPTY = 145;
inline constexpr uint32_t ERROR_BAD_PATHNAME = 161;
inline constexpr uint32_t ERROR_BUSY = 170;
inline constexpr uint32_t ERROR_ALREADY_EXISTS = 183;
inline constexpr uint32_t ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr uint32_t ERROR_FILE_TOO_LARGE = 223;
inline constexpr uint32_t ERROR_MORE_DATA = 234;
inline constexpr uint32_t WAIT_TIMEOUT = 258;
inline constexpr uint32_t ERROR_NO_MORE_ITEMS = 259;
// Shares 259 with ERROR_NO_MORE_ITEMS, so the number alone does not tell which is meant; the call
// it came from decides. One switch cannot list both names, because duplicate case values do not
// compile.
inline constexpr uint32_t STILL_ACTIVE = 259;
inline constexpr uint32_t ERROR_DIRECTORY = 267;
inline constexpr uint32_t ERROR_NOT_OWNER = 288;
inline constexpr uint32_t ERROR_TOO_MANY_POSTS = 298;
inline constexpr uint32_t ERROR_OPERATION_ABORTED = 995;
inline constexpr uint32_t ERROR_NOACCESS = 998;
inline constexpr uint32_t ERROR_FILE_INVALID = 1006;
inline constexpr uint32_t ERROR_NO_TOKEN = 1008;
inline constexpr uint32_t ERROR_BADDB = 1009;
inline constexpr uint32_t ERROR_BADKEY = 1010;
inline constexpr uint32_t ERROR_CANTOPEN = 1011;
inline constexpr uint32_t ERROR_CANTREAD = 1012;
inline constexpr uint32_t ERROR_CANTWRITE = 1013;
inline constexpr uint32_t ERROR_REGISTRY_IO_FAILED = 1016;
inline constexpr uint32_t ERROR_KEY_DELETED = 1018;
inline constexpr uint32_t ERROR_CHILD_MUST_BE_VOLATILE = 1021;
// Out of numeric order: 1237 stands before 1168, so a search of this list by number must not stop
// at the first larger value.
inline constexpr uint32_t ERROR_RETRY = 1237;
inline constexpr uint32_t ERROR_NOT_FOUND = 1168;
inline constexpr uint32_t ERROR_NO_LOGON_SERVERS = 1311;
inline constexpr uint32_t ERROR_NO_SUCH_LOGON_SESSION = 1312;
inline constexpr uint32_t ERROR_PRIVILEGE_NOT_HELD = 1314;
inline constexpr uint32_t ERROR_NO_SUCH_USER = 1317;
inline constexpr uint32_t ERROR_LOGON_FAILURE = 1326;
inline constexpr uint32_t ERROR_ACCOUNT_RESTRICTION = 1327;
inline constexpr uint32_t ERROR_ACCOUNT_DISABLED = 1331;
inline constexpr uint32_t ERROR_NONE_MAPPED = 1332;
inline constexpr uint32_t ERROR_TIMEOUT = 1460;
inline constexpr uint32_t ERROR_ACCOUNT_EXPIRED = 1793;
inline constexpr uint32_t ERROR_PASSWORD_MUST_CHANGE = 1907;
inline constexpr uint32_t ERROR_ACCOUNT_LOCKED_OUT = 1909;
inline constexpr uint32_t ERROR_EMPTY = 4306;
inline constexpr uint32_t WAIT_ABANDONED = 0x80;

// Registry value types, kept as Windows numbers because they are stored.
inline constexpr uint32_t REG_NONE = 0;
inline constexpr uint32_t REG_SZ = 1;
inline constexpr uint32_t REG_EXPAND_SZ = 2;
inline constexpr uint32_t REG_BINARY = 3;
inline constexpr uint32_t REG_DWORD = 4;
// Holds four bytes like REG_DWORD but with the most significant byte first, so a reader has to
// pick the byte order from the type.
inline constexpr uint32_t REG_DWORD_BIG_ENDIAN = 5;
inline constexpr uint32_t REG_LINK = 6;
inline constexpr uint32_t REG_MULTI_SZ = 7;
inline constexpr uint32_t REG_RESOURCE_LIST = 8;
inline constexpr uint32_t REG_FULL_RESOURCE_DESCRIPTOR = 9;
inline constexpr uint32_t REG_RESOURCE_REQUIREMENTS_LIST = 10;
inline constexpr uint32_t REG_QWORD = 11;

// Key access bits. Read bits need only read access to the hive file; any write
// bit needs write access to it.
inline constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
inline constexpr uint32_t KEY_SET_VALUE = 0x0002;
inline constexpr uint32_t KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr uint32_t KEY_NOTIFY = 0x0010;
inline constexpr uint32_t KEY_CREATE_LINK = 0x0020;
inline constexpr uint32_t KEY_WOW64_64KEY = 0x0100;
inline constexpr uint32_t KEY_WOW64_32KEY = 0x0200;
// Part of KEY_ALL_ACCESS but not of KEY_WRITE: 0x20006 & 0x10000 is 0, so a mask for writing does
// not ask for deletion.
inline constexpr uint32_t DELETE_ACCESS = 0x00010000;  // Windows' DELETE
// 0x20000 | 0x0010 | 0x0008 | 0x0001, that is notify, enumerate and query on top of the standard
// read right.
inline constexpr uint32_t KEY_READ = 0x20019;
// 0x20000 | 0x0004 | 0x0002. KEY_READ holds the 0x20000 bit too, so KEY_READ & KEY_WRITE is
// 0x20000 and not 0. A test for write access has to look at the specific bits, or a mask that only
// reads passes for one that writes.
inline constexpr uint32_t KEY_WRITE = 0x20006;
inline constexpr uint32_t KEY_EXECUTE = 0x20019;
// 0xF0000 | 0x003F, where 0x3F covers the six specific bits from 0x0001 to 0x0020. The two WOW64
// bits (0x0300) lie outside it and have to be added separately.
inline constexpr uint32_t KEY_ALL_ACCESS = 0xF003F;

// Key creation options.
inline constexpr uint32_t REG_OPTION_NON_VOLATILE = 0;
// The only creation option here with a bit to test, since REG_OPTION_NON_VOLATILE is 0 and masking
// with it gives 0 for every input.
inline constexpr uint32_t REG_OPTION_VOLATILE = 1;
