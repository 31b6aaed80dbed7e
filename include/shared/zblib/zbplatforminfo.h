// ZBPlatformInfo: the handle through which every component reads and writes
// the settings of one product instance in the registry.
//
// Settings live under HKEY_LOCAL_MACHINE in the key "SOFTWARE\Zembrik Systems",
// then the product, the instance (the focus) and the section. A caller names
// a setting by a section and a value name; each call expands the section to a
// key path, opens the key, reads or writes one value and closes the key before
// it returns. A handle is a small value on its user's stack: it holds no open
// key, no cached value and no lock, so one handle belongs to one thread at a
// time, while handles on different threads share only the registry, whose
// single calls are atomic.
//
// Failures never throw. Section operations return 1 or 0, key-path operations
// true or false; getRegError() tells why: 0 success, -1 invalid argument or
// any other failure, -2 key missing, -3 value missing, -4 buffer too small.
// The last three are silent (the caller decides, often by taking a default);
// every other failure is reported: as an error line of the process's default
// log (EvDebug) when the log flag is set, to standard output when the print
// flag is set, and always into getLastErrorMsg(). No report carries the data of a value. Outputs
// are untouched on failure, except where a size is reported back.
//
// Further typed values, key trees, identity, install state and stored passwords
// are members of this class built in other files (zbplatforminfo_*.cc).
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class EvDebug;
class ZBPassword;
class zbpassword_string;
namespace zb::os {
class RegKey;
}

// How the media agent backs up laptops ("DuderOzido"/"LaptopBackupMode").
enum ZBPI_LaptopBackupMode : uint32_t {
  ZBPI_LAPTOP_BACKUP_NONE = 0,
  ZBPI_LAPTOP_BACKUP_CLASSIC = 1,
  ZBPI_LAPTOP_BACKUP_CLOUD = 2,
};

class ZBPlatformInfo {
 public:
  // Extra access bits OR-ed into every key the store opens or creates. The
  // library never writes it; a host program may set it at any time.
  static int32_t Reg_Additional_Flags;

  // Print flag 0, log flag 1, focused on the process's default focus.
  ZBPlatformInfo();
  // The two report flags as given; the logging code builds quiet handles (0, 0).
  ZBPlatformInfo(int printErrors, int logErrors);
  // Keeps `event` (not owned); reports do not go through it.
  explicit ZBPlatformInfo(EvDebug* event);
  // Focused on `focus`; an empty text leaves the handle without a focus (the
  // default focus is not taken), so every "~" operation then fails.
  explicit ZBPlatformInfo(const std::string& focus);

  // Focus. setFocus refuses a null or empty name (0, focus unchanged); nothing
  // checks that the instance exists.
  int setFocus(const char* focus);
  void setToDefaultFocus();
  // Valid while the handle lives and its focus is unchanged.
  const char* getFocus() const { return focus.c_str(); }
  void setEvent(EvDebug* event) { this->event = event; }

  // Errors of the last operation. The message is kept until the next report.
  int getRegError() const { return regError; }
  std::string getLastErrorMsg() const { return lastErrorMsg; }
  uint32_t getLastError() const { return lastError; }

  // The system text of a Windows error number, as reports show it (ending in
  // "\r\n"); "Unknown error <n>" when the system has none. At most 1023 chars.
  static std::string formatWin32Error(uint32_t code);

  // Key paths. A "~" path ("~" + section) names a key of the instance; any
  // other path is absolute under HKEY_LOCAL_MACHINE; "/" and "\" both separate.
  // expandKeyName gives the full path, or an empty one when it cannot be built
  // (a "~" path without a focus: reported, then the process is stopped).
  std::string expandKeyName(const char* keyPath);
  // section + "\" + subsection, or the section alone when subsection is null.
  static std::string getSectionName(const char* section, const char* subsection);

