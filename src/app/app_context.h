// What the window shell runs: the application's identity, its one window, the
// content security policy, the shell operations the page may call and the
// embedded front end. Plain values fixed when the program is built; the GTK
// shell and the loopback harness both read them, and both serve the embedded
// files with the same lookup and policy rules (resolve_embedded_file,
// page_security_policy).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace korvane {

// One file of the built front end, stored brotli-compressed in the program.
struct EmbeddedFile {
  std::string_view path;    // lookup key, "/index.html", "/assets/index-....js"
  std::string_view brotli;  // the compressed bytes
  std::string_view mime;    // content type answered for it
  std::size_t size = 0;     // uncompressed size
};

// The table that the build generates (shell/embedded_assets.h).
struct EmbeddedAssets {
  std::span<const EmbeddedFile> files;
  // "'sha256-" + Base64 of the SHA-256 of the uncompressed script bundle + "'".
  std::string_view script_hash;
  // 32x32 pixels, 8-bit RGBA rows top to bottom, not premultiplied.
  std::string_view window_icon_rgba;
};

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // empty when none
  std::string build;        // empty when none

  bool operator==(const SemanticVersion&) const = default;
};

// MAJOR.MINOR.PATCH[-PRE][+BUILD]; numeric parts without leading zeros.
Result<SemanticVersion> parse_semantic_version(std::string_view text);

struct PackageInfo {
  std::string product_name;
  std::string version;
  SemanticVersion semantic_version;
  std::string identifier;  // names the per-user data folder
  std::string description;
  std::string short_name;
  std::string authors;
  std::string repository_url;  // the project page that open_repository opens
};

struct WindowConfig {
  std::string label;
  std::string page;       // as configured, relative to the embedded root
  std::string page_path;  // its lookup key among the embedded files
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool centered = false;
  bool decorations = false;
  bool resizable = false;
  bool maximizable = false;
  bool minimizable = false;
  bool closable = false;
  bool visible = false;
  bool focused = false;
  bool focusable = false;
  bool shadow = false;
  // Files dropped from the desktop reach the page only as the shell's drag-drop events.
  bool shell_file_drop = false;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool devtools = false;
};

// The shell operations the page of one window may call; the application's
// own commands need no entry.
struct Capability {
  std::string window_label;
  std::vector<std::string> operations;

  bool permits(std::string_view label, std::string_view operation) const;
};

struct WindowIcon {
  int width = 0;
  int height = 0;
  std::string_view rgba;
};

struct AppContext {
  PackageInfo package;
  std::vector<WindowConfig> windows;  // exactly one, "main"
  std::string content_security_policy;
  std::string dev_server_url;
  std::string dev_content_security_policy;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  EmbeddedAssets assets;
  WindowIcon default_window_icon;
  Capability capability;

  const WindowConfig* window(std::string_view label) const;
};

// The project's web page, which open_repository opens.
inline constexpr std::string_view kRepositoryUrl = "https://github.com/korvane/korvane";

// The web origin that the shell's bridge posts to, named in connect-src.
inline constexpr std::string_view kIpcOrigin = "http://ipc.localhost";

// The twelve directives, joined by "; ". `extra_connect` (may be empty) adds
// sources to connect-src after the IPC origin.
std::string content_security_policy(std::string_view ipc_origin, std::string_view extra_connect = {});

// Builds the context around the generated asset table. Fails only on a
// malformed built-in value or an asset table without the window's page or
// with a wrong-sized window icon: a build fault that start-up turns into its
// configuration-failure exit.
Result<AppContext> build_app_context(const EmbeddedAssets& assets);

// Which file answers a request of the web view for `path` (the URI's path,
// without query or fragment): the path itself, then path + ".html", then
// path + "/index.html", then the page. One trailing "/" is ignored and the
// empty path asks for the page. `fallback` is set when the page answers for
// a path that named something else.
struct ResolvedFile {
  const EmbeddedFile* file = nullptr;  // null only when the table has no page
  bool fallback = false;
};
ResolvedFile resolve_embedded_file(std::string_view path, std::span<const EmbeddedFile> files);

// Whether an answer for this file carries the page's security policy header.
bool needs_security_policy(const EmbeddedFile& file);

struct CspNonces {
  std::string script;
  std::string style;
};

// Two fresh random nonces (lower-case hex), drawn from the system generator.
Result<CspNonces> fresh_csp_nonces();

// The policy header for a page: script-src extended by the bundle's hash and
// the script nonce, style-src by the style nonce; the other directives as
// they are. A missing directive is added at the end.
std::string page_security_policy(std::string_view policy, std::string_view script_hash,
                                 const CspNonces& nonces);

}  // namespace korvane
