// SHA-256 fed piece by piece, for file contents and archives.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

namespace qv::filetransfer {

// One running SHA-256. Not thread-safe; copyable so an upload's state can be
// kept while its channel is replaced.
class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256& other);
  Sha256& operator=(const Sha256& other);
  Sha256(Sha256&&) noexcept = default;
  Sha256& operator=(Sha256&&) noexcept = default;

  void Update(std::string_view bytes);
  // 64 lowercase hex digits of everything fed so far; the state is kept.
  std::string HexDigest() const;

 private:
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

}  // namespace qv::filetransfer
