#include "foundation/i18n/text_util.h"

namespace qv::i18n {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string ReferenceKey(std::string_view from_key, std::string_view reference) {
  if (const std::size_t colon = reference.find(':'); colon != std::string_view::npos) {
    std::string key(reference);
    key[colon] = '.';
    return key;
  }
  if (const std::size_t dot = from_key.find('.'); dot != std::string_view::npos) {
    std::string key(from_key.substr(0, dot));
    key += '.';
    key += reference;
    return key;
  }
  return std::string(reference);
}

}  // namespace qv::i18n
