// Shell library descriptions read with expat: the text of every <url> of a
// <simpleLocation> of a <searchConnectorDescription>, kept when it names a local folder.
#include "library_description.h"

#include <expat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/os/error.h"
#include "platform/os/file.h"
#include "platform/os/scoped_handle.h"
#include "platform/os/winerror.h"

namespace zblib {
namespace {

// Returned in two places: when the size from the stat is past the bound, and when the read itself
// runs past it because the file grew in between.
constexpr uint32_t kErrorFileTooLarge = 223;

// The element name without its namespace ("uri|name" with namespace
// processing on).
std::string_view LocalName(const XML_Char* name) {
  // The last bar is the one to cut at: a namespace URI may itself contain '|', an element name
  // cannot. A name outside any namespace has no bar and comes back whole. The view points into the
  // parser's own string, so it is good only inside the callback.
  std::string_view text(name);
  const size_t bar = text.rfind('|');
  return bar == std::string_view::npos ? text : text.substr(bar + 1);
}

// Shared by the callbacks through expat's user data. The root has depth 1, so 0 can stand for "not
// open". In libraryDescription > searchConnectorDescriptionList > searchConnectorDescription >
// simpleLocation > url the three marks become 3, 4 and 5.
struct ParseState {
  XML_Parser parser = nullptr;
  // Depth of the open elements and how deep the search-connector path goes:
  // searchConnectorDescription, simpleLocation, url nested in that order.
  int depth = 0;
  int connector_depth = 0;  // depth of the open <searchConnectorDescription>, 0 when none
  int location_depth = 0;   // of its <simpleLocation>
  int url_depth = 0;        // of the location's <url>
  // Gathers the text of the open <url>, which may arrive in several pieces, until OnEnd stores it.
  std::string url;
  std::vector<std::string> locations;
  bool refused = false;  // a document type declaration was met
};

// Opens the path one step at a time. The connector may stand at any depth, but the location must
// be its direct child and the url a direct child of the location. Other elements only raise the
// depth, and a connector inside an open connector is ignored.
void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char**) {
  auto* state = static_cast<ParseState*>(data);
  ++state->depth;
  const std::string_view local = LocalName(name);
  if (local == "searchConnectorDescription" && state->connector_depth == 0) {
    state->connector_depth = state->depth;
  } else if (local == "simpleLocation" && state->connector_depth != 0 &&
             state->location_depth == 0 && state->depth == state->connector_depth + 1) {
    state->location_depth = state->depth;
  } else if (local == "url" && state->location_depth != 0 && state->url_depth == 0 &&
             state->depth == state->location_depth + 1) {
    state->url_depth = state->depth;
    state->url.clear();
  }
}

// Compares depths instead of names: expat reports properly nested elements, so the element that
// ends at a recorded depth is the one that set it. The test must come before the decrement,
// because OnStart recorded the depth after its increment.
void XMLCALL OnEnd(void* data, const XML_Char*) {
  auto* state = static_cast<ParseState*>(data);
  if (state->depth == state->url_depth) {
    // An empty <url> is stored too; FolderOfLibraryLocation turns it into "" and
    // ReadLibraryFolders then drops it.
    state->locations.push_back(state->url);
    state->url_depth = 0;
  } else if (state->depth == state->location_depth) {
    state->location_depth = 0;
  } else if (state->depth == state->connector_depth) {
    state->connector_depth = 0;
  }
  --state->depth;
}

void XMLCALL OnText(void* data, const XML_Char* text, int length) {
  auto* state = static_cast<ParseState*>(data);
  // Text of an element nested inside the url lies deeper and is skipped. expat may split one run
  // of text over several calls and does not end it with a zero, hence the append by length.
  if (state->url_depth != 0 && state->depth == state->url_depth)
    state->url.append(text, static_cast<size_t>(length));
}

// A document type may declare entities (external ones or ones that expand
// without bound); a library description has no use for one.
void XMLCALL OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  auto* state = static_cast<ParseState*>(data);
  // Stopping the parser makes XML_Parse fail as bad XML does; this flag lets the caller tell the
  // two apart.
  state->refused = true;
  XML_StopParser(state->parser, XML_FALSE);
}

// Lets ScopedGeneric free the parser on each return path of ReadLibraryFolders.
struct ParserTraits {
  using Handle = XML_Parser;
  static XML_Parser InvalidValue() { return nullptr; }
  static void Free(XML_Parser parser) { XML_ParserFree(parser); }
};

// Returns 0 to 15, or -1 for a character that is not a hex digit.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; false for a broken escape or an escaped zero byte.
bool DecodeEscapes(std::string_view text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must be there: in "%4" i is 0 and 0 + 2 reaches the size 2, so the escape is
    // refused.
    if (i + 2 >= text.size()) return false;
    const int high = HexValue(text[i + 1]);
    const int low = HexValue(text[i + 2]);
    // A zero byte would end the path early wherever it is used as a C string.
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return false;
    // "%41" gives 4 * 16 + 1 = 65, the letter A. Bytes above 127 pass unchanged, so an escaped
    // UTF-8 character comes out as its byte sequence.
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return true;
}

