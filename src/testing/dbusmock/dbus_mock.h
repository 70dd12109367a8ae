// The mocked D-Bus services a test runs against: scripts/with-dbusmock starts
// python-dbusmock's logind and notification daemon on a private bus that is
// both the session and the system bus. This reads what they were asked
// (their call logs) and steers them (added methods, sessions).
//
// Tests call DBUS_MOCK_OR_SKIP() first: it skips only when the script said
// dbusmock is missing, and fails when the program was started some other way.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace qv::test {

// Empty when the mocked services run; otherwise why not, and whether that is
// a reason to skip (dbusmock is not installed) rather than to fail.
struct DbusMockStatus {
  std::string missing;
  bool skip = false;
};
DbusMockStatus DbusMockAvailable();

#define DBUS_MOCK_OR_SKIP()                                                    \
  do {                                                                         \
    const auto dbus_mock_status = ::qv::test::DbusMockAvailable();             \
    if (dbus_mock_status.skip) GTEST_SKIP() << dbus_mock_status.missing;       \
    ASSERT_TRUE(dbus_mock_status.missing.empty()) << dbus_mock_status.missing; \
  } while (false)

// One logged call: the method and each argument rendered as text (strings
// as they are at the top level; containers as "[a, b]" and "{k: v}", nested
// strings quoted).
struct MockCall {
  std::string method;
  std::vector<std::string> args;
};

// One mocked object on the bus.
class MockObject {
 public:
  MockObject(std::string service, std::string path)
      : service_(std::move(service)), path_(std::move(path)) {}

  Result<std::vector<MockCall>> Calls() const;
  Result<void> ClearCalls() const;
  // Replaces (or adds) `method` of `interface`; `code` is the mock's Python.
  Result<void> AddMethod(const std::string& interface, const std::string& method,
                         const std::string& in_sig, const std::string& out_sig,
                         const std::string& code) const;
  // Emits a signal with one boolean argument from this object.
  Result<void> EmitBoolSignal(const std::string& interface, const std::string& name,
                              bool value) const;
  // Changes one boolean property and emits PropertiesChanged for it.
  Result<void> UpdateBoolProperty(const std::string& interface, const std::string& name,
                                  bool value) const;
  // Calls a method of the mock that takes and answers only strings, booleans
  // and unsigned integers as a string of sd-bus types: "ssusb" and so on.
  // Answers the first string result, if any.
  Result<std::string> CallStrings(const std::string& interface, const std::string& method,
                                  const std::vector<std::string>& args,
                                  const std::string& signature) const;

 private:
  std::string service_;
  std::string path_;
};

MockObject LogindManager();
MockObject Notifications();

// Removes the mocked logind session at `path` when it goes.
class ScopedMockSession {
 public:
  explicit ScopedMockSession(std::string path) : path_(std::move(path)) {}
  ~ScopedMockSession();
  ScopedMockSession(const ScopedMockSession&) = delete;
  ScopedMockSession& operator=(const ScopedMockSession&) = delete;

 private:
  std::string path_;
};

// The inhibitors logind holds now, as "what who why mode".
Result<std::vector<std::string>> LogindInhibitors();

}  // namespace qv::test
