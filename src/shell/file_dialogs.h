// The native open and save dialogs, run without blocking the main loop.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "shell/bridge_call.h"

namespace korvane::shell {

// Called once on the main thread with the answer's JSON: null when the user
// cancels, one path as a string, or a list of paths for a multiple choice.
using DialogAnswer = std::function<void(std::string json)>;

void run_open_dialog(GtkWindow* parent, const OpenDialogRequest& request, DialogAnswer done);
void run_save_dialog(GtkWindow* parent, const SaveDialogRequest& request, DialogAnswer done);

}  // namespace korvane::shell
