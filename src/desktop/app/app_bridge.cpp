// The page's calls by name: each bound method with its arguments read
// strictly from the JSON list the page sent.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/format.h"
#include "desktop/app/app.h"

namespace qv::desktop {
namespace {

const Error& ErrBadArguments() {
  static const Error err = Error::New("bridge: arguments do not fit the method");
  return err;
}

// The arguments of one call; any misfit is remembered and refuses the call
// before the method runs.
class Args {
 public:
  explicit Args(const json::Value& list) : list_(list) {
    ok_ = list_.is_array() || list_.is_null();
  }

  std::string Text(std::size_t i) {
    const json::Value* v = At(i);
    if (v == nullptr || !v->is_string()) return Bad<std::string>();
    return v->get<std::string>();
  }
  bool Bool(std::size_t i) {
    const json::Value* v = At(i);
    if (v == nullptr || !v->is_boolean()) return Bad<bool>();
    return v->get<bool>();
  }
  std::int64_t Int(std::size_t i) {
    const json::Value* v = At(i);
    if (v == nullptr || !(v->is_number_integer() || (v->is_number_float() && IsWhole(*v)))) {
      return Bad<std::int64_t>();
    }
    return v->is_number_float() ? static_cast<std::int64_t>(v->get<double>())
                                : v->get<std::int64_t>();
  }
  std::vector<std::string> Texts(std::size_t i) {
    const json::Value* v = At(i);
    std::vector<std::string> out;
    if (v == nullptr || !v->is_array()) return Bad<std::vector<std::string>>();
    for (const auto& e : *v) {
      if (!e.is_string()) return Bad<std::vector<std::string>>();
      out.push_back(e.get<std::string>());
    }
    return out;
  }
  // True when every argument read fitted and none is left over.
  bool Fits(std::size_t count) const {
    return ok_ && (list_.is_null() ? count == 0 : list_.size() == count);
  }

 private:
  static bool IsWhole(const json::Value& v) {
    const double d = v.get<double>();
    return d >= -9.0e15 && d <= 9.0e15 && static_cast<double>(static_cast<std::int64_t>(d)) == d;
  }
  const json::Value* At(std::size_t i) {
    if (!list_.is_array() || i >= list_.size()) {
      ok_ = false;
      return nullptr;
    }
    return &list_[i];
  }
  template <typename T>
  T Bad() {
    ok_ = false;
    return T{};
  }

