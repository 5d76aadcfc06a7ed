/*
 * Turns a parsed request into a native GTK file chooser, shows it modally without waiting, and
 * hands the choice back as JSON. Both entry points configure a chooser and end in `show`, which
 * ties it to the caller's callback in one heap record. `on_response` gets that record with the
 * signal, reads the paths, frees the record and the chooser, and calls back last.
 */
#include "shell/file_dialogs.h"

#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

namespace korvane::shell {

namespace {

// Owns the chooser's reference and the callback from `show` until `on_response` deletes it.
struct PendingDialog {
  GtkFileChooserNative* native = nullptr;
  bool multiple = false;
  DialogAnswer done;
};

void add_filters(GtkFileChooser* chooser, const std::vector<DialogFilter>& filters) {
  for (const DialogFilter& filter : filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    // The extension `png` becomes the pattern `*.png`.
    for (const std::string& extension : filter.extensions)
      gtk_file_filter_add_pattern(gtk_filter, ("*." + extension).c_str());
    gtk_file_chooser_add_filter(chooser, gtk_filter);  // takes the floating reference
  }
}

// Paths the page cannot hold (not UTF-8) are left out of the answer.
std::vector<std::string> chosen_paths(GtkFileChooser* chooser) {
  std::vector<std::string> paths;
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* node = names; node != nullptr; node = node->next) {
    const char* name = static_cast<const char*>(node->data);
    if (g_utf8_validate(name, -1, nullptr)) paths.emplace_back(name);
  }
  // The list and its strings both belong to the caller, so both are freed once `paths` holds its
  // copies.
  g_slist_free_full(names, g_free);
  return paths;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<PendingDialog*>(data);
  // Stays null on a cancel, and on a single choice whose path was left out. A multiple choice
  // gives a list even for one path, `["/a/b"]`, and `[]` when none could be kept.
  nlohmann::json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    std::vector<std::string> paths = chosen_paths(GTK_FILE_CHOOSER(dialog));
    if (pending->multiple) {
      answer = paths;
    } else if (!paths.empty()) {
      answer = paths.front();
    }
  }
  // Moved out first, because deleting the record would destroy the callback with it.
  DialogAnswer done = std::move(pending->done);
  g_object_unref(pending->native);
  delete pending;
  done(answer.dump());
}

void show(GtkFileChooserNative* native, bool multiple, DialogAnswer done) {
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  auto* pending = new PendingDialog{native, multiple, std::move(done)};
  g_signal_connect(native, "response", G_CALLBACK(on_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace

void run_open_dialog(GtkWindow* parent, const OpenDialogRequest& request, DialogAnswer done) {
  const GtkFileChooserAction action =
      request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(request.title.c_str(), parent, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_select_multiple(chooser, request.multiple);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  add_filters(chooser, request.filters);
  if (request.default_path) {
    const char* path = request.default_path->c_str();
    // An existing folder is opened itself; another path is taken as a file to select inside its
    // folder.
    if (g_file_test(path, G_FILE_TEST_IS_DIR))
      gtk_file_chooser_set_current_folder(chooser, path);
    else
      gtk_file_chooser_set_filename(chooser, path);
  }
  show(native, request.multiple, std::move(done));
}

void run_save_dialog(GtkWindow* parent, const SaveDialogRequest& request, DialogAnswer done) {
  GtkFileChooserNative* native = gtk_file_chooser_native_new(
      request.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  add_filters(chooser, request.filters);
  if (request.default_path) {
    // A bare name proposes the file's name; a path also picks its folder.
    const std::string& path = *request.default_path;
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, path.c_str());
    } else if (path.find('/') == std::string::npos) {
      gtk_file_chooser_set_current_name(chooser, path.c_str());
    } else {
      // `/home/a/x.txt` is split into the folder `/home/a` and the proposed name `x.txt`, since
      // the file to save need not exist yet.
      g_autofree char* folder = g_path_get_dirname(path.c_str());
      g_autofree char* name = g_path_get_basename(path.c_str());
      gtk_file_chooser_set_current_folder(chooser, folder);
      gtk_file_chooser_set_current_name(chooser, name);
    }
  }
  show(native, false, std::move(done));
}

}  // namespace korvane::shell
