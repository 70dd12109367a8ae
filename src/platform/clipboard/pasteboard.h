// The system clipboard as the clipboard watcher sees it: the native
// pasteboard contract (change count, types, plain text, clearing, marked
// writes) with the result codes the watcher maps to its errors, and the
// desktop lock source.
//
// On X11 (x11_pasteboard.h) the pasteboard is the CLIPBOARD selection:
// owned by a hidden window of ours while our text is on it, read from other
// owners by conversion (INCR both ways), its change count raised by XFixes
// selection-owner notifications. FakePasteboard (fake_pasteboard.h) is the
// in-memory stand-in for tests. Thread-safe: calls may come from any thread
// and are serialised inside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qv::platform {

// The target names our writes carry next to the text. The transient marker
// goes with every write of ours; the concealed, private and password-manager
// markers with concealed writes, so that clipboard managers skip them and
// our own watcher recognises them.
inline constexpr std::string_view kTransientType = "org.nspasteboard.TransientType";
inline constexpr std::string_view kConcealedType = "org.nspasteboard.ConcealedType";
inline constexpr std::string_view kPrivateType = "QuorvanePrivate";
inline constexpr std::string_view kPasswordManagerHint = "x-kde-passwordManagerHint";

// Result codes of ReadText.
inline constexpr int kReadText = 1;
inline constexpr int kReadNoText = 0;
inline constexpr int kReadFailed = -1;
// Result codes of WriteText, and the negative results of WriteConcealed.
inline constexpr int kWriteOk = 0;
inline constexpr int kWriteNoPasteboard = -1;
inline constexpr int kWriteInvalidUtf8 = -2;
inline constexpr int kWriteRefused = -3;

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;

  // The change count; -1 without a pasteboard. It moves whenever the
  // clipboard's owner or content changes, our own writes included.
  virtual std::int64_t ChangeCount() = 0;
  // 1 after clearing because the change count still equals `expected`; 0
  // otherwise.
  virtual int ClearIfUnchanged(std::int64_t expected) = 0;
  // 1 when the clipboard offers any type at all.
  virtual int HasContent() = 0;
  // 1 when the clipboard carries the private marker.
  virtual int HasPrivate() = 0;
  // 1 when the clipboard offers the type `type`.
  virtual int HasType(std::string_view type) = 0;
  // The plain text, at most `limit` bytes (the cut may split a character;
  // `truncated` tells that more existed): kReadText, kReadNoText or
  // kReadFailed.
  virtual int ReadText(std::string& out, bool& truncated, std::size_t limit) = 0;
  // Writes text marked concealed, transient and private; the change count
  // after the write, or kWriteNoPasteboard, kWriteInvalidUtf8, kWriteRefused.
  virtual std::int64_t WriteConcealed(std::string_view utf8) = 0;
  // Writes text with the transient marker (empty text leaves an empty plain
  // text). `marker_failed` is set when the marker could not be added.
  virtual int WriteText(std::string_view utf8, bool& marker_failed) = 0;
  // `listener` is called (on the pasteboard's own thread, never under its
  // locks) when the change count may have moved because another
  // application changed the clipboard, until removed by the returned id.
  // Optional: the default never calls.
  virtual std::uint64_t AddChangeListener(std::function<void()> listener) {
    (void)listener;
    return 0;
  }
  virtual void RemoveChangeListener(std::uint64_t id) { (void)id; }
};

// The desktop lock state. Thread-safe.
class LockSource {
 public:
  virtual ~LockSource() = default;
  // true: locked; false: unlocked; nullopt: the source did not answer.
  virtual std::optional<bool> Locked() = 0;
};

// Whether `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing
// above U+10FFFF).
bool ValidUtf8(std::string_view bytes);

}  // namespace qv::platform