  // Raw operations on a key path. `size` gives the buffer size and receives
  // the size the registry reports (the needed size on -4).
  bool getRegValue(const char* keyPath, const char* valueName, uint32_t* type, void* data,
                   uint32_t& size);
  // The same with a wide value name; every failure but a missing key or value
  // (a too-small buffer included) is -1, and a query failure is not reported.
  bool getRegValue(const char* keyPath, const wchar_t* valueName, uint32_t* type, void* data,
                   uint32_t& size);
  bool getRegInt(const char* keyPath, const char* valueName, int32_t* value);
  // A string value under an absolute path; a "~" path is refused.
  bool getRegStringFromAbsPath(const char* keyPath, const char* valueName, char* buffer, int size);
  bool getRegStringFromAbsPath(const char* keyPath, const char* valueName, std::string* value);
  // Creates every missing key of the path and writes the value. A size of 0
  // means the text's length + 1 for REG_SZ and REG_EXPAND_SZ, + 2 for
  // REG_MULTI_SZ (the first string only); other types need a size.
  bool setRegValue(const char* keyPath, const char* valueName, uint32_t type, const void* data,
                   int size);
  bool setRegInt(const char* keyPath, const char* valueName, int32_t value);
  bool setRegString(const char* keyPath, const char* valueName, const char* text);
  bool delRegField(const char* keyPath, const char* valueName);

  // Section operations (null or empty section: the instance's root key).
  // String reads accept REG_SZ, REG_EXPAND_SZ (unexpanded) and REG_MULTI_SZ
  // (its first string).
  int getString(const char* section, const char* valueName, std::string* value);
  // *length gives the buffer size; on success it receives the text length + 1.
  int getString(const char* section, const char* valueName, char* buffer, int* length);
  int getString(const char* section, const char* valueName, char* buffer, int length);
  // A REG_DWORD value; the caller's integer changes only on success.
  int getNumber(const char* section, const char* valueName, uint32_t* value);
  int getNumber(const char* section, const char* valueName, int32_t* value);
  // A Windows long is 32 bits: the value is sign-extended through int32_t.
  int getNumber(const char* section, const char* valueName, long* value);
  int getBoolean(const char* section, const char* valueName, bool* value);
  int setString(const char* section, const char* valueName, const char* text);
  int setString(const char* section, const char* valueName, const char* text, int length);
  int setString(const char* section, const char* valueName, const std::string& text);
  int setNumber(const char* section, const char* valueName, uint32_t value);
  int setBoolean(const char* section, const char* valueName, bool value);
  int deleteField(const char* section, const char* valueName);

  // Forms by string reference. A read with a default writes the default back
  // (REG_SZ) only when the key or the value is missing, and then returns it; a
  // value that exists with another type or size is never overwritten: the
  // read's failure is returned and the output is left alone.
  int getValue(const std::string& section, const std::string& valueName, uint32_t& value);
  int getValue(const std::string& section, const std::string& valueName, std::string& value,
               const char* defaultValue = nullptr);
  // `length` as for getString; a default is cut to fit and `length` keeps
  // the buffer size.
  int getValue(const std::string& section, const std::string& valueName, char* buffer, int& length,
               const char* defaultValue = nullptr);
  int setValue(const std::string& section, const std::string& valueName, const std::string& value);
  int setValue(const std::string& section, const std::string& valueName, uint32_t value);
  int setValue(const std::string& section, const std::string& valueName, const char* text,
               int length);

  // --- Further typed values (zbplatforminfo_values.cc) ---
  // Value names must not be null or empty (-1, "Invalid arguments.").

