// The texts of the host's window: status line, session code, permissions,
// consent lines, operator lines, audio indicator, company title, button
// labels, and the texts that carry times, countdowns and file transfers.
//
//   hostlabels::Labels l = hostlabels::For(lang);
//   l.StatusText({.connected = true, .state = "active"});   // "Connected"
//   l.ConsentRemainingText(expiry, now);                    // "12 s left"
//
// Every text comes from the window-text catalog (i18n::T and i18n::TN) under
// a "host." key; this package chooses the key, fills the parameters and joins
// the pieces. Nothing here holds state or fails: a key the catalog lacks
// shows as the key, a malformed time gives an empty text. Instants and zones
// are arguments, so every method is a pure function that any thread may call.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/i18n/catalog.h"
#include "hostui/hostlabels/zone.h"

namespace qv::hostlabels {

using Instant = std::chrono::system_clock::time_point;

// The instant that stands for "no value" in every instant argument.
inline constexpr Instant kNoInstant{};

// Joiners of composite texts.
inline constexpr std::string_view kPartJoiner = " · ";    // pieces of one line
inline constexpr std::string_view kListJoiner = ", ";     // permission labels
inline constexpr std::string_view kFolderJoiner = " › ";  // folder names
inline constexpr std::string_view kLineBullet = "• ";     // before a permission line

// What the status line is made from.
struct StatusView {
  bool connected = false;
  std::string state = {};         // a session state, or empty
  std::string session_code = {};  // does not change the line
  std::string active_admin = {};  // does not change the line
  std::string error = {};         // already translated
  bool pending = false;           // a consent request waits
  bool pre_approval_armed = false;
};

// One operator who may return without asking, and until when.
struct ReattachNotice {
  std::string operator_name = {};
  std::string until = {};  // RFC 3339
};

// The file-transfer state the file lines show.
struct FileView {
  bool active = false;         // a transfer runs, or its error is to be shown
  std::string direction = {};  // "download": the host sends to the operator
  std::string name = {};
  std::int64_t bytes = 0;
  std::int64_t total = 0;  // 0 or less: the size was not reported
  std::string destination = {};
  std::string error = {};  // not empty: the transfer failed
};

// The recovery line, and whether its deadline was readable.
struct RecoveryText {
  std::string text = {};
  bool known = false;
};

// The texts of one window language. Build it with For, never from a raw
// code: For maps every code outside the catalog to "ru", whose lookups end
// in English.
struct Labels {
  std::string lang;

  // Catalog lookups in lang.
  std::string Text(std::string_view key) const;
  std::string Format(std::string_view key, const i18n::Params& params) const;
  std::string Count(std::string_view key, std::int64_t count) const;

  // Permissions. An empty list stands for "view" and "control" wherever a
  // list is described.
  std::string PermissionLabel(std::string_view permission) const;
  std::string PermissionLabelForPlatform(std::string_view platform,
                                         std::string_view permission) const;
  std::vector<std::string> PermissionLines(const std::vector<std::string>& permissions) const;
  std::string DescribePermissions(const std::vector<std::string>& permissions) const;
  std::string DescribePermissionsForPlatform(std::string_view platform,
                                             const std::vector<std::string>& permissions) const;
  std::string AllowedText(const std::vector<std::string>& permissions) const;

  // The consent dialog.
  std::string ConsentAccessText(std::string_view platform,
                                const std::vector<std::string>& permissions) const;
  std::string ConsentAudioText() const;
  std::string ConsentDisclosureText(std::string_view platform) const;

  // Audio.
  std::string AudioIndicatorText(bool capturing, bool paused, bool off) const;
  std::string AudioOffLabel() const;

  // Operators.
  std::string OperatorName(std::string_view email) const;
  std::string OperatorConnectedText() const;
  std::string OperatorLine(std::string_view name) const;
  std::string SpecialistLabel() const;

