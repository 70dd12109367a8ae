#include "foundation/deviceid/deviceid.h"

#include <fcntl.h>
#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <span>
#include <utility>

#include "core/codec.h"
#include "core/files.h"

namespace qv::deviceid {
namespace {

constexpr std::string_view kLabel = "quorvane-device-id-v1";
constexpr std::size_t kIdHexChars = 32;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

Error Malformed(const std::filesystem::path& path) {
  return Error::Wrap("deviceid: " + path.string() + ": not a machine id", {ErrNotMachineId()});
}

}  // namespace

const Error& ErrNotMachineId() {
  static const Error err = Error::New("deviceid: not a machine id");
  return err;
}

std::string Derive(std::string_view platform_id) {
  std::string_view s = TrimSpace(platform_id);
  std::string norm(s);
  for (char& c : norm) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (norm.starts_with('{')) norm.erase(0, 1);
  if (norm.ends_with('}')) norm.pop_back();
  norm = std::string(TrimSpace(norm));
  if (norm.empty()) return "";

  std::string input(kLabel);
  input.push_back('\0');
  input += norm;
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int md_len = 0;
  if (EVP_Digest(input.data(), input.size(), md.data(), &md_len, EVP_sha256(), nullptr) != 1 ||
      md_len * 2 < kIdHexChars) {
    return "";
  }
  return HexEncode(std::span<const std::uint8_t>(md.data(), kIdHexChars / 2));
}

std::string Get() { return Get(MachineIdReader()); }

std::string Get(const PlatformReader& read) {
  if (!read) return "";
  Result<std::string> id = read();
  if (!id) return "";
  return Derive(*id);
}

Result<std::string> ReadMachineId(const std::filesystem::path& path) {
  // /etc/machine-id may legitimately be a symlink (to /run/machine-id on
  // read-only roots), so it is followed; the content is validated instead.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(ErrnoError("deviceid: open " + path.string(), errno));
  Result<std::string> text = ReadAll(fd.get(), kMaxMachineIdBytes);
  if (!text) return Fail(text.error());

  std::string_view id = TrimSpace(*text);
  if (id.size() != kIdHexChars) return Fail(Malformed(path));
  bool all_zero = true;
  for (char c : id) {
    if (!IsHex(c)) return Fail(Malformed(path));
    all_zero = all_zero && c == '0';
  }
  if (all_zero) return Fail(Malformed(path));
  return std::string(id);
}

PlatformReader MachineIdReader(std::filesystem::path path) {
  return [path = std::move(path)] { return ReadMachineId(path); };
}

}  // namespace qv::deviceid
