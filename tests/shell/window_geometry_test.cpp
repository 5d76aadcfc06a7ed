#include "shell/window_geometry.h"

#include <gtest/gtest.h>

namespace korvane::shell {
namespace {

TEST(ResizeEdge, BandAlongTheEdgesWithWideCorners) {
  constexpr int kWidth = 1240;
  constexpr int kHeight = 820;
  struct Case {
    double x;
    double y;
    std::optional<GdkWindowEdge> edge;
  };
  const Case cases[] = {
      {600, 400, std::nullopt},
      {5, 400, std::nullopt},  // just inside the band
      {0, 400, GDK_WINDOW_EDGE_WEST},
      {4.9, 400, GDK_WINDOW_EDGE_WEST},
      {kWidth - 1, 400, GDK_WINDOW_EDGE_EAST},
      {kWidth - 5, 400, GDK_WINDOW_EDGE_EAST},
      {kWidth - 6, 400, std::nullopt},
      {600, 0, GDK_WINDOW_EDGE_NORTH},
      {600, kHeight - 1, GDK_WINDOW_EDGE_SOUTH},
      {0, 0, GDK_WINDOW_EDGE_NORTH_WEST},
      {13, 2, GDK_WINDOW_EDGE_NORTH_WEST},  // on the top edge, near the corner
      {2, 13, GDK_WINDOW_EDGE_NORTH_WEST},  // on the left edge, near the corner
      {14, 2, GDK_WINDOW_EDGE_NORTH},
      {kWidth - 3, 10, GDK_WINDOW_EDGE_NORTH_EAST},
      {3, kHeight - 10, GDK_WINDOW_EDGE_SOUTH_WEST},
      {kWidth - 1, kHeight - 1, GDK_WINDOW_EDGE_SOUTH_EAST},
      {10, 10, std::nullopt},  // near the corner but off both edges
      {-1, 400, std::nullopt},
      {kWidth, 400, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    EXPECT_EQ(resize_edge_at(c.x, c.y, kWidth, kHeight), c.edge);
  }
}

}  // namespace
}  // namespace korvane::shell
