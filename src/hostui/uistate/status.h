// The records in which the host controller publishes what it knows about the
// connection and the session (Status), and those in which the view model
// hands the window what it shows (View, PermissionsCard, Chrome,
// SessionCardVisibility). Plain values: copied out of the controller's lock
// and read on any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/filetransfer/controller.h"

namespace qv::uistate {

using Time = std::chrono::system_clock::time_point;

// The card the window shows; the page knows them by CardName.
enum class Card : int {
  kConnecting = 0,
  kCode = 1,
  kPending = 2,
  kActive = 3,
  kRecovery = 4,
  kEnded = 5,
  kError = 6,
};

// "connecting", "code", "pending", "active", "recovery", "ended", "error".
std::string_view CardName(Card card);

// The privacy permissions of this process. Not supported means the gate does
// not apply at all.
struct PermissionState {
  bool supported = false;
  bool screen_recording = false;
  bool accessibility = false;
  // Granted in the system but not yet in effect for this process.
  bool screen_recording_needs_relaunch = false;
  bool screen_recording_relaunch_suggested = false;
  // The application runs from where the grants are not kept.
  bool unstable_location = false;

  bool Granted() const {
    return !supported || (screen_recording && accessibility && !screen_recording_needs_relaunch);
  }
  bool Missing() const { return supported && !Granted(); }
  bool operator==(const PermissionState&) const = default;
};

struct AudioIndicator {
  bool granted = false;
  bool capturing = false;
  bool paused = false;
  bool off = false;
  bool operator==(const AudioIndicator&) const = default;
};

struct FraudReport {
  bool active = false;          // a reportable session is in progress
  std::string recent_operator;  // operator of a reportable ended session
  std::string receipt;          // "sending", "sent", "failed" or empty
  bool operator==(const FraudReport&) const = default;
};

struct ReattachNotice {
  std::string operator_name;
  Time until{};
  bool operator==(const ReattachNotice&) const = default;
};

struct ReturnedNotice {
  std::string operator_name;
  Time at{};
  bool operator==(const ReturnedNotice&) const = default;
};

struct PreApprovalReceipt {
  std::string operator_name;
  std::string started_at;  // RFC 3339
  std::string ended_at;    // RFC 3339
  bool operator==(const PreApprovalReceipt&) const = default;
};

// The controller's published state. Every change goes through the
// controller's updateStatus; readers get copies.
struct Status {
  bool connected = false;  // the current client has reported a session state
  std::string state;       // the last session state, or empty
  std::string session_code;
  std::string session_id;
  bool active = false;  // an approved session runs or is being restored
  std::string active_admin;
  // Bookkeeping of the operator's self-entered name: the session the
  // operator address was recorded for, the name and the address it belongs to.
  std::string admin_session_id;
  std::string active_admin_name;
  std::string admin_name_for;
  bool recovering = false;
  Time recovering_since{};
  bool restarting = false;
  bool pending = false;  // a consent request waits for the user
  bool local_network_blocked = false;
  bool emergency_active = false;
  std::vector<ReattachNotice> reattach_notices;
  std::optional<ReturnedNotice> returned;
  Time diag_uploaded_at{};
  bool pre_approval_armed = false;
  std::string pre_approval_expires_at;
  std::string pre_approval_granted_at;
  bool pre_approval_session_active = false;
  std::string pre_approval_session_operator;
  std::string pre_approval_session_connected_at;
  std::optional<PreApprovalReceipt> pre_approval_receipt;
  std::string resume_deadline;  // RFC 3339
  std::vector<std::string> permissions;
  filetransfer::Status file;
  std::string error;  // the error card's text, in the window language
  PermissionState local_permissions;
  bool permission_pending = false;
  AudioIndicator audio;
  FraudReport fraud_report;

