// The X server's real pointer and keyboard, driven through XTest as a
// person's hand would (kept apart: the X headers' macros clash with the
// program's names).
#pragma once

namespace korvane::shell {

void x_pointer_move(int x, int y);
void x_pointer_button(bool down, unsigned button = 1);
// A key by its keysym (GDK's key values are the same numbers).
void x_key(unsigned long keysym, bool down);

}  // namespace korvane::shell
