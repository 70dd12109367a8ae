#include "webrtc/stream/diagnostic_ids.h"

#include <gtest/gtest.h>

#include <memory>

namespace qv::webrtc {
namespace {

TEST(TrackDiagnosticIDTest, OneNumberPerLiveObject) {
  EXPECT_EQ(TrackDiagnosticID(nullptr), 0u);
  auto a = std::make_shared<int>(1);
  auto b = std::make_shared<int>(2);
  const std::uint64_t id_a = TrackDiagnosticID(a);
  EXPECT_GT(id_a, 0u);
  EXPECT_EQ(TrackDiagnosticID(a), id_a);
  EXPECT_GT(TrackDiagnosticID(b), id_a);  // numbered in order of first sight

  // A new object at a gone one's address is not taken for it.
  int storage = 0;
  auto first = std::shared_ptr<int>(&storage, [](int*) {});
  const std::uint64_t id_first = TrackDiagnosticID(first);
  first.reset();
  auto second = std::shared_ptr<int>(&storage, [](int*) {});
  EXPECT_NE(TrackDiagnosticID(second), id_first);
  EXPECT_EQ(TrackDiagnosticID(second), TrackDiagnosticID(second));
}

}  // namespace
}  // namespace qv::webrtc
