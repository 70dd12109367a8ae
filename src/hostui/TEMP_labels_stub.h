// TEMP(issue 46): a stand-in for the window labels package (hostlabels),
// written in parallel. It declares only the label functions the cards call,
// with the names and arguments that package gives them, and answers with
// plain catalogue texts. Delete this file and TEMP_labels_stub.cpp when the
// labels package is merged, and include its header instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::hostlabels {

using Time = std::chrono::system_clock::time_point;

struct StatusView {
  bool connected = false;
  std::string state;
  std::string session_code;
  std::string active_admin;
  std::string error;
  bool pending = false;
  bool pre_approval_armed = false;
};

struct ReattachNotice {
  std::string operator_name;
  std::string until;  // RFC 3339
};

struct FileView {
  bool active = false;
  std::string direction;
  std::string name;
  std::int64_t bytes = 0;
  std::int64_t total = 0;
  std::string destination;
  std::string error;
};

struct Labels {
  std::string lang;

  std::string Text(std::string_view key) const;
  std::string StatusText(const StatusView& v) const;
  std::string CodeText(const std::string& code) const;
  std::string OperatorLine(const std::string& name) const;
  std::string AllowedText(const std::vector<std::string>& permissions) const;
  std::string AudioIndicatorText(bool capturing, bool paused, bool off) const;
  std::string FileAccessText(const FileView& v) const;
  std::pair<std::string, bool> RecoveryLine(const std::string& deadline, Time now) const;
  std::string ReattachNoticesText(const std::vector<ReattachNotice>& notices, Time now) const;
  std::string ReturnedText(const std::string& name, Time at, Time now) const;
  std::string DiagUploadText(Time at, Time now) const;
  std::string PreApprovalArmedUntilText(const std::string& expiry, Time now) const;
  std::string PreApprovalSessionText(const std::string& connected,
                                     const std::string& granted) const;
  std::string PreApprovalReceiptText(const std::string& name, const std::string& start,
                                     const std::string& end) const;
  std::string DetailsToggleLabel(bool expanded) const;
  std::string InstallActionLabel(bool installed, bool recovery_pending) const;
  std::string UpdateBannerText(const std::string& stamp) const;
  std::string VersionLine(const std::string& version, const std::string& build, bool installed,
                          bool service) const;
};

// Labels of `code` when the catalogue has it, else of "ru" (English texts).
Labels For(std::string_view code);

}  // namespace qv::hostlabels
