// Where a press on the undecorated window resizes it instead of reaching the
// page: a thin band along the edges, wider at the corners.
#pragma once

#include <gdk/gdk.h>

#include <optional>

namespace korvane::shell {

struct Point {
  double x = 0;
  double y = 0;
};

// Logical pixels of the band along each edge.
inline constexpr int kResizeBorder = 5;
// Logical pixels along each side of a corner that still grab the corner.
inline constexpr int kResizeCorner = 14;

// The edge or corner under (x, y) in a window of `width` x `height` logical
// pixels, or none inside the band or outside the window.
std::optional<GdkWindowEdge> resize_edge_at(double x, double y, int width, int height);

// The cursor name (CSS names, as GDK takes them) shown over an edge.
const char* resize_cursor_name(GdkWindowEdge edge);

}  // namespace korvane::shell
