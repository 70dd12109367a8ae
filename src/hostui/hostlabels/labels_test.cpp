#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "hostui/hostlabels/hostlabels.h"

namespace qv::hostlabels {
namespace {

using Strings = std::vector<std::string>;

// One expected text per window language.
struct InLanguages {
  std::string en, es, de;
};

void ExpectInEachLanguage(const InLanguages& want, auto&& text) {
  EXPECT_EQ(text(For("en")), want.en) << "en";
  EXPECT_EQ(text(For("es")), want.es) << "es";
  EXPECT_EQ(text(For("de")), want.de) << "de";
}

TEST(LabelsTest, ForKeepsCatalogLanguagesAndSendsEveryOtherCodeThroughRu) {
  const struct {
    std::string code;
    std::string lang;
  } kCases[] = {
      {"en", "en"}, {"es", "es"}, {"de", "de"}, {"fr", "ru"},
      {"", "ru"},   {"ru", "ru"}, {"DE", "ru"}, {"es-ES", "ru"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(For(c.code).lang, c.lang);
  }
  EXPECT_EQ(Source().lang, "ru");
  // "ru" holds no texts of its own: its lookups end in English.
  EXPECT_EQ(For("fr").Text("host.status.waiting"), "Waiting for a technician");
  EXPECT_EQ(For("").StatusText({.pending = true}), "Incoming connection request");
}

TEST(LabelsTest, StatusLineFollowsRequestStateConnectionAndError) {
  const struct {
    const char* name;
    StatusView view;
    InLanguages want;
  } kCases[] = {
      {"a request outranks an ended session",
       {.state = "ended", .error = "Lost", .pending = true},
       {"Incoming connection request", "Solicitud de conexión entrante",
        "Eingehende Verbindungsanfrage"}},
      {"ended", {.state = "ended"}, {"Session ended", "Sesión finalizada", "Sitzung beendet"}},
      {"ended with its reason",
       {.state = "ended", .error = "X"},
       {"Session ended. X", "Sesión finalizada. X", "Sitzung beendet. X"}},
      {"active", {.state = "active"}, {"Connected", "Conectado", "Verbunden"}},
      {"approving", {.state = "approving"}, {"Connected", "Conectado", "Verbunden"}},
      {"waiting",
       {.state = "waiting"},
       {"Waiting for a technician", "Esperando a un técnico", "Warten auf einen Techniker"}},
      {"requesting",
       {.state = "requesting"},
       {"Waiting for a technician", "Esperando a un técnico", "Warten auf einen Techniker"}},
      {"waiting with a pre-approval",
       {.state = "waiting", .pre_approval_armed = true},
       {"Waiting for a technician – connection without confirmation is allowed",
        "Esperando a un técnico: se permite la conexión sin confirmación",
        "Warten auf einen Techniker – Verbindung ohne Bestätigung ist erlaubt"}},
      {"restart pending with a pre-approval",
       {.state = "restart_pending", .pre_approval_armed = true},
       {"Waiting for a technician – connection without confirmation is allowed",
        "Esperando a un técnico: se permite la conexión sin confirmación",
        "Warten auf einen Techniker – Verbindung ohne Bestätigung ist erlaubt"}},
      {"suspended",
       {.state = "suspended"},
       {"Restoring the connection…", "Restableciendo la conexión…",
        "Verbindung wird wiederhergestellt…"}},
      {"recovering",
       {.state = "recovering"},
       {"Restoring the connection…", "Restableciendo la conexión…",
        "Verbindung wird wiederhergestellt…"}},
      {"a local state while connected",
       {.connected = true, .state = "reattach_cleared", .error = "X"},
       {"Waiting for a technician", "Esperando a un técnico", "Warten auf einen Techniker"}},
      {"a local state, not connected, with an error",
       {.state = "reattach_cleared", .error = "X"},
       {"No connection to the server", "Sin conexión con el servidor",
        "Keine Verbindung zum Server"}},
      {"nothing yet",
       {},
       {"Connecting to the server…", "Conectando con el servidor…",
        "Verbindung zum Server wird hergestellt…"}},
      {"code and operator change nothing",
       {.state = "active", .session_code = "ABCDEFGH", .active_admin = "a@b.c"},
       {"Connected", "Conectado", "Verbunden"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ExpectInEachLanguage(c.want, [&](const Labels& l) { return l.StatusText(c.view); });
  }
}

TEST(LabelsTest, FormatCodeGroupsLongCodesEvenlyAndLeavesOthersAlone) {
  const struct {
    std::string code;
    std::string want;
  } kCases[] = {
      {"", ""},
      {"ABCDEFG", "ABCDEFG"},  // shorter than 8
      {"ABCDEFGH", "ABCD EFGH"},
      {"ABCDEFGHI", "ABCDE FGHI"},
      {"ABCDEFGHIJ", "ABCDE FGHIJ"},
      {"ABCDEFGHIJK", "ABCD EFGH IJK"},
      {"ABCDEFGHIJKL", "ABCD EFGH IJKL"},
      {"ABCDEFGHIJKLM", "ABCDE FGHI JKLM"},
      {"ABCDEFGHIJKLMNOP", "ABCD EFGH IJKL MNOP"},
      {"ABCDEFGHIJKLMNOPQ", "ABCDE FGHI JKLM NOPQ"},
      {"ABCD EFG", "ABCD EFG"},  // already spaced
      {"ABCD\tEFGH", "ABCD\tEFGH"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(FormatCode(c.code), c.want);
  }
  EXPECT_EQ(For("de").CodeText(""), "…");
  EXPECT_EQ(For("de").CodeText("ABCDEFGHIJK"), "ABCD EFGH IJK");
}

TEST(LabelsTest, PermissionTextsNameEachPermissionAndDefaultToViewAndControl) {
  const struct {
    const char* name;
    std::function<std::string(const Labels&)> text;
    InLanguages want;
  } kCases[] = {
      {"empty list",
       [](const Labels& l) { return l.DescribePermissions({}); },
       {"screen view, mouse and keyboard control",
        "visualización de la pantalla, control del ratón y el teclado",
        "Bildschirmansicht, Steuerung von Maus und Tastatur"}},
      {"every row and an unknown name",
       [](const Labels& l) {
         return l.DescribePermissions({"file_transfer", "run_commands", "teleport"});
       },
       {"file transfer, running commands, teleport",
        "transferencia de archivos, ejecución de comandos, teleport",
        "Dateiübertragung, Ausführen von Befehlen, teleport"}},
      {"Terminal only on darwin",
       [](const Labels& l) {
         return l.DescribePermissionsForPlatform("darwin", {"run_commands"}) + "|" +
                l.DescribePermissionsForPlatform("linux", {"run_commands"}) + "|" +
                l.PermissionLabelForPlatform("windows", "run_commands");
       },
       {"Terminal commands|running commands|running commands",
        "comandos en Terminal|ejecución de comandos|ejecución de comandos",
        "Befehle im Terminal|Ausführen von Befehlen|Ausführen von Befehlen"}},
      {"allowed leaves audio out",
       [](const Labels& l) {
         return l.AllowedText({"audio", "view"});
       },
       {"Allowed: screen view.", "Permitido: visualización de la pantalla.",
        "Erlaubt: Bildschirmansicht."}},
      {"allowed of audio alone keeps its name",
       [](const Labels& l) { return l.AllowedText({"audio"}); },
       {"Allowed: audio.", "Permitido: audio.", "Erlaubt: audio."}},
      {"allowed of nothing", [](const Labels& l) { return l.AllowedText({}); }, {"", "", ""}},
      {"consent access on this platform",
       [](const Labels& l) {
         return l.ConsentAccessText("linux", {"view", "run_commands", "audio"});
       },
       {"Requested access: screen view, running commands",
        "Acceso solicitado: visualización de la pantalla, ejecución de comandos",
        "Angeforderter Zugriff: Bildschirmansicht, Ausführen von Befehlen"}},
      {"consent access of an empty request",
       [](const Labels& l) { return l.ConsentAccessText("linux", {}); },
       {"Requested access: screen view, mouse and keyboard control",
        "Acceso solicitado: visualización de la pantalla, control del ratón y el teclado",
        "Angeforderter Zugriff: Bildschirmansicht, Steuerung von Maus und Tastatur"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ExpectInEachLanguage(c.want, c.text);
  }
  EXPECT_EQ(For("en").PermissionLines({}),
            (Strings{"• screen view", "• mouse and keyboard control"}));
  EXPECT_EQ(For("es").PermissionLines({"file_transfer", "audio"}),
            (Strings{"• transferencia de archivos", "• audio"}));
}

TEST(LabelsTest, AudioIsDroppedFromApprovalsUnlessAllowedAndFromTextsUnlessAlone) {
  const struct {
    Strings in;
    bool allow_audio;
    Strings approved;
    Strings described;
  } kCases[] = {
      {{"view", "audio", "control"}, false, {"view", "control"}, {"view", "control"}},
      {{"view", "audio", "control"}, true, {"view", "audio", "control"}, {"view", "control"}},
      {{"audio"}, false, {}, {"audio"}},
      {{"audio", "audio"}, true, {"audio", "audio"}, {"audio", "audio"}},
      {{}, false, {}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(ApprovePermissionsAudio(c.in, c.allow_audio), c.approved);
    EXPECT_EQ(WithoutAudio(c.in), c.described);
  }
}

TEST(LabelsTest, DisclosureNamesTheHostsPlatform) {
  const struct {
    std::string platform;
    std::string fragment;
  } kCases[] = {
      {"darwin", "in Terminal under your macOS account"},
      {"windows", "PowerShell commands under your Windows account"},
      {"", "PowerShell commands under your Windows account"},
      {"linux", "under your user account on this computer"},
  };
  const Labels en = For("en");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.platform);
    const std::string text = en.ConsentDisclosureText(c.platform);
    EXPECT_NE(text.find(c.fragment), std::string::npos) << text;
    // The nested button name is resolved in the text's own language.
    EXPECT_TRUE(text.ends_with("“Decline” declines the whole connection.")) << text;
  }
  EXPECT_TRUE(For("de").ConsentDisclosureText("linux").ends_with(
      "„Ablehnen“ lehnt die gesamte Verbindung ab."));
  EXPECT_TRUE(
      For("es").ConsentDisclosureText("linux").ends_with("«Rechazar» rechaza toda la conexión."));
}

TEST(LabelsTest, AudioIndicatorPrefersOffThenCapturingThenPaused) {
  const struct {
    bool capturing, paused, off;
    InLanguages want;
  } kCases[] = {
      {true, true, true, {"Sound is off", "Sonido desactivado", "Ton ist aus"}},
      {true,
       true,
       false,
       {"Computer sound is being shared", "Se está compartiendo el sonido del equipo",
        "Der Computerton wird übertragen"}},
      {false, true, false, {"Sound is paused", "Sonido en pausa", "Ton ist pausiert"}},
      {false, false, false, {"", "", ""}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.capturing << c.paused << c.off);
    ExpectInEachLanguage(c.want, [&](const Labels& l) {
      return l.AudioIndicatorText(c.capturing, c.paused, c.off);
    });
  }
}

TEST(LabelsTest, FirmTitleQuotesTheTrimmedLabelOrMarksItUnverified) {
  const struct {
    std::string label;
    InLanguages want;
  } kCases[] = {
      {"  Acme Ltd\t", {"Company “Acme Ltd”", "Empresa «Acme Ltd»", "Firma „Acme Ltd“"}},
      {"", {"Company (not verified)", "Empresa (sin verificar)", "Firma (nicht verifiziert)"}},
      {" ", {"Company (not verified)", "Empresa (sin verificar)", "Firma (nicht verifiziert)"}},
      {" Компания (не проверена) ",
       {"Company (not verified)", "Empresa (sin verificar)", "Firma (nicht verifiziert)"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    ExpectInEachLanguage(c.want, [&](const Labels& l) { return l.FirmTitle(c.label); });
  }
}

TEST(LabelsTest, OperatorLinesAndButtonLabels) {
  const struct {
    const char* name;
    std::function<std::string(const Labels&)> text;
    InLanguages want;
  } kCases[] = {
      {"named operator",
       [](const Labels& l) { return l.OperatorLine("Ann"); },
       {"Technician: Ann", "Técnico: Ann", "Techniker: Ann"}},
      {"operator without a name",
       [](const Labels& l) { return l.OperatorLine(""); },
       {"A technician is connected", "Hay un técnico conectado", "Ein Techniker ist verbunden"}},
      {"operator e-mail",
       [](const Labels& l) { return l.OperatorName("ann@example.com"); },
       {"ann@example.com", "ann@example.com", "ann@example.com"}},
      {"operator without e-mail",
       [](const Labels& l) { return l.OperatorName(""); },
       {"Unknown technician", "Técnico desconocido", "Unbekannter Techniker"}},
      {"details",
       [](const Labels& l) {
         return l.DetailsToggleLabel(false) + "|" + l.DetailsToggleLabel(true);
       },
       {"Show details|Hide details", "Mostrar detalles|Ocultar detalles",
        "Details anzeigen|Details ausblenden"}},
      {"install action",
       [](const Labels& l) {
         return l.InstallActionLabel(true, true) + "|" + l.InstallActionLabel(false, true) + "|" +
                l.InstallActionLabel(false, false);
       },
       {"Uninstall…|Repair the installation|Install",
        "Desinstalar…|Reparar la instalación|Instalar",
        "Deinstallieren…|Installation reparieren|Installieren"}},
      {"specialist and audio button",
       [](const Labels& l) { return l.SpecialistLabel() + "|" + l.AudioOffLabel(); },
       {"The technician|Turn off sound", "El técnico|Desactivar el sonido",
        "Der Techniker|Ton ausschalten"}},
      {"plural count",
       [](const Labels& l) {
         return l.Count("host.preApproval.durationHours", 1) + "|" +
                l.Count("host.preApproval.durationHours", 4);
       },
       {"1 hour|4 hours", "1 hora|4 horas", "1 Stunde|4 Stunden"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ExpectInEachLanguage(c.want, c.text);
  }
  EXPECT_EQ(For("en").Text("host.no.such.key"), "host.no.such.key");
}

TEST(LabelsTest, DefaultTextsAreTheFallbackTextsOfKnownKeys) {
  const auto& texts = DefaultTexts();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front().first, "host.operator.unknown");
  EXPECT_EQ(texts.front().second, "Unknown technician");
  EXPECT_EQ(texts.back().first, "host.update.newerBuild");
  for (const auto& [key, text] : texts) {
    SCOPED_TRACE(key);
    // A key missing from the catalog would come back as itself.
    EXPECT_NE(text, key);
    EXPECT_EQ(text, For("en").Text(key));
  }
}

}  // namespace
}  // namespace qv::hostlabels
