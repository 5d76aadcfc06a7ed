#include "platform/gio_launcher.h"

#include <sys/stat.h>

#include <string_view>
#include <utility>

#include <gio/gio.h>

namespace korvane::platform {

namespace {

constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";

// GLib's own texts are English and may carry paths; the user gets these.
constexpr std::string_view kNoApplication = "Aucune application n’est associée à ce type de fichier.";
constexpr std::string_view kNoFileManager = "Aucun gestionnaire de fichiers n’a répondu.";

AppError launch_error(const GError* error) {
  // GIO answers "not supported" when no application handles the content type.
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED)) return new_app_error(ErrorCode::Io, kNoApplication, true);
  return io_error();
}

bool usable_path(const std::string& path) {
  return !path.empty() && path.find('\0') == std::string::npos && g_path_is_absolute(path.c_str());
}

// Whether GLib would find the user's session bus without starting anything.
// With no address in the environment and no bus socket in the runtime
// folder, GLib would fall back to running dbus-launch found through PATH.
bool session_bus_configured() {
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && address[0] != '\0') return true;
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] == '\0') return false;
  g_autofree gchar* socket_path = g_build_filename(runtime, "bus", nullptr);
  struct stat info {};
  return ::stat(socket_path, &info) == 0 && S_ISSOCK(info.st_mode);
}

// The connection a reveal talks through: the shared session bus, or a
// private one to the given address, closed again by the deleter.
struct BusConnection {
  GDBusConnection* connection = nullptr;
  bool owned = false;  // a private connection of ours, to close

  BusConnection() = default;
  BusConnection(const BusConnection&) = delete;
  BusConnection& operator=(const BusConnection&) = delete;
  ~BusConnection() {
    if (connection == nullptr) return;
    if (owned) g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
};

}  // namespace

std::optional<std::string> file_uri_for_path(const std::string& path) {
  if (!usable_path(path)) return std::nullopt;
  g_autoptr(GFile) file = g_file_new_for_path(path.c_str());
  g_autofree gchar* uri = g_file_get_uri(file);
  if (uri == nullptr) return std::nullopt;
  return std::string(uri);
}

GioLauncher::GioLauncher() : reveal_timeout_(kRevealTimeout) {}

GioLauncher::GioLauncher(std::string bus_address, std::chrono::milliseconds reveal_timeout)
    : bus_address_(std::move(bus_address)), reveal_timeout_(reveal_timeout) {}

Status GioLauncher::open_path(const std::string& path) {
  const std::optional<std::string> uri = file_uri_for_path(path);
  if (!uri) return io_error();
  return open_uri(*uri);
}

Status GioLauncher::open_uri(const std::string& uri) {
  if (uri.empty() || uri.find('\0') != std::string::npos) return io_error();
  g_autoptr(GError) error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return launch_error(error);
  return {};
}

Status GioLauncher::reveal_path(const std::string& path) {
  const std::optional<std::string> uri = file_uri_for_path(path);
  if (!uri) return io_error();
  if (show_items(*uri)) return {};

  g_autoptr(GFile) file = g_file_new_for_path(path.c_str());
  g_autoptr(GFile) parent = g_file_get_parent(file);
  if (parent == nullptr) return io_error();
  g_autofree gchar* parent_path = g_file_get_path(parent);
  if (parent_path == nullptr) return io_error();
  // Neither the file manager's service nor a folder handler took the item.
  if (!open_path(parent_path)) return new_app_error(ErrorCode::Io, kNoFileManager, true);
  return {};
}

bool GioLauncher::show_items(const std::string& uri) {
  BusConnection bus;
  g_autoptr(GError) error = nullptr;
  if (bus_address_) {
    bus.connection = g_dbus_connection_new_for_address_sync(
        bus_address_->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    bus.owned = true;
  } else {
    if (!session_bus_configured()) return false;
    bus.connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  }
  if (bus.connection == nullptr) return false;

  const gchar* uris[] = {uri.c_str(), nullptr};
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus.connection, kFileManagerName, kFileManagerPath, kFileManagerName, "ShowItems",
      g_variant_new("(^ass)", uris, ""), G_VARIANT_TYPE_UNIT, G_DBUS_CALL_FLAGS_NONE,
      static_cast<gint>(reveal_timeout_.count()), nullptr, &error);
  return reply != nullptr;
}

}  // namespace korvane::platform
