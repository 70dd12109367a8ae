#include "identity/pqsession/transcript.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <charconv>

#include "identity/pqsession/errors.h"
#include "identity/pqsession/messages.h"

namespace qv::pqsession {
namespace {

constexpr std::string_view kTranscriptHeader = "quorvane-pq-session-v1\n";
constexpr std::string_view kHostKeyAlg = "Ed25519";

void AppendLP(std::string& out, std::string_view item) {
  const auto n = static_cast<std::uint32_t>(item.size());
  const char len[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)};
  out.append(len, 4);
  out.append(item);
}

}  // namespace

Result<void> TranscriptInput::Validate() const {
  const bool fps_ok = (mode == kModeWebRTC && fp_browser.size() == 32 && fp_host.size() == 32) ||
                      (mode == kModeRelay && fp_browser.empty() && fp_host.empty());
  if (!fps_ok || session_id.empty() || operator_spki.empty() || host_key.size() != 32 ||
      channels.empty() || browser_nonce.size() != 32 || pk.size() != 1216 ||
      host_nonce.size() != 32 || ct.size() != 1120) {
    return Fail(ErrInvalidTranscript());
  }
  return {};
}

std::string ChannelsField(std::vector<std::string> channels) {
  std::sort(channels.begin(), channels.end());  // std::string orders by unsigned bytes
  std::string out;
  for (std::size_t i = 0; i < channels.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += channels[i];
  }
  return out;
}

Result<std::string> Transcript(const TranscriptInput& in) {
  if (auto ok = in.Validate(); !ok) return Fail(ok.error());
  char gen[24];
  auto [end, ec] = std::to_chars(gen, gen + sizeof gen, in.generation);
  (void)ec;
  std::string out;
  out.reserve(kTranscriptHeader.size() + 14 * 4 + in.operator_spki.size() + 2600 +
              in.session_id.size());
  out += kTranscriptHeader;
  AppendLP(out, kSuite);
  AppendLP(out, in.mode);
  AppendLP(out, in.session_id);
  AppendLP(out, std::string_view(gen, end));
  AppendLP(out, in.operator_spki);
  AppendLP(out, kHostKeyAlg);
  AppendLP(out, in.host_key);
  AppendLP(out, in.fp_browser);
  AppendLP(out, in.fp_host);
  AppendLP(out, ChannelsField(in.channels));
  AppendLP(out, in.browser_nonce);
  AppendLP(out, in.pk);
  AppendLP(out, in.host_nonce);
  AppendLP(out, in.ct);
  return out;
}

Result<Hash32> TranscriptHash(const TranscriptInput& in) {
  auto t = Transcript(in);
  if (!t) return Fail(t.error());
  Hash32 h{};
  unsigned int len = 0;
  if (EVP_Digest(t->data(), t->size(), h.data(), &len, EVP_sha256(), nullptr) != 1 || len != 32) {
    return Fail(Error::New("pqsession: SHA-256 failed"));
  }
  return h;
}

}  // namespace qv::pqsession