  // A 64-bit number kept as its unsigned decimal text (REG_SZ). The read takes
  // leading blanks, an optional sign and the digits up to the first other
  // character (no digits: 0); "-n" is the signed number taken as unsigned,
  // below -2^63 it reads as -2^63 (2^63), and a number beyond 2^64 - 1 reads
  // as 2^64 - 1. The result changes only on success.
  int getLongLong(const char* section, const char* valueName, uint64_t* value);
  int setLongLong(const char* section, const char* valueName, uint64_t value);
  // Splits the text at each delimiter in turn, every piece again at the next
  // one (quotes group, as in a command line). Null delimiters: the store's
  // list ",", ";", " ", ":", "|". The items change only on success.
  int getStringList(const char* section, const char* valueName, std::vector<std::string>& items,
                    const std::vector<std::string>* delimiters);
  // The text without blanks and tabs at either end.
  int getStringTrim(const char* section, const char* valueName, std::string* value);
  // A REG_MULTI_SZ value into a buffer. *size gives the buffer size and
  // receives the size the store reports (both closing zeros counted; the
  // size needed on -4). Another type is -1 (the bytes are copied all the same).
  int getMultiString(const char* section, const char* valueName, char* buffer, int* size);
  // size 0: the first string alone (its length + 2).
  int setMultiString(const char* section, const char* valueName, const char* data, int size);
  // Adds each string of a multi-string of `size` bytes to the set; the list
  // ends at its empty string or at `size`, whichever comes first.
  static void FromMultiSZStringToSet(const char* data, int size, std::set<std::string>& set);
  // Writes the set (ascending) as a multi-string. *size gives the buffer size
  // and receives the list's size, closing zero included (an empty set: 1).
  // Nothing is written beyond the buffer: when the list does not fit, the
  // buffer holds an empty list (when it has a byte) and *size the size needed,
  // larger than the buffer.
  static void FromSetToMultiSZString(const std::set<std::string>& set, char* buffer, int* size);
  // A folder (REG_EXPAND_SZ, read unexpanded; REG_SZ and REG_MULTI_SZ are
  // taken too). The buffer form's size is as for getMultiString; the string
  // form reads at most 1025 bytes (-4 beyond) and takes the text to its first zero.
  int getDirectory(const char* section, const char* valueName, char* buffer, int* size);
  int getDirectory(const char* section, const char* valueName, std::string* value);
  // size 0: the text's length + 1.
  int setDirectory(const char* section, const char* valueName, const char* text, int size);
  // Every value of a key as name -> text: strings to their first zero (a
  // multi-string's first string), REG_DWORD unsigned, REG_QWORD signed
  // decimal; other types are skipped. Values and names of any size.
  bool getRegValues(const char* keyPath, std::map<std::string, std::string>* values);
  // The texts of a section's REG_SZ, REG_DWORD and REG_QWORD values, in
  // store order, appended to what the container holds.
  int getValue(const std::string& section, std::list<std::string>& texts);
  int getValue(const std::string& section, std::vector<std::string>& texts);
  int getValue(const std::string& section, const std::string& valueName, uint64_t& value);
  int setValue(const std::string& section, const std::string& valueName, uint64_t value);

  // --- Key trees (zbplatforminfo_keys.cc) ---
  // Key paths as for the raw operations; null or empty paths are -1
  // ("Invalid arguments."), a missing key -2 without a report.

  // The names of a key's sub-keys, sorted without regard to case. The list
  // changes only when the key opens.
  bool getSubKeys(const char* section, std::list<std::string>* subKeys);
  // The same for an absolute path; a "~" path is refused.
  bool getRegSubKeysFromAbsPath(const char* keyPath, std::list<std::string>* subKeys);
  // Creates the key and every missing key above it; an existing key is fine.
  bool createRegKey(const char* keyPath);
  // Copies a key with its values and whole sub-tree to a new key, in one
  // transaction: a copy that fails, or whose destination exists ("Key
  // already exists!"), changes nothing. Names and values of any size.
  bool copyRegKey(const char* source, const char* destination);
  bool copyRegKey(const std::string& source, const std::string& destination);
  // Copies (sourcePrefix + source) to (destinationPrefix + destination).
  bool copyRegKey(const char* source, const char* destination, const char* sourcePrefix,
                  const char* destinationPrefix);
  // Copies every value of one open key into another, all or none.
  bool copyRegKeyValues(const zb::os::RegKey& source, const zb::os::RegKey& destination);
  // Deletes the key and its sub-tree in one transaction.
  bool delRegKey(const char* keyPath);
  // A copy to the new path, then the delete of the old one. Paths that differ
  // only in case go through a temporary key (new path + "_" + seconds).
  bool renameRegKey(const char* oldPath, const char* newPath);
  bool renameRegKey(const std::string& oldPath, const std::string& newPath);
  // Deletes the section's key (null or empty: the instance's whole key).
  int deleteSection(const char* section);
  // The "Instance..." sub-keys of the product family key; 1 when any.
  int GetAllInInstances(std::vector<std::string>& instances);
  // The product's key, "SOFTWARE\Zembrik Systems\" + the product name:
  // created, or deleted (a missing key counts as deleted).
  int createPlatformInfo();
  int deletePlatformInfo();

