// Reading a shell library description ("*.library-ms"): the XML file that
// lists the folders one library of a user gathers.
//
// The file belongs to the user, so it is read defensively: a link in its last
// name is refused, only a regular file of at most kMaxLibraryDescriptionBytes
// is read, and a document type declaration (the only door to entities,
// external or expanding) makes the file invalid.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/hxutils/hx_error.h"

namespace zblib {

inline constexpr size_t kMaxLibraryDescriptionBytes = 1024 * 1024;

// Appends, in document order, the file-system folders the search connectors
// of the library name (<simpleLocation><url>: an absolute path, or a file URL
// of this machine). Other locations are left out. On error `folders` is
// untouched: ERROR_FILE_TOO_LARGE past the size bound, ERROR_INVALID_DATA for
// a file that is not well-formed XML or declares a document type,
// ERROR_ACCESS_DENIED for something other than a regular file, and the
// system's cause when it cannot be opened (ERROR_BAD_PATHNAME for a link).
CHxError ReadLibraryFolders(const std::string& file, std::vector<std::string>& folders);

// The folder a location text names, or "" when it is not a file-system
// folder: "/abs/path" as it stands; "file:///abs/path" and
// "file://localhost/abs/path" with %XX escapes decoded.
std::string FolderOfLibraryLocation(const std::string& location);

}  // namespace zblib
