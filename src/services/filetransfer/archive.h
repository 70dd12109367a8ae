// Getting a browsed item ready to download: a file is hashed where it lies;
// a folder is packed into a zip archive spooled in the temporary folder,
// hashed while it is written. Both run on a browse task without the host's
// lock and stop at the request's cancel flag between reads and entries.
// Failures are errors whose text is the reason word the viewer gets.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/files.h"
#include "services/filetransfer/confined.h"

namespace qv::filetransfer {

// "cancelled": the request's cancel flag was seen.
const Error& ErrCancelled();

// A download source made ready: open at its start, with its digest.
struct Prepared {
  std::string path;  // the requested path
  std::string name;  // offered to the viewer
  std::string sha256;
  std::int64_t size = 0;
  UniqueFd file;
  FileId file_id;
  std::string temp_path;             // the spooled archive, "" for a plain file
  std::vector<std::string> skipped;  // archive-relative, escaped for JSON
  // Files archived with another length than listed (they grew or shrank
  // while the archive was made): what was read is in the archive.
  std::vector<std::string> resized;
  // Items archived under another name than their own, so that no extractor
  // reads a separator, a parent step or a drive into it: (archive-relative
  // path on disk, path in the archive), both escaped for JSON.
  std::vector<std::pair<std::string, std::string>> renamed;
};

// Closes the source and removes a spooled archive.
void ReleasePrepared(Prepared& p);

// Available and total bytes of the volume holding `dir`.
struct VolumeSpace {
  std::uint64_t available = 0;
  std::uint64_t total = 0;
};
using VolumeSpaceFn = std::function<Result<VolumeSpace>(const std::string& dir)>;
Result<VolumeSpace> StatVolume(const std::string& dir);

// Room for a spool: at least the larger of 2 GiB and 5 % of the volume
// stays free. Room is assumed when the volume cannot be read.
bool SpoolHasRoom(const std::string& dir, const VolumeSpaceFn& space);

// $TMPDIR when set and not empty, else "/tmp".
std::string ArchiveSpoolDir();

// Removes spools ("Zelmiranth-fsdl-*.zip", regular files, not followed)
// modified 24 hours or more before `now`. Errors are ignored.
void SweepStaleArchives(const std::string& dir, std::chrono::system_clock::time_point now);

Result<Prepared> PrepareFile(const std::atomic<bool>& cancel, const std::string& path,
                             const struct stat& facts);

struct ZipOptions {
  std::int64_t limit = 0;  // archive bytes, 0 for none
  std::string spool_dir;
  VolumeSpaceFn space;
};
// `name` is the archive's top folder name; entries are "<top>/...".
Result<Prepared> PrepareZip(const std::atomic<bool>& cancel, const std::string& path,
                            const struct stat& facts, const ZipOptions& opts);

}  // namespace qv::filetransfer