  // --- Identity and instance look-up (zbplatforminfo_identity.cc) ---
  // Name getters fill a buffer of at least 256 bytes; a remote domain name
  // reads the same values under "RemoteRoraZuzors\<remote>\" and never
  // falls back to the local sections. Client names must not be empty nor
  // hold "\", "/" or "..".

  // The machine's role bits ("Base"/"nPLATTYPE"): 1 management server, 2 media
  // agent, 4 client, 8 and 16 reporting network, 32, 128 SDK, 256. Bit 1
  // brings bit 8 along; a value with a bit outside 0x1bf, or none stored, is 0.
  unsigned long getZBPlatformType();
  // The management server's names as it, a client or a media agent knows them;
  // each needs its role bit (1, 4 or 2) in the platform type.
  int getRoraZuzorrClientName(char* buffer, int size);
  int getRoraZuzorrClientName(char* buffer, int size, const std::string& remote);
  int getRoraZuzorrDisplayName(char* buffer, int size);
  int getRoraZuzorrDisplayName(char* buffer, int size, const std::string& remote);
  int getRoraZuzorrHostName(char* buffer, int size);
  int getRoraZuzorrHostName(char* buffer, int size, const std::string& remote);
  int getToviClientTSClientName(char* buffer, int size);
  int getToviClientTSClientName(char* buffer, int size, const std::string& remote);
  int getToviClientTSHostName(char* buffer, int size);
  int getToviClientTSHostName(char* buffer, int size, const std::string& remote);
  int getDuderOzidoTSClientName(char* buffer, int size);
  int getDuderOzidoTSClientName(char* buffer, int size, const std::string& remote);
  int getDuderOzidoTSHostName(char* buffer, int size);
  int getDuderOzidoTSHostName(char* buffer, int size, const std::string& remote);
  // The same names from the section of the machine's own role (management
  // server first, then media agent, then client), "RoraZuzor" second. The
  // client name is cut to fit; a host name that does not fit fails.
  int findRoraZuzorrClientName(char* buffer, int size, const char* remote = nullptr);
  int findRoraZuzorrHostName(char* buffer, int size);
  // host*client*8400*8402.
  int findRoraZuzorrHostNameMangled(std::string& mangled);
  int findRoraZuzorrHostNameMangled(char* buffer, int size);
  int findRoraZuzorrGUID(std::string& guid);
  // The managed clients: the sub-keys of "Machines", and those of them active
  // on this machine (their host name is one of its addresses).
  void getClientList(std::list<std::string>& clients);
  void getActiveClientList(std::list<std::string>& clients);
  // "Machines\<client>"/"sHOSTNAME"; under the reporting product every
  // client's host name is "ToviNet"/"sHVARHOSTNAME". Buffers must hold the
  // name with its terminator.
  int getClientHostName(const char* client, std::string& hostName);
  int getClientHostName(const char* client, char* buffer, int size);
  // host*client*<"Session"/"nZBDPORT">*8402[*compute id].
  int getClientHostNameMangled(const char* client, std::string& mangled);
  int getClientHostNameMangled(const char* client, char* buffer, int size);
  int getClientGUID(const char* client, std::string& guid);
  // The first client of the list whose host name matches, ignoring case.
  int getClientNameFromHostName(const char* hostName, std::string& client);
  // The physical machine, read once per handle (empty, and read again next
  // time, while unreadable). Valid while the handle lives.
  const char* getPhysicalMachine();
  // 1 when the client is not the physical node ("sPhysicalNodeName").
  int isClusterGroupClient(const char* client);
  // 1 when the client is the physical node or its host name is an address of
  // this machine.
  int isClusterGroupClientActive(const char* client);
  // Renames the client's key; renaming the physical node renames it there too.
  int renameClientName(const char* oldName, const char* newName);
  // Writes the host name of a client whose key exists; creates nothing.
  int setClientHostName(const char* client, const char* hostName);
  // "sComputeID" of the instance root; empty when unset. Set on compute nodes.
  std::string getComputeID();
  bool isScaleCompute();
  const char* getProductName();
  // "sProductVersion" of the root; the text is left alone when unreadable.
  void getProductVersion(std::string& version);
  const char* getVMName(const char* name);
  int getBinarySetId();
  // "Base"/"nLanguageID"; -1 when unset.
  int GetLanguageID();
  // "EventManager"/"<app>_DEBUGLEVEL" (blanks as "_"); -1 when unset or 0.
  int getAppDebugLevel(const char* application);
  // The machine's instance that lists a client with this host name (exactly
  // one may), or one whose client has both names. Failures explain
  // themselves in getLastErrorMsg() only; the buffer receives the name found
  // (empty when none) whenever it can hold it.
  int GetInstanceNameFromHostName(const char* hostName, char* buffer, int size);
  int GetInstanceNameFromHostNameForSolmira(const char* hostName, char* buffer, int size);
  int GetInstanceNameFromClinetAndTSHostNameForSolmira(const char* client, const char* tsHostName,
                                                       char* buffer, int size);

