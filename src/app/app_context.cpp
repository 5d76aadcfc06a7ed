/*
 * Builds the fixed values the window shell runs on and works out which embedded file and which
 * policy header a request gets. build_app_context checks the built-in version, page name and icon
 * while it fills the context, so a bad build yields an error rather than a half-filled context.
 * For a page request, resolve_embedded_file picks the file, needs_security_policy tells whether a
 * policy goes with it, and page_security_policy merges the nonces of fresh_csp_nonces into that
 * policy. File contents and icon are held as views, so the asset table must outlive the context.
 */
#include "app/app_context.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include "core/error.h"
#include "platform/random.h"

namespace korvane {

namespace {

constexpr std::string_view kVersion = "0.1.0";
constexpr std::string_view kPage = "index.html";
constexpr std::string_view kDevServerUrl = "http://localhost:5173";
// Serves both as the reported icon size and in the byte count check, so the two cannot drift
// apart.
constexpr int kWindowIconSide = 32;

// The shell operations of the title bar, the file dialogs and the event
// subscriptions; everything else the shell offers stays refused.
constexpr std::string_view kPermittedOperations[] = {
    "plugin:dialog|open",       "plugin:dialog|save",          "plugin:event|listen",
    "plugin:event|unlisten",    "plugin:window|close",         "plugin:window|is_maximized",
    "plugin:window|minimize",   "plugin:window|toggle_maximize", "plugin:window|start_dragging",
};

// The specific reason goes into internal_cause alone; the message stays the general
// state-unavailable text whatever went wrong.
AppError config_error(std::string_view what) {
  AppError error = new_app_error(ErrorCode::Unknown, messages::kStateUnavailable, false);
  error.internal_cause = std::string(what);
  return error;
}

// Plain ASCII ranges do not depend on the locale, and a byte above 0x7F, which may be a negative
// char, simply yields false; std::isdigit would be undefined for it.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Accepts "0" and "10" but refuses "", "01" and "1x". from_chars reports a number beyond 64 bits
// through ec, and the end check catches trailing characters, including a sign or letter at the
// front.
std::optional<std::uint64_t> parse_numeric_part(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric ones without leading
// zeros when `numeric_rule` holds (pre-release, not build metadata).
bool valid_identifiers(std::string_view text, bool numeric_rule) {
  // Reached with empty text for "1.0.0-" or "1.0.0+"; without this refusal they would look like a
  // version that has no such part.
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    // The empty check covers "a..b" as well as a trailing dot: for "rc." the last round starts at
    // the end of the text and gets an empty part.
    if (part.empty() || !std::all_of(part.begin(), part.end(), is_identifier_char)) return false;
    // Under the numeric rule "01" fails, while "0" passes for its length and "0a" because it is
    // not all digits.
    if (numeric_rule && std::all_of(part.begin(), part.end(), is_digit) && part.size() > 1 &&
        part[0] == '0')
      return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// The configured page is a file of the embedded front end, never a remote
// address: the policy and the capability are written for that origin only.
Result<std::string> page_lookup_key(std::string_view page) {
  std::string_view rest = page;
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  // A colon would allow a scheme, '?' and '#' would start a query or fragment, and a backslash
  // could act as a second separator.
  if (rest.empty() || rest.find_first_of(":?#\\") != std::string_view::npos)
    return Unexpected{config_error("window page is not a path of the front end")};
  std::size_t start = 0;
  // The bound is <= so that a trailing slash is noticed: "a/" leaves start equal to the size, and
  // the empty last part is refused.
  while (start <= rest.size()) {
    std::size_t slash = rest.find('/', start);
    std::string_view part = rest.substr(start, slash == std::string_view::npos ? rest.npos : slash - start);
    if (part.empty() || part == "." || part == "..")
      return Unexpected{config_error("window page has an empty or relative component")};
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Puts back a single leading slash, so "index.html" and "/index.html" both give the key
  // "/index.html".
  return "/" + std::string(rest);
}

// Exact, case-sensitive match. The pointer refers into the caller's table and is null when no
// entry matches.
const EmbeddedFile* find_file(std::span<const EmbeddedFile> files, std::string_view path) {
  for (const EmbeddedFile& file : files)
    if (file.path == path) return &file;
  return nullptr;
}

// Fields not set here keep the defaults of WindowConfig, so the window starts neither fullscreen
// nor maximized and has no devtools.
WindowConfig main_window(std::string page_path) {
  WindowConfig window;
  window.label = "main";
  window.page = std::string(kPage);
  window.page_path = std::move(page_path);
  window.title = "Korvane";
  window.width = 1240;
  window.height = 820;
  window.min_width = 980;
  window.min_height = 640;
  window.centered = true;
  // The page draws its own title bar and window buttons.
  window.decorations = false;
  window.resizable = true;
  window.maximizable = true;
  window.minimizable = true;
  window.closable = true;
  window.visible = true;
  window.focused = true;
  window.focusable = true;
  window.shadow = true;
  window.shell_file_drop = true;
  return window;
}

// Skips empty sources, so an absent hash or nonce leaves no stray space in the directive.
void append_sources(std::string& directive, std::string_view a, std::string_view b) {
  for (std::string_view source : {a, b}) {
    if (source.empty()) continue;
    directive += ' ';
    directive += source;
  }
}

}  // namespace

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  std::string_view core = text;
  // Build metadata is cut off first because it may contain '-': in "1.0.0+a-b" a search for the
  // dash would otherwise take "b" for a pre-release.
  if (std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    version.build = std::string(core.substr(plus + 1));
    if (!valid_identifiers(version.build, false))
      return Unexpected{config_error("version has malformed build metadata")};
    core = core.substr(0, plus);
  }
  // The first dash separates; later ones belong to the pre-release, so "1.0.0-rc-1" gives "rc-1".
  if (std::size_t dash = core.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(core.substr(dash + 1));
    if (!valid_identifiers(version.pre_release, true))
      return Unexpected{config_error("version has a malformed pre-release")};
    core = core.substr(0, dash);
  }
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    std::size_t dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos))
      return Unexpected{config_error("version is not MAJOR.MINOR.PATCH")};
    auto value = parse_numeric_part(core.substr(0, dot));
    if (!value) return Unexpected{config_error("version has a malformed number")};
    *parts[i] = *value;
    core = dot == std::string_view::npos ? std::string_view{} : core.substr(dot + 1);
  }
  return version;
}

