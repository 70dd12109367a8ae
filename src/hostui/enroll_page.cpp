#include "hostui/enroll_page.h"

#include <cstdlib>
#include <sstream>
#include <vector>

#include "foundation/i18n/i18n.h"

namespace qv::hostui {
namespace {

constexpr std::string_view kAccent = "#FF8A00";
constexpr std::string_view kOnAccent = "#0B0B0C";
constexpr std::string_view kPageProductName = "Zelmiranth";
constexpr std::string_view kLogoViewBox = "0 0 254.153 50.5";

std::string Escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string PageLanguage(const std::string& code) {
  for (const auto& lang : i18n::Languages()) {
    if (lang.code == code) return code;
  }
  return "ru";
}

// Width of the logo at a height of 30 from its view box; 150 when the view
// box does not give a usable aspect.
int LogoWidth(std::string_view view_box) {
  std::istringstream in{std::string(view_box)};
  std::vector<std::string> parts;
  for (std::string p; in >> p;) parts.push_back(p);
  if (parts.size() != 4) return 150;
  char* end = nullptr;
  const double w = std::strtod(parts[2].c_str(), &end);
  if (end == parts[2].c_str() || *end != '\0') return 150;
  const double h = std::strtod(parts[3].c_str(), &end);
  if (end == parts[3].c_str() || *end != '\0') return 150;
  if (!(w > 0) || !(h > 0)) return 150;
  return static_cast<int>(30 * w / h + 0.5);
}

std::string LogoArt(bool dark) {
  const std::string_view ink = dark ? "#FFFFFF" : "#0E1116";
  const std::string_view edge = dark ? "#0E1116" : "#FFFFFF";
  std::string art;
  art += "<g transform=\"skewX(-12)\">";
  art += "<rect x=\"12\" y=\"6\" width=\"34\" height=\"25\" rx=\"6\" fill=\"none\" stroke=\"";
  art += ink;
  art += "\" stroke-width=\"5\"/>";
  art += "<rect x=\"22\" y=\"18\" width=\"34\" height=\"25\" rx=\"6\" fill=\"#FF8A00\" stroke=\"";
  art += edge;
  art += "\" stroke-width=\"4\"/></g>";
  // The product name in outlined strokes of a simple sans letterform.
  art +=
      "<text x=\"72\" y=\"36\" font-family=\"-apple-system,Segoe UI,Roboto,Arial,sans-serif\" "
      "font-size=\"30\" font-weight=\"800\" fill=\"";
  art += ink;
  art += "\">";
  art += kPageProductName;
  art += "</text>";
  return art;
}

std::string EnrollPageLogo(std::string_view cls, const std::string& art, std::string_view label) {
  std::string out = "<svg class=\"" + Escape(cls) + "\" role=\"img\" aria-label=\"" +
                    Escape(label) + "\" width=\"" + std::to_string(LogoWidth(kLogoViewBox)) +
                    "\" height=\"30\" viewBox=\"" + Escape(kLogoViewBox) + "\">";
  out += art;
  out += "</svg>";
  return out;
}

std::string StyleSheet() {
  const std::string accent = EnrollPageColor(kAccent, "#0B0B0C");
  const std::string on_accent = EnrollPageColor(kOnAccent, "#FFFFFF");
  return ":root{color-scheme:light dark;--bg:#FFFFFF;--card:#FFFFFF;--line:#E2E2DE;"
         "--ink:#0B0B0C;--muted:#5E5E5E;--accent:" +
         accent + ";--on-accent:" + on_accent +
         ";--soft:#F3F3F1}"
         "@media (prefers-color-scheme:dark){:root{--bg:#0B0B0C;--card:#17171A;--line:#2E2E32;"
         "--ink:#F3F3F1;--muted:#A8A8A3;--soft:#26262A}}"
         "*,*::before,*::after{box-sizing:border-box}"
         "html,body{margin:0;height:100%}"
         "body{min-height:100vh;display:flex;align-items:center;justify-content:center;"
         "padding:24px 16px;background:var(--bg);color:var(--ink);font:16px/1.5 -apple-system,"
         "BlinkMacSystemFont,\"Segoe UI\",Roboto,\"Helvetica Neue\",Arial,sans-serif;"
         "-webkit-font-smoothing:antialiased}"
         "main{width:100%;max-width:520px;display:flex;flex-direction:column;align-items:center;"
         "gap:24px}"
         ".logo{display:block;max-width:100%;height:auto}.logo-dark{display:none}"
         "@media (prefers-color-scheme:dark){.logo-light{display:none}.logo-dark{display:block}}"
         ".card{width:100%;background:var(--card);border:1px solid var(--line);border-radius:4px;"
         "padding:40px 32px;text-align:center;display:flex;flex-direction:column;"
         "align-items:center;gap:14px}"
         ".icon{width:64px;height:64px;border-radius:50%;display:flex;align-items:center;"
         "justify-content:center;margin-bottom:4px}.icon svg{width:48px;height:48px}"
         ".done .icon{background:var(--accent);color:var(--on-accent)}"
         ".cancelled .icon{background:var(--soft);color:var(--muted)}"
         ".refused .icon{background:var(--soft);color:var(--accent)}"
         "h1{margin:0;font-size:26px;line-height:1.25;font-weight:800;letter-spacing:-0.01em}"
         "p{margin:0;max-width:30em}.sub{color:var(--muted);font-size:14px}"
         "@media (max-width:480px){.card{padding:32px 20px}h1{font-size:22px}}";
}

}  // namespace

std::string EnrollPageColor(std::string_view color, std::string_view fallback) {
  bool ok = color.size() == 7 && color[0] == '#';
  for (std::size_t i = 1; ok && i < color.size(); ++i) {
    const char c = color[i];
    ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
  return std::string(ok ? color : fallback);
}

std::string EnrollPageHTML(std::string_view language,
                           const std::function<std::string(std::string_view key)>& text,
                           enroll::PageResult result) {
  std::string cls = "done", title_key = "host.account.pageDoneTitle",
              text_key = "host.account.pageDone";
  std::string icon =
      "<path d=\"M14 25.5l7 7 13-15\" fill=\"none\" stroke=\"currentColor\" stroke-width=\"4\" "
      "stroke-linecap=\"round\" stroke-linejoin=\"round\"/>";
  bool close_line = true;
  if (result == enroll::PageResult::kCancelled) {
    cls = "cancelled";
    title_key = "host.account.pageCancelledTitle";
    text_key = "host.account.pageCancelled";
    icon =
        "<path d=\"M17 17l14 14M31 17L17 31\" fill=\"none\" stroke=\"currentColor\" "
        "stroke-width=\"4\" stroke-linecap=\"round\"/>";
    close_line = false;
  } else if (result == enroll::PageResult::kRefused) {
    cls = "refused";
    title_key = "host.account.pageRefusedTitle";
    text_key = "host.account.pageRefused";
    icon =
        "<path d=\"M33 18.5A11 11 0 1 0 35 26\" fill=\"none\" stroke=\"currentColor\" "
        "stroke-width=\"4\" stroke-linecap=\"round\" stroke-linejoin=\"round\"/>"
        "<path d=\"M35 11v8h-8\" fill=\"none\" stroke=\"currentColor\" stroke-width=\"4\" "
        "stroke-linecap=\"round\" stroke-linejoin=\"round\"/>";
  }
  std::string out = "<!doctype html><html lang=\"" + Escape(language) + "\"><head>";
  out += "<meta charset=\"utf-8\">";
  out += "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">";
  out += "<meta name=\"referrer\" content=\"no-referrer\">";
  out += "<meta http-equiv=\"Content-Security-Policy\" content=\"" + Escape(kEnrollPageCSP) + "\">";
  out += "<title>" + Escape(text("host.app.title")) + "</title>";
  out += "<style>" + StyleSheet() + "</style></head><body><main>";
  out += EnrollPageLogo("logo logo-light", LogoArt(false), kPageProductName);
  out += EnrollPageLogo("logo logo-dark", LogoArt(true), kPageProductName);
  out += "<section class=\"card " + cls + "\" role=\"status\">";
  out += "<div class=\"icon\" aria-hidden=\"true\"><svg viewBox=\"0 0 48 48\">" + icon +
         "</svg></div>";
  out += "<h1>" + Escape(text(title_key)) + "</h1><p>" + Escape(text(text_key)) + "</p>";
  if (close_line) out += "<p class=\"sub\">" + Escape(text("host.account.pageClose")) + "</p>";
  out += "</section></main></body></html>";
  return out;
}

std::string RenderEnrollPage(const std::string& language, enroll::PageResult result) {
  const std::string lang = PageLanguage(language);
  return EnrollPageHTML(
      lang, [&](std::string_view key) { return i18n::T(lang, key); }, result);
}

}  // namespace qv::hostui