 protected:
  int32_t printErrors;
  int32_t logErrors;
  int32_t regError;
  std::string lastErrorMsg;
  uint32_t lastError;
  std::string productName;
  std::string physicalMachine;  // cache of the identity members
  std::string focus;
  std::string patchList;  // cache of the install-state members
  EvDebug* event;         // not owned

 public:
  // --- Stored and network passwords (zbplatforminfo_passwords.cc) ---
  // A password value is a REG_SZ holding a ZBPassword's stored text (at most
  // 2048 characters, already encrypted). The store never holds a plain text:
  // decryption happens inside ZBPassword, and no report carries a plain or a
  // stored text, only the section, the value name and the error number.

  // Into a password object: it takes the text once it proves to decrypt.
  int getPassword(const char* section, const char* valueName, ZBPassword* password);
  // Into a secure string with the error word of one check decryption (whose
  // plain result is wiped at once). The string keeps the stored text either way.
  bool getPassword(const char* section, const char* valueName, zbpassword_string& password);
  // The stored text converted to form '3'; on failure `value` holds the text
  // as stored. An empty value succeeds as it is.
  bool getPasswordAsV3(const char* section, const char* valueName, std::string& value);
  // The object's stored text as it is; an empty object is refused.
  int setPassword(const char* section, const char* valueName, ZBPassword* password);
  // A plain text encrypted in form '8' (form '3' while form '8' is off).
  int setPasswordAsV8(const char* section, const char* valueName, const char* plain);
  // A stored text converted to form '8' (or '3'); null or empty writes "".
  int setEncryptedPasswordAsV8(const char* section, const char* valueName, const char* stored);
  int getValue(const std::string& section, const std::string& valueName, ZBPassword& password);
  int setValue(const std::string& section, const std::string& valueName, ZBPassword& password);

  // The network password of a role ("Session", "DuderOzido", "VeloAgent"
  // "pTSNETPWD"), with "Session"/"pCntInfo" as the fallback. Each needs its
  // role bit (1, 2, 4) in the platform type. The setters write the role's own
  // value when it exists, else "Session"/"pCntInfo" (the management server
  // always writes "Session"/"pCntInfo").
  int getRoraZuzorrNetworkPassword(ZBPassword* password);
  int getDuderOzidoNetworkPassword(ZBPassword* password);
  int getToviClientNetworkPassword(ZBPassword* password);
  int setRoraZuzorrNetworkPassword(ZBPassword* password);
  int setDuderOzidoNetworkPassword(ZBPassword* password);
  int setToviClientNetworkPassword(ZBPassword* password);
  // The network password of the machine's own role (server, agent, client).
  int findNetworkPassword(ZBPassword* password);