  const json::Value& list_;
  bool ok_ = true;
};

Result<std::string> Answer(const Result<void>& r) {
  if (!r) return Fail(r.error());
  return std::string("null");
}
Result<std::string> Nothing() { return std::string("null"); }

}  // namespace

const std::vector<std::string_view>& App::MethodNames() {
  static const std::vector<std::string_view> names = {
      "AccessAction",
      "AccountAction",
      "AnswerAccountConfirm",
      "AnswerStartQuestion",
      "Approve",
      "ArmPreApproval",
      "AudioOff",
      "CancelEnroll",
      "CancelPreApproval",
      "CancelRestart",
      "CheckPermissionsNow",
      "ClearReattach",
      "CopyCode",
      "CopyEnrollLink",
      "Deny",
      "DismissFraudReceipt",
      "DismissOwnerChange",
      "DismissPreApprovalReceipt",
      "DismissUpdate",
      "End",
      "EnrollOpenBrowser",
      "FitWindowHeight",
      "GetDiagnostics",
      "GetView",
      "InstallOrUninstall",
      "OpenFolderAction",
      "OpenPermissionSettings",
      "Reconnect",
      "Relaunch",
      "ReportFraud",
      "ReportFraudConsent",
      "SendFile",
      "SetAutostart",
      "SetLanguage",
      "ToggleDetails",
      "Upgrade",
  };
  return names;
}

Result<std::string> App::Call(std::string_view method, const json::Value& list) {
  Args a(list);
  // Reads the arguments, checks that they fit, and only then runs `run`.
  const auto call = [&](std::size_t count, auto run) -> Result<std::string> {
    if (!a.Fits(count)) {
      return Fail(Error::Wrap(Sprintf("bridge: %s: %s", method, ErrBadArguments().Text()),
                              {ErrBadArguments()}));
    }
    return run();
  };
  const auto plain = [&](void (App::*fn)()) {
    return call(0, [&] {
      (this->*fn)();
      return Nothing();
    });
  };
  const auto fallible = [&](Result<void> (App::*fn)()) {
    return call(0, [&] { return Answer((this->*fn)()); });
  };

  if (method == "AccessAction") {
    auto name = a.Text(0);
    return call(1, [&] { return Answer(AccessAction(name)); });
  }
  if (method == "AccountAction") return fallible(&App::AccountAction);
  if (method == "AnswerAccountConfirm") {
    const bool yes = a.Bool(0);
    return call(1, [&] { return Answer(AnswerAccountConfirm(yes)); });
  }
  if (method == "AnswerStartQuestion") {
    const bool yes = a.Bool(0);
    return call(1, [&] {
      AnswerStartQuestion(yes);
      return Nothing();
    });
  }
  if (method == "Approve") {
    auto id = a.Text(0);
    auto perms = a.Texts(1);
    return call(2, [&] { return Answer(Approve(id, perms)); });
  }
  if (method == "ArmPreApproval") {
    const auto hours = a.Int(0);
    return call(1, [&] { return Answer(ArmPreApproval(hours)); });
  }
  if (method == "AudioOff") return plain(&App::AudioOff);
  if (method == "CancelEnroll") return fallible(&App::CancelEnroll);
  if (method == "CancelPreApproval") return plain(&App::CancelPreApproval);
  if (method == "CancelRestart") return plain(&App::CancelRestart);
  if (method == "CheckPermissionsNow") return plain(&App::CheckPermissionsNow);
  if (method == "ClearReattach") return plain(&App::ClearReattach);
  if (method == "CopyCode") return plain(&App::CopyCode);
  if (method == "CopyEnrollLink") return fallible(&App::CopyEnrollLink);
  if (method == "Deny") {
    auto id = a.Text(0);
    return call(1, [&] { return Answer(Deny(id)); });
  }
  if (method == "DismissFraudReceipt") return plain(&App::DismissFraudReceipt);
  if (method == "DismissOwnerChange") return plain(&App::DismissOwnerChange);
  if (method == "DismissPreApprovalReceipt") return plain(&App::DismissPreApprovalReceipt);
  if (method == "DismissUpdate") return plain(&App::DismissUpdate);
  if (method == "End") return plain(&App::End);
  if (method == "EnrollOpenBrowser") return fallible(&App::EnrollOpenBrowser);
  if (method == "FitWindowHeight") {
    const auto height = a.Int(0);
    return call(1, [&] {
      FitWindowHeight(height);
      return Nothing();
    });
  }
  if (method == "GetDiagnostics")
    return call(0, [&] { return Result<std::string>(GetDiagnostics()); });
  if (method == "GetView") return call(0, [&] { return Result<std::string>(GetView()); });
  if (method == "InstallOrUninstall") return plain(&App::InstallOrUninstall);
  if (method == "OpenFolderAction") return plain(&App::OpenFolderAction);
  if (method == "OpenPermissionSettings") {
    auto kind = a.Text(0);
    return call(1, [&] { return Answer(OpenPermissionSettings(kind)); });
  }
  if (method == "Reconnect") return plain(&App::Reconnect);
  if (method == "Relaunch") return fallible(&App::Relaunch);
  if (method == "ReportFraud") return fallible(&App::ReportFraud);
  if (method == "ReportFraudConsent") {
    auto id = a.Text(0);
    return call(1, [&] { return Answer(ReportFraudConsent(id)); });
  }
  if (method == "SendFile") return fallible(&App::SendFile);
  if (method == "SetAutostart") {
    const bool on = a.Bool(0);
    return call(1, [&] { return Answer(SetAutostart(on)); });
  }
  if (method == "SetLanguage") {
    auto code = a.Text(0);
    return call(1, [&] {
      SetLanguage(code);
      return Nothing();
    });
  }
  if (method == "ToggleDetails") return plain(&App::ToggleDetails);
  if (method == "Upgrade") return plain(&App::Upgrade);
  return Fail(Error::New(Sprintf("bridge: no method %q", method)));
}

}  // namespace qv::desktop
