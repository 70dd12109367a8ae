// The autostart entry: its Exec line read back by GLib as the desktop reads
// it, and the login start's round trip through the file.
#include "platform/loginitem/xdg_login_item.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/scoped_temp_dir.h"
#include "testing/log_capture.h"
#include "testing/text_files.h"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

LoginStatus MakeStatus(bool on, std::string other = "", bool user_disabled = false) {
  LoginStatus status;
  status.on = on;
  status.other = std::move(other);
  status.user_disabled = user_disabled;
  return status;
}

// The argument vector the desktop would run for `entry`'s Exec key: GLib's
// key-file parser undoes the value's escaping, "%%" is the literal '%' of
// the field codes, and GLib's shell parser splits the quoted arguments.
std::vector<std::string> DesktopArgv(const std::string& entry) {
  GKeyFile* file = g_key_file_new();
  GError* error = nullptr;
  std::vector<std::string> out;
  if (g_key_file_load_from_data(file, entry.data(), entry.size(), G_KEY_FILE_NONE, &error)) {
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", &error);
    if (exec != nullptr) {
      std::string line = exec;
      g_free(exec);
      for (std::size_t at = 0; (at = line.find("%%", at)) != std::string::npos; ++at) {
        line.erase(at, 1);
      }
      gchar** argv = nullptr;
      if (g_shell_parse_argv(line.c_str(), nullptr, &argv, &error)) {
        for (gchar** a = argv; *a != nullptr; ++a) out.emplace_back(*a);
        g_strfreev(argv);
      }
    }
  }
  if (error != nullptr) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  }
  g_key_file_free(file);
  return out;
}

TEST(AutostartEntryTest, ExecLineStartsTheBinaryWithAutostart) {
  const struct {
    std::string executable;
    std::string want_exec;  // the line as stored; empty: not checked
  } kCases[] = {
      {"/usr/bin/zelmiranth", "Exec=/usr/bin/zelmiranth --autostart"},
      {"/opt/My App/bin/z", "Exec=\"/opt/My App/bin/z\" --autostart"},
      {"/opt/a$b\"c`d\\e/z", R"(Exec="/opt/a\\$b\\"c\\`d\\\\e/z" --autostart)"},
      {"/opt/100%/z", "Exec=/opt/100%%/z --autostart"},
      {"/x/it's (1)/z;~|&*?#<>", ""},
      {"/x/tab\there", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.executable);
    const std::string entry = AutostartEntry(c.executable);
    if (!c.want_exec.empty()) {
      EXPECT_NE(entry.find("\n" + c.want_exec + "\n"), std::string::npos) << entry;
    }
    EXPECT_EQ(DesktopArgv(entry), (std::vector<std::string>{c.executable, "--autostart"}));
    const std::size_t at = entry.find("\nExec=") + 6;
    EXPECT_EQ(ExecProgram(entry.substr(at, entry.find('\n', at) - at)), c.executable);
  }
  EXPECT_EQ(AutostartFileName(), "com.quorvane.Zelmiranth.desktop");
}

TEST(AutostartEntryTest, MalformedExecNamesNoProgram) {
  for (const char* value :
       {"", "\"/unterminated --autostart", "/x/%f --autostart", "/x/\\q", "\"/x/trailing\\"}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(ExecProgram(value), std::nullopt);
  }
  EXPECT_EQ(ExecProgram("/usr/bin/z"), "/usr/bin/z");
}

class XdgLoginItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = ScopedTempDir::Create(fs::temp_directory_path());
    ASSERT_TRUE(dir) << dir.error().Text();
    dir_.emplace(std::move(*dir));
    autostart_ = dir_->path() / "config" / "autostart";
  }
  fs::path Entry() const { return autostart_ / AutostartFileName(); }

  std::optional<ScopedTempDir> dir_;
  fs::path autostart_;
};

TEST_F(XdgLoginItemTest, EnableWritesTheEntryAndDisableRemovesIt) {
  test::LogCapture logs;
  auto item = NewXdgLoginItem(autostart_, "/opt/Zel miranth/host");
  auto off = item->Status();
  ASSERT_TRUE(off) << off.error().Text();
  EXPECT_EQ(*off, LoginStatus{});
  ASSERT_TRUE(item->Disable());  // nothing registered: no error

  ASSERT_TRUE(item->Enable());
  EXPECT_TRUE(logs.Has("[AUTOSTART] login start registered (agent=false)"));
  EXPECT_EQ(test::ReadText(Entry()), AutostartEntry("/opt/Zel miranth/host"));
  struct stat st {};
  ASSERT_EQ(stat(Entry().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(autostart_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(*item->Status(), MakeStatus(true));

  // Another copy of the program sees this copy's start as the other one.
  auto other = NewXdgLoginItem(autostart_, "/usr/bin/zelmiranth");
  EXPECT_EQ(*other->Status(), MakeStatus(false, "/opt/Zel miranth/host"));

  ASSERT_TRUE(item->Disable());
  EXPECT_FALSE(fs::exists(Entry()));
  EXPECT_EQ(*item->Status(), LoginStatus{});
}

TEST_F(XdgLoginItemTest, EntriesSwitchedOffInTheDesktopListAreUserDisabled) {
  auto item = NewXdgLoginItem(autostart_, "/usr/bin/zelmiranth");
  ASSERT_TRUE(item->Enable());
  const std::string entry = AutostartEntry("/usr/bin/zelmiranth");
  for (const std::string& edit :
       {entry + "Hidden=true\n",
        std::string(entry).replace(entry.find("enabled=true"), 12, "enabled=false")}) {
    std::ofstream(Entry(), std::ios::trunc) << edit;
    EXPECT_EQ(*item->Status(), MakeStatus(false, "", true));
  }
  // A key of another group is not the entry's.
  std::ofstream(Entry(), std::ios::trunc) << entry << "[Desktop Action x]\nHidden=true\n";
  EXPECT_EQ(*item->Status(), MakeStatus(true));
}

TEST_F(XdgLoginItemTest, EnableFailureCarriesTheChangeError) {
  fs::create_directories(autostart_.parent_path());
  std::ofstream(autostart_) << "not a folder";
  auto item = NewXdgLoginItem(autostart_, "/usr/bin/zelmiranth");
  auto on = item->Enable();
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().Text(), "autostart: SMAppService change failed (1)");
}

TEST(LoginItemTest, RemoveOwnTurnsOnlyAnOnStartOff) {
  InMemoryLoginItem item;
  item.FailWith(Error::New("unreadable"));
  auto unreadable = item.RemoveOwn();
  EXPECT_FALSE(unreadable.removed);
  ASSERT_TRUE(unreadable.error);
  EXPECT_EQ(unreadable.error->Text(), "unreadable");
  EXPECT_EQ(item.changes(), 0);

  item.FailWith(std::nullopt);
  item.Set(MakeStatus(false, "/elsewhere/z"));
  auto off = item.RemoveOwn();
  EXPECT_FALSE(off.removed);
  EXPECT_FALSE(off.error);
  EXPECT_EQ(item.changes(), 0);

  item.Set(MakeStatus(true));
  auto on = item.RemoveOwn();
  EXPECT_TRUE(on.removed);
  EXPECT_FALSE(on.error);
  EXPECT_EQ(item.changes(), 1);
  EXPECT_FALSE(item.Status()->on);
}

}  // namespace
}  // namespace qv::platform
