// qv_view_payloads: prints one JSON object that maps every preview state's
// name to its view payload in each window language:
//   { "<state>": { "en": <payload>, "es": <payload>, "de": <payload> }, ... }
// The page's browser tests render these.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "core/json.h"
#include "desktop/screen/catalogue.h"
#include "desktop/screen/payload.h"

int main() {
  using qv::json::Value;
  Value all = Value::object();
  for (const qv::desktop::ScreenState& state : qv::desktop::PreviewStates()) {
    Value by_lang = Value::object();
    for (const char* lang : {"en", "es", "de"}) {
      by_lang[lang] = qv::desktop::BuildViewPayload(qv::desktop::PreviewPayloadInput(state, lang));
    }
    all[state.name] = std::move(by_lang);
  }
  const std::string text = qv::json::Write(all) + "\n";
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : 1;
}
