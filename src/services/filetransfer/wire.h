// The "files" channel's one message shape: every message, both ways, is a
// FileMessage as JSON, keys in this order, each left out when empty as
// noted (type, session_id, generation and transfer_id are always written).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::filetransfer {

// The largest message either side handles.
inline constexpr std::size_t kMaxMessageBytes = 262144;
// File data per chunk.
inline constexpr std::int64_t kChunkBytes = 32768;

struct FsRoot {
  std::string name;
  std::string path;
};

struct FsEntry {
  std::string name;
  std::string path;
  std::string kind;  // "link", "directory", "file", "other"
  std::int64_t size = 0;
  std::string modified_at;
};

struct FileMessage {
  std::string type;
  std::string session_id;
  std::uint64_t generation = 0;
  std::string transfer_id;
  std::string name;
  std::int64_t size = 0;
  std::string sha256;
  std::int64_t offset = 0;
  std::int64_t next = 0;
  std::string data;  // standard base64, as on the wire
  bool ok = false;
  std::string error;
  std::string direction;
  std::string destination;
  std::string request_id;
  std::string op;
  std::vector<FsRoot> roots;
  std::string path;
  std::string parent;
  std::vector<FsEntry> entries;
  std::int64_t next_offset = 0;
  std::vector<std::string> skipped;
  std::string destination_dir;
  std::vector<std::string> relative_parts;
  std::int64_t limit = 0;
};

// nullopt for an empty or oversized message, one that does not parse, or
// one whose fields have the wrong types.
std::optional<FileMessage> ParseMessage(std::string_view bytes);
std::string EncodeMessage(const FileMessage& m);
// Appends to `out` the text EncodeMessage writes for `m` with "data" set to
// the base64 of `raw` (m.data itself is not written), base64-encoding `raw`
// straight into the text: a download chunk is built in a reused buffer.
void AppendDataMessage(const FileMessage& m, std::string_view raw, std::string& out);
// One listing entry as it appears inside "entries".
std::string EncodeEntry(const FsEntry& e);

}  // namespace qv::filetransfer
