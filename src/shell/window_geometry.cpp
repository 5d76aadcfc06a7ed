/*
 * Turns a pointer position into the window edge or corner a resize would grab, and that edge into
 * a cursor name, keeping no state.
 */
#include "shell/window_geometry.h"

namespace korvane::shell {

std::optional<GdkWindowEdge> resize_edge_at(double x, double y, int width, int height) {
  // The far sides are exclusive: at width 800, x = 799 is inside and x = 800 outside.
  if (x < 0 || y < 0 || x >= width || y >= height) return std::nullopt;
  const bool left = x < kResizeBorder;
  const bool right = x >= width - kResizeBorder;
  const bool top = y < kResizeBorder;
  const bool bottom = y >= height - kResizeBorder;
  // A corner still needs the thin band: (10, 10) is near two sides but in neither band, so it
  // gives none.
  if (!left && !right && !top && !bottom) return std::nullopt;
  // Near a corner on either edge, the corner wins: a band of five pixels
  // alone would make corners nearly impossible to hit.
  const bool near_left = x < kResizeCorner;
  const bool near_right = x >= width - kResizeCorner;
  const bool near_top = y < kResizeCorner;
  const bool near_bottom = y >= height - kResizeCorner;
  // At 800 x 600, (10, 2) gives north-west and (20, 2) north. In windows under 28 pixels the
  // corner zones overlap and the earlier test wins.
  if ((top && near_left) || (left && near_top)) return GDK_WINDOW_EDGE_NORTH_WEST;
  if ((top && near_right) || (right && near_top)) return GDK_WINDOW_EDGE_NORTH_EAST;
  if ((bottom && near_left) || (left && near_bottom)) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if ((bottom && near_right) || (right && near_bottom)) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) return GDK_WINDOW_EDGE_NORTH;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  if (left) return GDK_WINDOW_EDGE_WEST;
  return GDK_WINDOW_EDGE_EAST;
}

const char* resize_cursor_name(GdkWindowEdge edge) {
  switch (edge) {
    case GDK_WINDOW_EDGE_NORTH_WEST: return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH: return "n-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST: return "ne-resize";
    case GDK_WINDOW_EDGE_WEST: return "w-resize";
    case GDK_WINDOW_EDGE_EAST: return "e-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST: return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH: return "s-resize";
    case GDK_WINDOW_EDGE_SOUTH_EAST: return "se-resize";
  }
  // Reached only by a value outside the eight edges.
  return "default";
}

}  // namespace korvane::shell
