/*
 * Checks that bytes counted on a connection reach both its own counters and the tracker's totals,
 * even from several threads at once, and that closing by id or all together runs the callback set
 * on each connection.
 */
#include "engine/tracker.h"

#include <gtest/gtest.h>

#include <thread>

namespace corvex {
namespace {

TEST(Tracker, CountsBytesPerConnectionAndInTotal) {
  Tracker t;
  Metadata m;
  m.inbound = "mixed-in";
  auto a = t.Add(m, {"direct"}, "final", "");
  auto b = t.Add(m, {"wg-ep"}, "process_name", "game.exe");
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i)
    workers.emplace_back([&] {
      for (int j = 0; j < 1000; ++j) {
        a->AddUpload(1);
        b->AddDownload(2);
      }
    });
  // Joining first makes the sums exact: 4 * 1000 * 1 up and 4 * 1000 * 2 down.
  for (auto& w : workers) w.join();
  EXPECT_EQ(a->upload(), 4000u);
  EXPECT_EQ(b->download(), 8000u);
  EXPECT_EQ(t.UploadTotal(), 4000u);
  EXPECT_EQ(t.DownloadTotal(), 8000u);
  ASSERT_EQ(t.Snapshot().size(), 2u);
  EXPECT_EQ(t.Snapshot()[0]->id(), a->id());
  EXPECT_EQ(a->id().size(), 36u);
  EXPECT_NE(a->id(), b->id());
  t.Remove(a->id());
  EXPECT_EQ(t.Count(), 1u);
  EXPECT_EQ(t.UploadTotal(), 4000u);  // totals outlive their connections
}

TEST(Tracker, CloseByIdAndCloseAllReachTheSessions) {
  Tracker t;
  int closed_a = 0, closed_b = 0;
  auto a = t.Add({}, {"direct"}, "final", "");
  auto b = t.Add({}, {"direct"}, "final", "");
  a->SetCloser([&] { ++closed_a; });
  b->SetCloser([&] { ++closed_b; });
  EXPECT_TRUE(t.Close(a->id()));
  EXPECT_FALSE(t.Close("no-such-id"));
  EXPECT_EQ(closed_a, 1);
  t.CloseAll();
  // Close runs the callback but leaves the entry registered, so CloseAll reaches the first session
  // a second time.
  EXPECT_EQ(closed_a, 2);
  EXPECT_EQ(closed_b, 1);
}

}  // namespace
}  // namespace corvex
