// The host's upload and download in progress; shared by the files that serve
// them. Guarded by the host's mutex.
#pragma once

#include <unistd.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "services/filetransfer/host.h"

namespace qv::filetransfer {

struct Host::Upload {
  std::string id;
  std::string name;
  std::int64_t size = 0;
  std::string expected_hash;
  std::unique_ptr<DirHandle> root;  // the destination folder, confined
  std::string root_dir;
  bool session_dir = false;  // the destination is the session folder
  std::string temp_rel;
  // The folder the temporary was made in and its name there: removing it
  // through them still finds it after the folder was moved or its path
  // swapped for a link. Empty once the name has gone.
  std::unique_ptr<DirHandle> temp_dir;
  std::string temp_leaf;
  std::string final_rel;
  std::string final_abs;
  std::vector<std::string> parts;
  UniqueFd file;
  std::int64_t written = 0;
  // The content's digest, fed as chunks are written, so that completion
  // need not read the whole file again under the lock.
  Sha256 hash;
  Clock::WallTime last_activity;
  // The chunk being written, its capacity kept from chunk to chunk.
  std::string chunk;

  // Closes the temporary file and removes its name through its folder, as
  // long as that name still names the file written.
  void RemoveTemp() {
    if (temp_dir && !temp_leaf.empty() && file) {
      auto named = temp_dir->Lstat(temp_leaf);
      auto own = StatFd(file.get());
      if (named && own && IdOf(*named) == IdOf(*own)) (void)temp_dir->Unlink(temp_leaf);
    }
    file.reset();
    temp_dir.reset();
    root.reset();
  }
};

struct Host::Download {
  std::string id;
  std::string request_id;
  std::string name;
  std::int64_t size = 0;
  std::string sha256;
  UniqueFd file;
  FileId file_id;
  std::string temp_path;
  std::int64_t acked = 0;
  std::int64_t sent = 0;
  std::deque<std::int64_t> pending_ends;
  Clock::WallTime last_activity;
  // Changes at every accept and rewind, so that the result of a chunk sent
  // before it is not applied to the new window.
  std::uint64_t epoch = 0;
  // The chunk being sent, its capacity kept from chunk to chunk.
  std::string chunk;
  // The digest of the bytes as they stream: of the file from 0 up to
  // `hashed`, as it was read for sending. The source may be rewritten in
  // place after the offer with its size and identity kept; only this tells.
  Sha256 streamed;
  std::int64_t hashed = 0;
  // The digest's state at the start of each chunk sent since the oldest
  // one not acknowledged, so that a chunk sent again is hashed again from
  // its own start without reading the file from 0.
  struct HashMark {
    std::int64_t at = 0;
    Sha256 state;
  };
  std::deque<HashMark> marks;

  // Brings `streamed` to cover the file from 0 up to `start`, reading what
  // it has not seen; "" or the reason the download fails.
  std::string_view HashUpTo(std::int64_t start);

  void CloseSource() {
    file.reset();
    if (!temp_path.empty()) {
      ::unlink(temp_path.c_str());
      temp_path.clear();
    }
  }
};

}  // namespace qv::filetransfer

namespace qv::filetransfer {

inline Event MakeEvent(std::string direction, std::string name, std::string state,
                       std::int64_t bytes = 0, std::int64_t total = 0, std::string destination = "",
                       std::string error = "") {
  Event e;
  e.direction = std::move(direction);
  e.name = std::move(name);
  e.state = std::move(state);
  e.bytes = bytes;
  e.total = total;
  e.destination = std::move(destination);
  e.error = std::move(error);
  return e;
}

}  // namespace qv::filetransfer
