#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "hostui/hostlabels/hostlabels.h"

namespace qv::hostlabels {
namespace {

constexpr const char* kSessionID = "0f1e2d3c-4b5a-6978-8a9b-ACBDCEDFE0F1";

struct FileTexts {
  std::string en, es, de;
};

void ExpectFileTexts(const FileTexts& want, const FileView& view) {
  EXPECT_EQ(For("en").FileText(view), want.en) << "en";
  EXPECT_EQ(For("es").FileText(view), want.es) << "es";
  EXPECT_EQ(For("de").FileText(view), want.de) << "de";
}

TEST(FileLabelsTest, FileLineShowsErrorProgressOrWhereFilesGo) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const struct {
    const char* name;
    FileView view;
    FileTexts want;
  } kCases[] = {
      {"an error outranks progress",
       {.active = true, .name = "a.txt", .bytes = 1, .total = 2, .error = "disk full"},
       {"File transfer error.", "Error en la transferencia de archivos.",
        "Fehler bei der Dateiübertragung."}},
      {"sending",
       {.active = true, .direction = "download", .name = "a.txt", .bytes = 50, .total = 200},
       {"Sending a.txt (25%)", "Enviando a.txt (25 %)", "Versand: a.txt (25 %)"}},
      {"receiving",
       {.active = true, .direction = "upload", .name = "a.txt", .bytes = 199, .total = 200},
       {"Receiving a.txt (99%)", "Recibiendo a.txt (99 %)", "Empfang: a.txt (99 %)"}},
      {"more bytes than the total",
       {.active = true, .name = "a.txt", .bytes = 150, .total = 100},
       {"Receiving a.txt (100%)", "Recibiendo a.txt (100 %)", "Empfang: a.txt (100 %)"}},
      {"negative bytes",
       {.active = true, .name = "a.txt", .bytes = -5, .total = 100},
       {"Receiving a.txt (0%)", "Recibiendo a.txt (0 %)", "Empfang: a.txt (0 %)"}},
      {"huge sizes do not wrap",
       {.active = true, .name = "a.txt", .bytes = kMax - 1, .total = kMax},
       {"Receiving a.txt (99%)", "Recibiendo a.txt (99 %)", "Empfang: a.txt (99 %)"}},
      {"no total",
       {.active = true, .direction = "download", .name = "a.txt", .bytes = 10, .total = 0},
       {"Sending a.txt", "Enviando a.txt", "Versand: a.txt"}},
      {"no name",
       {.active = true, .bytes = 10, .total = -1},
       {"Receiving file", "Recibiendo archivo", "Empfang: Datei"}},
      {"idle, default folder",
       {.destination = std::string("/home/ann/Downloads/Zelmiranth/") + kSessionID + "/a.txt"},
       {"Received files are saved to “Downloads › Zelmiranth”.",
        "Los archivos recibidos se guardan en «Descargas › Zelmiranth».",
        "Empfangene Dateien werden in „Downloads › Zelmiranth“ gespeichert."}},
      {"idle, chosen folder",
       {.destination = "/home/ann/Documents/Invoices/a.pdf"},
       {"Received files are saved to “Documents › Invoices”.",
        "Los archivos recibidos se guardan en «Documents › Invoices».",
        "Empfangene Dateien werden in „Documents › Invoices“ gespeichert."}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ExpectFileTexts(c.want, c.view);
  }
  EXPECT_EQ(For("de").FileAccessText({.active = true, .name = "a.txt", .bytes = 1, .total = 4}),
            "Dateiübertragung erlaubt. Empfang: a.txt (25 %)");
}

TEST(FileLabelsTest, FolderTextNamesTheLastTwoFoldersOfAChosenPlace) {
  const std::string session = kSessionID;
  const struct {
    std::string destination;
    std::string want;  // in English
  } kCases[] = {
      {"", "Downloads › Zelmiranth"},
      {"reports/a.pdf", "Downloads › Zelmiranth"},  // relative
      {"C:a.pdf", "Downloads › Zelmiranth"},        // drive-relative
      {"/home/ann/Downloads/Zelmiranth/" + session + "/a.txt", "Downloads › Zelmiranth"},
      {"/home/ann/Downloads/zelmiranth/" + session + "/sub/a.txt", "Downloads › Zelmiranth"},
      {"C:\\Users\\ann\\Downloads\\ZELMIRANTH\\" + session + "\\a.txt", "Downloads › Zelmiranth"},
      {"C:\\Users\\ann\\Documents\\Invoices\\a.pdf", "Documents › Invoices"},
      {"C:/Users/ann/Documents/Invoices/a.pdf", "Documents › Invoices"},
      {"/home/ann/Documents/Invoices/a.pdf", "Documents › Invoices"},
      {"/home/ann/./Invoices//a.pdf", "ann › Invoices"},
      {"/home/ann/Zelmiranth/not-a-session/a.txt", "Zelmiranth › not-a-session"},
      {"/tmp/" + session + "/a.txt", "tmp"},
      {"/srv/a.txt/", "srv"},
      {"\\\\server\\share\\a.txt", "server › share"},
      {"//server/share/a.txt", "server › share"},
      {"/a.txt", "Selected folder"},
      {"C:\\a.txt", "Selected folder"},
      {"/" + session + "/a.txt", "Selected folder"},
  };
  const Labels en = For("en");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.destination);
    EXPECT_EQ(en.FileFolderText(c.destination), c.want);
  }
  EXPECT_EQ(For("es").FileFolderText("/a.txt"), "Carpeta seleccionada");
  EXPECT_EQ(For("de").FileFolderText("/a.txt"), "Ausgewählter Ordner");
  EXPECT_EQ(For("es").FileFolderText(""), "Descargas › Zelmiranth");
  // Without a session folder below it, the download folder is a folder like
  // any other and keeps its own name.
  EXPECT_EQ(For("es").FileFolderText("/home/ann/Downloads/Zelmiranth/a.txt"),
            "Downloads › Zelmiranth");
}

}  // namespace
}  // namespace qv::hostlabels
