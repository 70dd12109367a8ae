// A fresh private folder that is removed with everything in it when the owner
// lets go. Tests use one per case; code that stages files can too.
#pragma once

#include <filesystem>
#include <utility>

#include "core/error.h"

namespace qv {

class ScopedTempDir {
 public:
  // Makes a new folder (mode 0700, by mkdtemp) inside `parent`.
  static Result<ScopedTempDir> Create(const std::filesystem::path& parent);

  ScopedTempDir(ScopedTempDir&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
  }
  ScopedTempDir& operator=(ScopedTempDir&&) = delete;
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  // Removes the tree, first giving the owner back write access to every
  // folder in it (tests make folders read-only), never following symlinks.
  ~ScopedTempDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit ScopedTempDir(std::filesystem::path path) : path_(std::move(path)) {}

  std::filesystem::path path_;
};

}  // namespace qv