  // Reporting-network passwords kept by the plug-in named by
  // "Library"/"sLNTNDBACCESS"; its entries are the values "sLPGETCHLDPWD",
  // "sLPGETPRNTPWD", "sLPSETCHLDPWD" and "sLPSETPRNTPWD". Stored texts
  // cross in buffers of kTnPasswordBuffer bytes. The child forms need bit 8
  // (reporting-network child) and the parent and self forms bit 16 besides a
  // bit of `mask`; the forms without tag and mask check nothing.
  static constexpr int kTnPasswordBuffer = 2049;
  using TnGetChildPassword = unsigned char (*)(const char* child, char* stored);
  using TnGetParentPassword = unsigned char (*)(char* name, uint32_t number, char* stored);
  using TnSetChildPassword = unsigned char (*)(const char* child, const char* stored);
  using TnSetParentPassword = unsigned char (*)(char* name, const char* stored);
  int tnGetNetworkPasswordOnChild(const char* tag, unsigned long mask, const char* child,
                                  ZBPassword* password);
  int tnSetNetworkPasswordOnChild(const char* tag, unsigned long mask, const char* child,
                                  ZBPassword* password);
  int tnGetNetworkPasswordOnParent(const char* tag, unsigned long mask, char* name, uint32_t number,
                                   ZBPassword* password);
  int tnGetNetworkPasswordOnParent(char* name, uint32_t number, ZBPassword* password);
  int tnSetNetworkPasswordOnParent(const char* tag, unsigned long mask, char* name,
                                   ZBPassword* password);
  int tnSetNetworkPasswordOnParent(char* name, ZBPassword* password);
  // The same for the physical machine's name (cut to 255 characters); the
  // get form passes the number 16.
  int tnGetSelfNetworkPasswordOnParent(const char* tag, unsigned long mask, ZBPassword* password);
  int tnSetSelfNetworkPasswordOnParent(const char* tag, unsigned long mask, ZBPassword* password);

  // Rewrites every saved password of the instance whose form disagrees with
  // whether form '8' is on: with it on, every reversible form becomes '8';
  // with it off, form '8' becomes '3'. A text that does not convert is
  // reported and left as it is; nothing stops the pass.
  void UpdateSavedPasswordsToLatestVersion();

 private:
  int getNetworkPassword(const char* tag, unsigned long mask, const char* section,
                         ZBPassword* password);
  int setNetworkPassword(const char* tag, unsigned long mask, const char* section,
                         ZBPassword* password);
  // The platform-type check of the network members: 1 to go on, 0 to fail
  // (type 0 quietly, no common bit reported under `tag`).
  int checkPlatformType(const char* tag, unsigned long mask, unsigned long needed);
  // The plug-in's entry named by the "Library" value `entryKey`, or null.
  void* tnEntry(const char* entryKey);

 public:
  // --- Install state, CPU flag, laptop mode and patch list (zbplatforminfo_install.cc) ---
  // Unreadable values count as not installed, off, mode 0 and suspend 0.

  // "InstalledPackages\<id>"/"sInstallState" is exactly "Installed".
  bool IsThisPackageInstalled(int packageId);
  bool IsCoreMAInstalled();  // package 54
  bool IsFullMAInstalled();  // package 51
  // Package 25, never on a management server.
  bool IsAppMgrLiteNode();
  // The ids of the sub-keys of "InstalledPackages" marked "Installed" (any
  // case); a name that is not a number gives 0. 0 when the key cannot be read.
  int GetListOfInstalledPackages(std::vector<int>& packages);
  // The same over the values of "Machines/<client>/Install" (name: id, text:
  // state); names that are not numbers are left out.
  int GetListOfInstalledPackagesOnVM(const char* clientName, std::vector<int>& packages);
  // "Features"/<name> is a number other than 0.
  int IsFeatureEnabled(const char* featureName);
  // The processor offers AVX (or a later AVX kind) and the system enables its
  // registers. The processor is asked once per process.
  bool IsAVXEnabled();

  // Laptop backup. The two flags are shared by every handle of the process:
  // the cloud-client answer (-1 until first read) and whether a non-zero mode
  // has been seen since mode 0 was last set.
  static std::atomic<int32_t> m_iCloudLaptopClient;
  static std::atomic<bool> m_bScheduleLoaded;
  // The stored mode; a number above 2 reads as none.
  ZBPI_LaptopBackupMode getLaptopBackupMode();
  // Writes the mode and sets the cloud-client answer even when the write fails.
  void setLaptopBackupMode(ZBPI_LaptopBackupMode mode);
  // The raw stored mode is 1 (classic) or 2 (cloud) and the suspend flag is 0.
  bool IsClassicLaptopJobAllowed();
  bool IsCloudLaptopJobAllowed();
  // The mode is cloud, read once and kept; the refresh reads it again.
  int IsCloudLaptopClient();
  int RefreshIsCloudLaptopClient();

