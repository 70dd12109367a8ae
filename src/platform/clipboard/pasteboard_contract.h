// The pasteboard contract every implementation keeps, run by the tests
// against the fake and against X11 under Xvfb. For tests only.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/clipboard/pasteboard.h"

namespace qv::platform {

inline void ExpectPasteboardContract(Pasteboard& board) {
  // A write raises the count, is read back whole and carries the transient
  // marker but not the private one.
  const std::int64_t before = board.ChangeCount();
  ASSERT_GE(before, 0);
  bool marker_failed = true;
  const std::string text = "contract \xE2\x9C\x93 text";
  ASSERT_EQ(board.WriteText(text, marker_failed), kWriteOk);
  EXPECT_FALSE(marker_failed);
  const std::int64_t written = board.ChangeCount();
  EXPECT_GT(written, before);
  std::string got;
  bool truncated = true;
  EXPECT_EQ(board.ReadText(got, truncated, 1000), kReadText);
  EXPECT_EQ(got, text);
  EXPECT_FALSE(truncated);
  EXPECT_EQ(board.ReadText(got, truncated, 4), kReadText);
  EXPECT_EQ(got, "cont");
  EXPECT_TRUE(truncated);
  EXPECT_EQ(board.HasContent(), 1);
  EXPECT_EQ(board.HasType(kTransientType), 1);
  EXPECT_EQ(board.HasPrivate(), 0);
  EXPECT_EQ(board.ChangeCount(), written);  // reading changes nothing

  // Empty text still leaves an empty plain text.
  ASSERT_EQ(board.WriteText("", marker_failed), kWriteOk);
  EXPECT_EQ(board.ReadText(got, truncated, 10), kReadText);
  EXPECT_EQ(got, "");

  // Invalid UTF-8 is refused and changes nothing.
  const std::int64_t valid = board.ChangeCount();
  EXPECT_EQ(board.WriteText("\xED\xA0\x80", marker_failed), kWriteInvalidUtf8);
  EXPECT_EQ(board.WriteConcealed("\xFF"), kWriteInvalidUtf8);
  EXPECT_EQ(board.ChangeCount(), valid);

  // Concealed text carries the private marker; it is cleared only while
  // unchanged.
  const std::int64_t concealed = board.WriteConcealed("secret link");
  ASSERT_GT(concealed, valid);
  EXPECT_EQ(board.ChangeCount(), concealed);
  EXPECT_EQ(board.HasPrivate(), 1);
  EXPECT_EQ(board.HasType(kConcealedType), 1);
  EXPECT_EQ(board.HasType(kPasswordManagerHint), 1);
  EXPECT_EQ(board.ClearIfUnchanged(concealed - 1), 0);
  EXPECT_EQ(board.HasPrivate(), 1);
  EXPECT_EQ(board.ClearIfUnchanged(concealed), 1);
  EXPECT_EQ(board.HasContent(), 0);
  EXPECT_EQ(board.ReadText(got, truncated, 10), kReadNoText);
  EXPECT_GT(board.ChangeCount(), concealed);
}

}  // namespace qv::platform
