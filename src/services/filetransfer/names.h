// The name rules of the file host: which names an upload may create, how a
// taken name is suffixed, what a folder archive is called, how a browsed
// path is cleaned, and how a name that is not UTF-8 travels in JSON.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::filetransfer {

// "invalid file name".
const Error& ErrInvalidFileName();

// A name an upload may create: not empty, not "." or "..", at most 255
// bytes, none of / \ : < > " | ? *, not ending in "." or a space, no
// control characters (below 32, and 127), and not a reserved device name
// (CON, PRN, AUX, NUL, COM1-9, LPT1-9, CLOCK$) before its first dot.
Result<void> ValidateBasename(std::string_view name);

// "report.pdf", 1 -> "report (1).pdf"; "README", 2 -> "README (2)".
std::string SuffixedName(std::string_view name, int n);

// The top folder name of a folder archive: the base name of the cleaned
// path with "/", ":" and "\" turned into "-" and " .-" trimmed from both
// ends; "archive" when nothing is left.
std::string SafeArchiveTop(std::string_view path);

// ".." and "." resolved lexically, repeated and trailing slashes removed;
// "" cleans to ".". As Go's path.Clean.
std::string CleanPath(std::string_view path);
// "/a/b" -> "/a"; "/a" -> "/"; "/" -> "".
std::string ParentPath(std::string_view clean_abs_path);
std::string BaseName(std::string_view clean_path);

// 64 lowercase hex digits from a hash as the viewer may write it (either
// case, surrounding white space), or an error.
Result<std::string> NormalizeHash(std::string_view hash);

// The part of a temporary file name taken from a transfer id: the id itself
// when it matches [A-Za-z0-9_-]{1,64}, else the first 32 hex digits of its
// SHA-256, so an id never adds a path separator, a dot or length to a name.
std::string TempIdPart(std::string_view transfer_id);
// The temporary file of an upload: ".quorvane-" + TempIdPart + ".part".
std::string UploadTempName(std::string_view transfer_id);
// Whether `name` is such a temporary file name.
bool IsUploadTempName(std::string_view name);

// A file name as it travels in JSON. A name that is valid UTF-8 is kept as
// it is; in one that is not, every byte that is not part of a valid UTF-8
// sequence becomes "%XX" and every "%" becomes "%25", so the JSON writer
// has nothing to replace and UnescapeName gives the bytes back.
std::string EscapeName(std::string_view name);
// The bytes of an escaped name, when `text` is exactly what EscapeName
// makes of a name that is not UTF-8; otherwise `text` itself.
std::string UnescapeName(std::string_view text);
// Each component of an absolute path through EscapeName / UnescapeName.
std::string EscapePath(std::string_view path);
std::string UnescapePath(std::string_view path);

bool IsValidUtf8(std::string_view text);

}  // namespace qv::filetransfer