  // The operator's self-entered name, only while it belongs to the operator
  // address now shown.
  std::string ActiveAdminName() const {
    return !active_admin.empty() && active_admin == admin_name_for ? active_admin_name
                                                                   : std::string();
  }
  bool operator==(const Status&) const = default;
};

struct PermissionRow {
  std::string key;  // "accessibility" or "screen"
  std::string label;
  bool granted = false;
  bool show_action = false;
  std::string action_label;
  std::string hint;
  bool operator==(const PermissionRow&) const = default;
};

struct PermissionsCard {
  bool show = false;
  std::string title;
  std::string location_notice;
  std::vector<PermissionRow> rows;
  bool show_relaunch = false;
  std::string relaunch_hint;
  std::string relaunch_label;
  bool pending = false;
  bool operator==(const PermissionsCard&) const = default;
};

// What the window shows for one status, language and moment.
struct View {
  Card card = Card::kConnecting;
  std::string status_text;
  std::string title;
  std::string body;
  std::string hint;
  std::string code;
  std::string operator_line;
  std::string operator_detail;
  std::string allowed;
  std::string countdown;
  std::string file_line;
  std::string code_warning;
  bool show_code = false;
  bool show_copy = false;
  bool show_recovery_note = false;
  bool show_end = false;
  bool show_reconnect = false;
  bool show_send_file = false;
  bool show_file = false;
  bool show_restart = false;
  bool show_reattach = false;
  bool show_returned = false;
  bool show_diag_upload = false;
  bool show_network_hint = false;
  bool show_emergency_notice = false;
  bool show_pre_approval_offer = false;
  std::string pre_approval_offer_label;
  bool show_pre_approval_armed = false;
  std::string pre_approval_armed_title;
  std::string pre_approval_armed_text;
  std::string pre_approval_armed_until;
  bool show_pre_approval_session = false;
  std::string pre_approval_session_title;
  std::string pre_approval_session_text;
  bool show_pre_approval_receipt = false;
  std::string pre_approval_receipt_title;
  std::string pre_approval_receipt_text;
  std::string pre_approval_receipt_action;
  std::string window_title;
  std::string end_label;
  bool show_fraud_report = false;
  std::string fraud_report_label;
  std::string fraud_report_text;
  bool show_fraud_receipt = false;
  std::string fraud_receipt_text;
  std::string fraud_receipt_dismiss;
  std::string audio_text;
  bool show_audio_off = false;
  std::string audio_off_label;
  std::string restart_text;
  std::string reattach_text;
  std::string returned_text;
  std::string diag_upload_text;
  std::string network_hint_text;
  std::string emergency_text;
  PermissionsCard permissions;
  std::vector<std::string> actions;  // in the order the card offers them
  bool operator==(const View&) const = default;
};

// The window's update and version strip.
struct Chrome {
  bool details_expanded = false;
  std::string toggle_label;
  std::string install_label;
  std::string version_line;
  bool show_banner = false;
  std::string banner_text;
  bool can_upgrade = false;
  std::string update_action_label;
  bool banner_busy = false;
  bool upgrade_enabled = false;
  bool install_enabled = false;
  bool dismiss_enabled = false;
  bool show_upgrade_blocked = false;
  std::string upgrade_blocked_text;
  bool show_update_error = false;
  std::string update_error_text;
  bool show_panel_status = false;
  std::string panel_status_text;
  bool show_update_check_line = false;
  std::string update_check_line;
  bool show_install_action = false;
  bool show_main_install = false;
  bool show_managed_by_msi = false;
  std::string managed_by_msi_text;
  bool operator==(const Chrome&) const = default;
};

// Which children of the session card (active or recovery) are visible.
struct SessionCardVisibility {
  bool operator_line = false;
  bool operator_detail = false;
  bool allowed = false;
  bool audio = false;
  bool countdown = false;
  bool file_row = false;
  bool send = false;
  bool hint = false;
  bool end = false;
  bool report = false;
  bool operator==(const SessionCardVisibility&) const = default;
};

}  // namespace qv::uistate