// Both label and operation must match exactly; there are no wildcards, and an empty list refuses
// everything.
bool Capability::permits(std::string_view label, std::string_view operation) const {
  return label == window_label &&
         std::find(operations.begin(), operations.end(), operation) != operations.end();
}

// The pointer refers into the windows vector, so it is invalid once that vector changes or the
// context is gone. An unknown label gives null.
const WindowConfig* AppContext::window(std::string_view label) const {
  for (const WindowConfig& config : windows)
    if (config.label == label) return &config;
  return nullptr;
}

std::string content_security_policy(std::string_view ipc_origin, std::string_view extra_connect) {
  std::string connect = "connect-src ipc: " + std::string(ipc_origin);
  if (!extra_connect.empty()) connect += " " + std::string(extra_connect);
  const std::string directives[] = {
      "default-src 'self'",
      connect,
      "font-src 'self'",
      // Thumbnails arrive as PNG data URLs.
      "img-src 'self' data:",
      "style-src 'self' 'unsafe-inline'",
      "script-src 'self'",
      "object-src 'none'",
      "base-uri 'none'",
      "form-action 'none'",
      "frame-src 'none'",
      "frame-ancestors 'none'",
      "worker-src 'self'",
  };
  // There is no separator after the last directive; page_security_policy splits this text again at
  // ';', so a source must not contain one.
  std::string policy;
  for (const std::string& directive : directives) {
    if (!policy.empty()) policy += "; ";
    policy += directive;
  }
  return policy;
}