  // The client's cache database folder: "VeloAgent"/"CacheDBRootFolder" or
  // else the client's job results folder, with "\ZB_CLDB" added. 0, or -1
  // when neither is known.
  int GetCLDBRootFolder(const char* clientName, std::string& folder);

  // The updates of an application type as one text: "ServicePack:<n>", then
  // ";AdditionalUpdates:<a,b>" and ";MissingUpdates:<nnn,...>" as they apply;
  // without service packs the plain list of updates in force. Valid until the
  // next patch-list call on this handle.
  const char* getPatchList(int applicationType);
  // The steps of getPatchList over one update key; 0 when a key cannot be read.
  int GetPatchSPFromReg(const char* updateKey);
  // The highest "_SP<n>" value of the key: its name and text (the updates it
  // holds). Names without "_SP<n>" are passed over.
  int GetHighestSPAndItsPatches(const char* servicePackKey, std::string& servicePackName,
                                std::string& servicePackUpdates);
  int GetPatchesOnly(const char* updateKey);
  int UpdatePatchList(const char* updateKey, const char* servicePackUpdates);

 private:
  static std::string sectionNameToKey(const char* section);

  // The single reporting path.
  void logError(const char* function, const char* message);
  void logError(const char* function, const std::string& message) {
    logError(function, message.c_str());
  }

  // The string reads behind getString. The buffer form gives the text length
  // (without its terminator) in *textLength on success.
  bool getRegStringImpl(const char* keyPath, const char* valueName, char* buffer, int size,
                        uint32_t* textLength = nullptr);
  bool getRegStringImpl(const char* keyPath, const char* valueName, std::string* value);

  // Reads a string value into a buffer of `size` bytes and ends the text
  // inside it; on -4, *needed is the size to try next.
  bool readString(const char* keyPath, const char* valueName, char* buffer, uint32_t size,
                  uint32_t* textLength, uint32_t* needed);
  bool getRegSubKeysImpl(const char* keyPath, std::list<std::string>* subKeys);
  // Reports `message` under `function`, sets -1 and gives 0.
  int refuse(const char* function, const char* message = "Invalid arguments.");
  // Opens an expanded key for reading. A missing key sets -2 quietly; any
  // other failure sets -1 and is reported under `function`.
  bool openToRead(const char* function, const std::string& expanded, zb::os::RegKey* key);
  // Reads a value of the section into the caller's buffer and checks its
  // type against `accepts`; the report names `function` and `what`.
  int getTypedBuffer(const char* function, const char* what, bool (*accepts)(uint32_t),
                     const char* section, const char* valueName, char* buffer, int* size);
  // Appends the texts of a section's values (behind the two getValue forms).
  template <class Container>
  int getValue_main(std::string section, Container& texts, bool relative);

  // Expands and queries one value; `wide` selects the wide form's reporting.
  bool queryValue(const char* keyPath, std::string_view valueName, uint32_t* type, void* data,
                  uint32_t& size, bool wide);
  // The common body of the management-server name getters.
  int getIdentifiedSystemName(const char* function, unsigned long mask, char* buffer, int size,
                              const char* section1, const char* value1, const char* section2,
                              const char* value2, const char* remote);

  // The last key path a read or a value's write expanded, with what its
  // expansion depended on: a handle reads the same few sections again and
  // again, and a settings read from the cache costs little more than this
  // expansion.
  const std::string& expandKeyNameForRead(const char* keyPath);
  // The same for a section name, compared without building its key path.
  const std::string& expandSectionForRead(const char* section);
  // Its road for a section other than the one remembered (apart, so that
  // the remembered one takes a short call).
  const std::string& expandNewSectionForRead(const char* section);
  struct ExpandedKeyMemo {
    std::string keyPath;
    std::string focus;
    std::string productName;
    uint64_t focusGeneration = 0;  // of the process-wide focus values
    std::string expanded;          // empty: nothing remembered
  };
  ExpandedKeyMemo readKeyMemo_;
};

// Asks a default store handle whether this machine is a scale-out compute
// node: 1 or 0.
int isScaleCompute();
