// The table of stored passwords.
#include "common/zblib/shared/stored_passwords.h"

#include "platform/hxutils/fx_string.h"

namespace zbpi {

namespace {

using enum PasswordPlace;

// One row serves two readers: the upgrade pass, which follows this order, and the name check
// below, which ignores section and flag. So a row marked false still makes its name a secret, and
// a password whose name lacks a leading lower-case "p", such as "sSQLAccess", is recognised only
// through its row here.
constexpr StoredPassword kStoredPasswords[] = {
    {kSection, "Database", "pACCESS", true},
    {kSection, "Database", "pEXECACCESS", true},
    {kSection, "Database", "pDM2ACCESS", true},
    {kSection, "Database", "pDM2EXECACCESS", true},
    {kSection, "Database", "pWFACCESS", true},
    {kSection, "Database", "pWFEXECACCESS", true},
    {kSection, "Database", "pCLOUDACCESS", true},
    {kSection, "Database", "pCLOUDEXECACCESS", true},
    {kSection, "Database", "pMETRICSAccess", true},
    {kSection, "Database", "pLGACCESS", true},
    {kSection, "Database", "pLGEXECACCESS", true},
    {kSection, "Database", "pGraphAccess", true},
    {kSection, "Database", "pPostgreSQLAccess", true},
    {kSection, "Database", "pMongoAccess", true},
    {kSection, "Database", "pTNSACCESS", true},
    {kSection, "Database", "pREADREPLICAACCESS", true},
    {kSection, "Database", "sSQLAccess", true},
    {kSection, "__Cache", "pMongoAccess", true},
    {kSection, "Session", "pCntInfo", true},
    {kSection, "Session", "pTSNETPWD", true},
    {kSection, "DuderOzido", "pTSNETPWD", true},
    {kSection, "VeloAgent", "pTSNETPWD", true},
    {kSection, "VeloAgent", "pMongoDb3dfsSharePassword", true},
    {kSection, "VeloAgent", "pMongoSSLClientPEMKeyPassword", true},
    {kSection, "VeloAgent", "Lukspassphrase", true},
    {kSection, "FileSystemAgent", "sRegisterLocaluser", true},
    {kSection, "FileSystemAgent", "sREGISTERMEUSER", true},
    {kEachClient, "Machines", "dJOBRESULTSDIR_Password", true},
    // The media agent's indexing account, handed on as stored.
    {kEachClient, "Machines", "sINDEXINGPASSWORD", false},
    // A magnetic mount path's account, written in form '8' by its setter.
    {kEachEntry, "DuderOzido", "Pass", false},
};

}  // namespace

// The span views a constant array of static storage, so callers may keep it for the life of the
// program.
std::span<const StoredPassword> StoredPasswords() { return kStoredPasswords; }

bool IsPasswordValueName(std::string_view name) {
  // This prefix test is case-sensitive: "pAnything" passes without a row, while "PACCESS" falls
  // through and matches "pACCESS" in the loop. The empty check comes first because front() on an
  // empty view is undefined.
  if (!name.empty() && name.front() == 'p') return true;
  for (const StoredPassword& row : kStoredPasswords) {
    if (FXString::EqualsNoCase(name, row.name)) return true;
  }
  return false;
}

}  // namespace zbpi
