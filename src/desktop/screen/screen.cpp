#include "desktop/screen/screen.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "core/json.h"
#include "desktop/screen/blocks.h"
#include "foundation/i18n/i18n.h"
#include "hostui/uistate/view_model.h"

namespace qv::desktop {
namespace {

// Placeholders stand where the page draws the consent or permission card
// from the payload; they stay without elements.
void Append(std::vector<ScreenBlock>& section, ScreenBlock block) {
  if (block.elements.empty() && block.kind != "consent" && block.kind != "permissions") return;
  section.push_back(std::move(block));
}

ScreenElement FooterStatus(std::string text) {
  return {.id = "footer.status",
          .kind = "text",
          .style = "quiet",
          .text = std::move(text),
          .row = "footer"};
}

}  // namespace

std::vector<ScreenElement> Screen::Elements() const {
  std::vector<ScreenElement> out;
  for (const auto* section : {&top, &middle}) {
    for (const ScreenBlock& b : *section)
      out.insert(out.end(), b.elements.begin(), b.elements.end());
  }
  out.insert(out.end(), footer.begin(), footer.end());
  return out;
}

std::string FooterStatusLine(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    if (i == start) break;
    if (!out.empty()) out += ' ';
    out.append(text.substr(start, i - start));
  }
  return out;
}

Screen BuildScreen(const ScreenInput& in) {
  const std::string lang = uistate::NormalizeLanguage(in.lang);
  const uistate::View& v = in.view;
  const uistate::Chrome& c = in.chrome;
  const bool consent_shown = in.caps.consent_in_window && in.consent;
  const bool compact = consent_shown || v.card == uistate::Card::kPending ||
                       v.card == uistate::Card::kActive || v.card == uistate::Card::kRecovery;

  Screen s;
  s.window_title = v.window_title.empty() ? i18n::T(lang, "host.app.title") : v.window_title;
  if (in.keep_running_on_close) s.close = "hide";
  if (compact || c.details_expanded) {
    s.header = "compact";
  } else {
    s.subtitle = i18n::T(lang, "host.window.subtitle");
  }

  if (in.start) {
    // The start question stands alone, whatever else is going on.
    s.header = "full";
    s.subtitle = i18n::T(lang, "host.window.subtitle");
    Append(s.top, blocks::StartBlock(*in.start));
    s.footer.push_back(FooterStatus(i18n::T(lang, "host.version.portable")));
    return s;
  }

  Append(s.top, blocks::UpdateBlock(lang, c));
  Append(s.top, blocks::AdvanceBlock(v));
  if (consent_shown) {
    Append(s.top, ScreenBlock{.id = "consent", .kind = "consent", .elements = {}});
  } else if (v.permissions.show) {
    Append(s.top, ScreenBlock{.id = "permissions", .kind = "permissions", .elements = {}});
  } else {
    Append(s.top, blocks::StateBlock(lang, in));
  }

  const PermanentCard& card = in.access.permanent;
  const bool permanent_shown = card.visible && card.state != "session";
  Append(s.middle, blocks::PermanentBlock(lang, card));
  Append(s.middle, blocks::SessionAccessBlock(card));
  Append(s.middle, blocks::HelperBlock(in.access.helper));
  if (c.show_main_install && !compact) {
    ScreenBlock install{.id = "install", .kind = "install", .elements = {}};
    install.elements.push_back({.id = "install.action",
                                .kind = "button",
                                .text = c.install_label,
                                .action = "install",
                                .emphasis = "filled",
                                .disabled = !c.install_enabled});
    Append(s.middle, std::move(install));
  }
  Append(s.middle, blocks::AccountBlock(lang, compact, permanent_shown, in.account, card));
  Append(s.middle, blocks::NoticesBlock(lang, in));
  if (c.details_expanded) Append(s.middle, blocks::MoreBlock(lang, compact, in));

  s.footer.push_back(FooterStatus(FooterStatusLine(v.status_text)));
  s.footer.push_back({.id = "footer.more",
                      .kind = "link",
                      .text = c.toggle_label,
                      .action = "toggle_details",
                      .row = "footer",
                      .end = true});
  return s;
}

json::Value ElementJson(const ScreenElement& e) {
  json::Value o = json::Value::object();
  o["id"] = e.id;
  o["kind"] = e.kind;
  json::PutIfNotEmpty(o, "style", e.style);
  json::PutIfNotEmpty(o, "text", e.text);
  json::PutIfTrue(o, "dot", e.dot);
  json::PutIfNotEmpty(o, "action", e.action);
  json::PutIfNotEmpty(o, "emphasis", e.emphasis);
  json::PutIfTrue(o, "disabled", e.disabled);
  json::PutIfTrue(o, "checked", e.checked);
  json::PutIfTrue(o, "shield", e.shield);
  json::PutIfNotEmpty(o, "hint", e.hint);
  json::PutIfNotEmpty(o, "row", e.row);
  json::PutIfTrue(o, "end", e.end);
  json::PutIfNotEmpty(o, "box", e.box);
  json::PutIfTrue(o, "edge", e.edge);
  json::PutIfNotEmpty(o, "mark", e.mark);
  json::PutIfTrue(o, "indent", e.indent);
  json::PutListIfNotEmpty(o, "menu", e.menu, [](const ScreenMenuItem& m) {
    json::Value item = json::Value::object();
    item["text"] = m.text;
    item["action"] = m.action;
    return item;
  });
  return o;
}

json::Value ScreenJson(const Screen& s) {
  auto blocks = [](const std::vector<ScreenBlock>& list) {
    json::Value out = json::Value::array();
    for (const ScreenBlock& b : list) {
      json::Value o = json::Value::object();
      o["id"] = b.id;
      o["kind"] = b.kind;
      json::PutListIfNotEmpty(o, "elements", b.elements, ElementJson);
      out.push_back(std::move(o));
    }
    return out;
  };
  json::Value o = json::Value::object();
  o["header"] = s.header;
  json::PutIfNotEmpty(o, "subtitle", s.subtitle);
  o["windowTitle"] = s.window_title;
  o["top"] = blocks(s.top);
  o["middle"] = blocks(s.middle);
  json::Value footer = json::Value::array();
  for (const ScreenElement& e : s.footer) footer.push_back(ElementJson(e));
  o["footer"] = std::move(footer);
  o["close"] = s.close;
  return o;
}

}  // namespace qv::desktop
