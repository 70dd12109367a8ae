// libFuzzer entry point for the readers of handshake messages that run
// before any key exists: the message type, the strict reader of each
// message, the error reader and the byte fields. What the error reader
// returns is empty or one of the nine codes, and reads back from the message
// written for it; a strict read keeps to its members and its type; a byte
// field decodes to exactly its length and its bytes round-trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/codec.h"
#include "identity/pqsession/error_codes_testing.h"
#include "identity/pqsession/errors.h"
#include "identity/pqsession/messages.h"

namespace qv::pqsession::fuzz {

inline void Strict(std::string_view raw, std::string_view type,
                   std::initializer_list<std::string_view> members) {
  auto v = internal::ParseStrict(raw, type, members);
  if (!v) return;
  if (raw.empty() || raw.size() > kMaxMessageBytes || !v->is_object() || !v->contains("type") ||
      !(*v)["type"].is_string() || (*v)["type"].get<std::string>() != type) {
    std::abort();
  }
  for (const auto& [name, value] : v->items()) {
    bool known = false;
    for (std::string_view m : members) known = known || m == name;
    if (!known) std::abort();
  }
  if (MessageType(raw) != type) std::abort();
}

inline int FuzzMessages(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte is the length of a byte field for DecodeField.
  const std::size_t field_bytes = data[0];
  const std::string_view raw(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::string type = MessageType(raw);
  if (!type.empty() && (raw.size() > kMaxMessageBytes)) std::abort();

  const std::string code = ParseError(raw);
  if (!code.empty()) {
    if (!testing::ErrorCodes().contains(code) || type != "pq_error") std::abort();
    if (ParseError(ErrorMessage(code)) != code) std::abort();
  }

  Strict(raw, "pq_init", {"type", "v", "suite", "nonce", "pk"});
  Strict(raw, "pq_fin", {"type", "sig", "mac"});
  Strict(raw, "pq_error", {"type", "code"});

  auto field = internal::DecodeField(raw, field_bytes);
  if (field) {
    // Unused trailing bits are not checked, so only the bytes round-trip.
    const std::string text = Base64UrlEncode(*field);
    auto again = internal::DecodeField(text, field_bytes);
    if (field->size() != field_bytes || raw.size() != internal::EncodedLen(field_bytes) ||
        text.size() != raw.size() || !again || *again != *field) {
      std::abort();
    }
  } else if (!Is(field.error(), ErrMalformed())) {
    std::abort();
  }
  return 0;
}

}  // namespace qv::pqsession::fuzz

#ifndef QV_FUZZ_NO_ENTRY_POINT
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return qv::pqsession::fuzz::FuzzMessages(data, size);
}
#endif