Result<AppContext> build_app_context(const EmbeddedAssets& assets) {
  AppContext context;
  context.package.product_name = "Korvane";
  context.package.version = std::string(kVersion);
  // Parsed from the same constant as the text above, so the two forms agree.
  context.package.semantic_version = KV_TRY(parse_semantic_version(kVersion));
  context.package.identifier = "dev.korvane.desktop";
  context.package.description = "Classe tes fichiers par contexte, sans les déplacer.";
  context.package.short_name = "korvane";
  context.package.authors = "Korvane contributors";
  context.package.repository_url = std::string(kRepositoryUrl);

  std::string page_path = KV_TRY(page_lookup_key(kPage));
  // Checked before the window is added, since the page is also what resolve_embedded_file falls
  // back to.
  if (find_file(assets.files, page_path) == nullptr)
    return Unexpected{config_error("the embedded front end has no " + page_path)};
  context.windows.push_back(main_window(std::move(page_path)));

  context.content_security_policy = content_security_policy(kIpcOrigin);
  context.dev_server_url = std::string(kDevServerUrl);
  // The development variant differs only in connect-src, which also admits the dev server and its
  // web socket.
  context.dev_content_security_policy = content_security_policy(
      kIpcOrigin, std::string(kDevServerUrl) + " ws://localhost:5173");
  context.frontend_dist = "../dist";
  context.bundle_icons = {"icons/icon.png", "icons/icon.ico", "icons/icon.icns"};
  context.assets = assets;

  // 32 * 32 * 4 = 4096 bytes. The icon is passed on with fixed dimensions, so a shorter view would
  // let a reader of the pixels run past its end.
  if (assets.window_icon_rgba.size() != std::size_t{kWindowIconSide} * kWindowIconSide * 4)
    return Unexpected{config_error("the window icon is not 32x32 RGBA")};
  context.default_window_icon = {kWindowIconSide, kWindowIconSide, assets.window_icon_rgba};

  context.capability.window_label = "main";
  for (std::string_view operation : kPermittedOperations)
    context.capability.operations.emplace_back(operation);
  return context;
}

ResolvedFile resolve_embedded_file(std::string_view path, std::span<const EmbeddedFile> files) {
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string key = path.empty() ? "index.html" : std::string(path);
  if (key.front() != '/') key.insert(key.begin(), '/');
  // For "/help/" the key is "/help", tried as "/help", "/help.html" and "/help/index.html". The
  // exact key comes first, so asking for the page by name or by "/" is not marked as a fallback.
  for (const std::string& candidate : {key, key + ".html", key + "/index.html"}) {
    if (const EmbeddedFile* file = find_file(files, candidate)) return {file, false};
  }
  return {find_file(files, "/index.html"), true};
}

bool needs_security_policy(const EmbeddedFile& file) { return file.path.ends_with(".html"); }

// Draw a new pair for every page answer, because CSP expects a nonce to be unique to its response.
// If either draw fails, the error is returned and no partial pair gets out.
Result<CspNonces> fresh_csp_nonces() {
  CspNonces nonces;
  nonces.script = KV_TRY(platform::random_hex(16));
  nonces.style = KV_TRY(platform::random_hex(16));
  return nonces;
}

std::string page_security_policy(std::string_view policy, std::string_view script_hash,
                                 const CspNonces& nonces) {
  // An empty nonce yields no source at all; "'nonce-'" would not be a valid one.
  const std::string script_nonce = nonces.script.empty() ? "" : "'nonce-" + nonces.script + "'";
  const std::string style_nonce = nonces.style.empty() ? "" : "'nonce-" + nonces.style + "'";
  bool saw_script = false;
  bool saw_style = false;
  std::string out;
  std::size_t start = 0;
  while (start < policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view raw = policy.substr(start, end - start);
    // When the last directive has no ';', end is the policy's size and start moves past it, which
    // ends the loop.
    start = end + 1;
    while (!raw.empty() && raw.front() == ' ') raw.remove_prefix(1);
    while (!raw.empty() && raw.back() == ' ') raw.remove_suffix(1);
    // Drops the empty pieces left by a trailing or doubled ';'.
    if (raw.empty()) continue;
    std::string directive(raw);
    std::string_view name = raw.substr(0, raw.find(' '));
    if (name == "script-src") {
      append_sources(directive, script_hash, script_nonce);
      saw_script = true;
    } else if (name == "style-src") {
      // With a nonce present the web view ignores 'unsafe-inline' for style
      // elements and attributes in markup; the interface sets its inline
      // styles through the DOM's style objects, which the policy leaves alone.
      append_sources(directive, style_nonce, {});
      saw_style = true;
    }
    if (!out.empty()) out += "; ";
    out += directive;
  }
  if (!saw_script) {
    std::string directive = "script-src";
    append_sources(directive, script_hash, script_nonce);
    out += (out.empty() ? "" : "; ") + directive;
  }
  // Unlike script-src, a missing style-src is added only when there is a nonce to put in it.
  if (!saw_style && !style_nonce.empty()) {
    out += (out.empty() ? "" : "; ") + ("style-src " + style_nonce);
  }
  return out;
}

}  // namespace korvane
