/*
 * Sends synthetic pointer and key events to the X server over GDK's own display connection,
 * flushing after each one.
 */
#include "x_pointer.h"

#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace korvane::shell {

namespace {
Display* display() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }
}  // namespace

void x_pointer_move(int x, int y) {
  // Screen -1 means the screen the pointer is already on.
  XTestFakeMotionEvent(display(), -1, x, y, CurrentTime);
  // Xlib buffers requests, so without the flush the event could wait here unsent.
  XFlush(display());
}

void x_pointer_button(bool down, unsigned button) {
  XTestFakeButtonEvent(display(), button, down ? True : False, CurrentTime);
  XFlush(display());
}

void x_key(unsigned long keysym, bool down) {
  XTestFakeKeyEvent(display(), XKeysymToKeycode(display(), keysym), down ? True : False, CurrentTime);
  XFlush(display());
}

}  // namespace korvane::shell
