// The viewer's input messages, decoded. Numbers are read as integers by
// truncation toward zero (clamped to 64 bits); a field of another type
// counts as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace qv::input {

// "control_fast": {"t": "mm" | "ms", ...}.
struct FastMessage {
  std::string t;
  std::optional<std::int64_t> x, y;    // "x", "y"
  std::optional<std::int64_t> dx, dy;  // "dx", "dy" (scroll)
  std::optional<std::int64_t> m;       // monitor id
  std::optional<std::string> f;        // binding token
  std::optional<std::int64_t> s;       // move sequence (SequenceField)
  std::optional<std::string> desktop_incarnation;
};

// A "control_reliable" input message ("key_down", "key_up",
// "mouse_down", "mouse_up", "mouse_move_relative", "text_input", ...).
struct ReliableMessage {
  std::string type;
  std::string key, code;  // absent: empty
  std::int64_t modifiers = 0;
  std::int64_t button = 0;
  std::optional<std::int64_t> x, y;
  std::optional<std::int64_t> monitor_id;
  std::optional<std::int64_t> s;
  std::optional<std::string> focus_request_id;
  std::optional<std::string> desktop_incarnation;
  // "text_input" and "text_input_cancel".
  std::optional<std::string> job_id;
  std::string text, rate;  // not text: empty
  // "mouse_move_relative": "dx" and "dy" as relative deltas (see
  // RelativeDelta).
  int rel_dx = 0, rel_dy = 0;
};

// A relative move delta: a non-finite number gives 0, others are rounded
// half away from zero and clamped to -8192..8192; other types give 0.
int RelativeDelta(const json::Value& obj, std::string_view key);

// nullopt: not a JSON object, or "t" is not text (dropped silently).
std::optional<FastMessage> ParseFastMessage(std::string_view payload);
// nullopt: not a JSON object, or "type" is not text.
std::optional<ReliableMessage> ParseReliableMessage(std::string_view payload);
// The same from an object already decoded (the session's dispatch decodes
// each message once).
std::optional<ReliableMessage> DecodeReliableMessage(const json::Value& obj);

// A number field as an integer (truncated, clamped); nullopt otherwise.
std::optional<std::int64_t> IntegerField(const json::Value& obj, std::string_view key);
std::optional<std::string> TextField(const json::Value& obj, std::string_view key);
// A move sequence: a whole JSON number from 0 to 4294967295 (1.5 and -1
// are none).
std::optional<std::int64_t> SequenceField(const json::Value& obj, std::string_view key);

// Clamps an integer field to int for the controller.
int ToInt(std::int64_t v);

}  // namespace qv::input