  // Status line, session code, company title and buttons.
  std::string StatusText(const StatusView& view) const;
  std::string CodeText(std::string_view code) const;
  std::string FirmTitle(std::string_view label) const;
  std::string DetailsToggleLabel(bool expanded) const;
  std::string InstallActionLabel(bool installed, bool recovery_pending) const;

  // Dates and versions. A build stamp is "20060102T150405Z" in UTC; a
  // missing zone is the local zone, except for FormatBuildDate (UTC).
  std::string FormatBuildDate(std::string_view stamp, std::optional<Zone> zone = {}) const;
  std::string FormatDayTime(Instant t, std::optional<Zone> zone = {}) const;
  std::string UpdateBannerText(std::string_view stamp) const;
  std::string VersionLine(std::string_view version, std::string_view build, bool installed,
                          bool service) const;

  // Notices with a clock, and a day when the instant is not today in zone.
  std::string ReturnedText(std::string_view name, Instant at, Instant now,
                           std::optional<Zone> zone = {}) const;
  std::string DiagUploadText(Instant at, Instant now, std::optional<Zone> zone = {}) const;

  // Reattach approvals. Timestamps are RFC 3339; a zero now is the system's
  // current instant.
  std::string FormatReattachTime(std::string_view until, Instant now,
                                 std::optional<Zone> zone = {}) const;
  std::string ReattachText(const std::vector<std::string>& names, std::string_view until,
                           Instant now, std::optional<Zone> zone = {}) const;
  std::string ReattachNoticesText(const std::vector<ReattachNotice>& notices, Instant now,
                                  std::optional<Zone> zone = {}) const;

  // Countdowns count started seconds: 0.1 s left reads as 1 s.
  std::string FormatRemaining(Instant deadline, Instant now) const;
  std::string ConsentRemainingText(Instant expiry, Instant now) const;
  RecoveryText RecoveryLine(std::string_view deadline, Instant now) const;

  // Pre-approval (it cannot be armed in this build; the texts exist all the
  // same so that the window and the catalog stay whole).
  std::string PreApprovalDurationLabel(std::chrono::nanoseconds duration) const;
  std::string FormatPreApprovalClock(std::string_view timestamp,
                                     std::optional<Zone> zone = {}) const;
  std::string PreApprovalRemainingText(std::string_view expiry, Instant now) const;
  std::string PreApprovalArmedUntilText(std::string_view expiry, Instant now) const;
  std::string PreApprovalSessionText(std::string_view connected, std::string_view granted,
                                     std::optional<Zone> zone = {}) const;
  std::string PreApprovalReceiptText(std::string_view operator_name, std::string_view start,
                                     std::string_view end, std::optional<Zone> zone = {}) const;

  // File transfer.
  std::string FileText(const FileView& view) const;
  std::string FileAccessText(const FileView& view) const;
  std::string FileFolderText(std::string_view destination) const;
};

// The labels of a window language: lang itself when the catalog offers it
// ("en", "es", "de"), otherwise "ru".
Labels For(std::string_view lang);
// The labels of "ru": the fallback texts, English in this build.
Labels Source();

// The permissions an approval grants: without "audio" unless the user
// allowed it (possibly leaving nothing).
std::vector<std::string> ApprovePermissionsAudio(std::vector<std::string> permissions,
                                                 bool allow_audio);
// The permissions a text lists: without "audio", unless that leaves nothing.
std::vector<std::string> WithoutAudio(const std::vector<std::string>& permissions);

// A session code as the window shows it: groups of four or five characters
// separated by single spaces (11 characters read "ABCD EFGH IJK"). Codes
// shorter than 8 bytes, or holding a space or tab, are shown as received.
std::string FormatCode(std::string_view code);

// The fixed texts the package computes in the fallback language at start,
// in key order of computation. Nothing in the window reads them; they are
// the reference texts of the keys the window uses most.
const std::vector<std::pair<std::string_view, std::string>>& DefaultTexts();

}  // namespace qv::hostlabels