// Only the text is folded, so the prefix must be given in lower case. The folding covers ASCII
// letters and does not depend on the locale.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string FolderOfLibraryLocation(const std::string& location) {
  const std::string_view text(location);
  if (text.find('\0') != std::string_view::npos) return {};
  // A plain path is not a URL, so its percent signs are kept: "/a%20b" stays "/a%20b".
  if (!text.empty() && text.front() == '/') return location;
  constexpr std::string_view kScheme = "file://";
  if (!StartsWithNoCase(text, kScheme)) return {};
  std::string_view rest = text.substr(kScheme.size());
  constexpr std::string_view kLocalHost = "localhost";
  if (StartsWithNoCase(rest, kLocalHost)) rest.remove_prefix(kLocalHost.size());
  // Anything else before the path is another machine.
  if (rest.empty() || rest.front() != '/') return {};
  std::string folder;
  if (!DecodeEscapes(rest, folder)) return {};
  return folder;
}

// Opens, checks, reads and parses the whole file before it touches `folders`, which is why an
// error leaves the caller's list as it was.
CHxError ReadLibraryFolders(const std::string& file, std::vector<std::string>& folders) {
  static const char* const kFunction = "zblib::ReadLibraryFolders";
  // A FIFO or device planted as a library is never opened for use.
  int raw = -1;
  if (const int err = zb::os::OpenRegularFile(file.c_str(), false, &raw); err == EACCES)
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION(kFunction), ERROR_ACCESS_DENIED,
                                   "Library file is not a regular file [%s]", file.c_str());
  else if (err != 0)
    return FXErrorUtil::ErrorErrno(FX_CODE_LOCATION(kFunction), zb::os::Errno(err),
                                   "Cannot open library file", file);
  // From here the descriptor is closed on each return.
  zb::os::ScopedFd fd(raw);
  zb::os::FileStatus status;
  // The stat goes to the open descriptor, not to the name, so the checks hold for the very file
  // that is read even if the name is replaced meanwhile.
  if (const int err = zb::os::StatOpenFile(fd.get(), &status); err != 0)
    return FXErrorUtil::ErrorErrno(FX_CODE_LOCATION(kFunction), zb::os::Errno(err),
                                   "Cannot read library file", file);
  if (!status.IsRegular())
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION(kFunction), ERROR_ACCESS_DENIED,
                                   "Library file is not a regular file [%s]", file.c_str());
  if (status.size > kMaxLibraryDescriptionBytes)
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION(kFunction), kErrorFileTooLarge,
                                   "Library file is larger than %zu bytes [%s]",
                                   kMaxLibraryDescriptionBytes, file.c_str());

  // Read up to one byte past the bound: the file may grow after the stat.
  std::string content(kMaxLibraryDescriptionBytes + 1, '\0');
  // Bytes read so far, and also the file offset of the next read.
  size_t total = 0;
  for (;;) {
    size_t done = 0;
    if (const int err =
            zb::os::ReadAt(fd.get(), content.data() + total, content.size() - total, total, &done);
        err != 0)
      return FXErrorUtil::ErrorErrno(FX_CODE_LOCATION(kFunction), zb::os::Errno(err),
                                     "Cannot read library file", file);
    // ReadAt may deliver less than was asked, so only a read of zero bytes counts as the end.
    if (done == 0) break;
    total += done;
    // A full buffer means the extra byte was used. A file of exactly 1048576 bytes leaves that
    // byte free and passes; one of 1048577 fails here.
    if (total == content.size())
      return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION(kFunction), kErrorFileTooLarge,
                                     "Library file is larger than %zu bytes [%s]",
                                     kMaxLibraryDescriptionBytes, file.c_str());
  }
  content.resize(total);

  ParseState state;
  // The '|' given here is the separator that LocalName looks for; the two must change together.
  zb::os::ScopedGeneric<ParserTraits> parser(XML_ParserCreateNS(nullptr, '|'));
  if (!parser.valid())
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION(kFunction), ERROR_NOT_ENOUGH_MEMORY);
  state.parser = parser.get();
  XML_SetUserData(parser.get(), &state);
  XML_SetElementHandler(parser.get(), OnStart, OnEnd);
  XML_SetCharacterDataHandler(parser.get(), OnText);
  XML_SetStartDoctypeDeclHandler(parser.get(), OnDoctype);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  // The size bound makes the cast to int fit. The whole text goes in as the final piece, so a
  // document that breaks off is an error.
  const XML_Status result =
      XML_Parse(parser.get(), content.data(), static_cast<int>(content.size()), XML_TRUE);
  // Must be tested before the result: a stopped parser fails too and would be reported as
  // malformed XML.
  if (state.refused)
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION(kFunction), ERROR_INVALID_DATA,
                                   "Library file declares a document type [%s]", file.c_str());
  if (result != XML_STATUS_OK)
    return FXErrorUtil::ErrorWin32(
        FX_CODE_LOCATION(kFunction), ERROR_INVALID_DATA,
        "Library file is not valid XML [%s]: %s at line %lu", file.c_str(),
        XML_ErrorString(XML_GetErrorCode(parser.get())),
        static_cast<unsigned long>(XML_GetCurrentLineNumber(parser.get())));
  // Duplicates are kept, and locations that name no local folder are skipped without an error.
  for (const std::string& location : state.locations) {
    std::string folder = FolderOfLibraryLocation(location);
    if (!folder.empty()) folders.push_back(std::move(folder));
  }
  return CHxError::Success();
}

}  // namespace zblib
