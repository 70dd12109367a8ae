#include "testing/log_capture.h"

#include <utility>

namespace qv::test {

LogCapture::LogCapture() {
  previous_ = log::SetOutput([this](std::string_view line) {
    {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    }
    cv_.notify_all();
  });
}

LogCapture::~LogCapture() { log::SetOutput(std::move(previous_)); }

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string LogCapture::Text() const {
  std::lock_guard lock(mu_);
  std::string text;
  for (const auto& line : lines_) text += line;
  return text;
}

int LogCapture::CountLocked(std::string_view text) const {
  int n = 0;
  for (const auto& line : lines_) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

int LogCapture::Count(std::string_view text) const {
  std::lock_guard lock(mu_);
  return CountLocked(text);
}

bool LogCapture::Await(std::string_view text, int n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, bound, [&] { return CountLocked(text) >= n; });
}

}  // namespace qv::test
