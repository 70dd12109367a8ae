#include "core/scoped_temp_dir.h"

#include <stdlib.h>

#include <string>
#include <system_error>

#include "core/files.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

void UnlockTree(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    UnlockTree(it->path());
  }
}

}  // namespace

Result<ScopedTempDir> ScopedTempDir::Create(const fs::path& parent) {
  std::string templ = (parent / "qv-XXXXXX").native();
  if (::mkdtemp(templ.data()) == nullptr) return Fail(FilesError("mkdtemp", templ, errno));
  return ScopedTempDir(fs::path(templ));
}

ScopedTempDir::~ScopedTempDir() {
  if (path_.empty()) return;
  UnlockTree(path_);
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace qv
