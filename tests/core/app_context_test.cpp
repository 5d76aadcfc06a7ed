/*
 * Checks how the application context is built from a table of embedded files, and how requests and
 * page policies are then answered from that table. The same five entries and a filler icon feed
 * most tests, and the window settings, permissions and policies that come out are compared with
 * literal values. The base policy text is the starting point for the development policy and for
 * the page policy, which adds a script hash and nonces. Version parsing is covered on its own.
 */
#include "app/app_context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane {
namespace {

// 32 by 32 pixels at 4 bytes each make 4096 bytes. The length is what matters here, as one byte
// less is refused further down.
const std::string kIcon(32 * 32 * 4, '\x7f');

// A table shaped like the generated one; the bytes are never decoded here.
const EmbeddedFile kFiles[] = {
    {"/index.html", "page", "text/html", 600},
    {"/assets/index-abc.js", "script", "text/javascript", 1000},
    {"/assets/index-abc.css", "style", "text/css", 100},
    {"/about.html", "about", "text/html", 10},
    {"/docs/index.html", "docs", "text/html", 10},
};

// The files and the icon come in as views, so the arrays behind them have to outlive any use of
// the result that still refers to them.
EmbeddedAssets assets_with(std::span<const EmbeddedFile> files, std::string_view icon = kIcon) {
  return EmbeddedAssets{files, "'sha256-AAAA'", icon};
}

// Compared as plain text, so the order of the directives and the spacing between them count as
// much as the sources.
constexpr std::string_view kPolicy =
    "default-src 'self'; connect-src ipc: http://ipc.localhost; font-src 'self'; "
    "img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
    "object-src 'none'; base-uri 'none'; form-action 'none'; frame-src 'none'; "
    "frame-ancestors 'none'; worker-src 'self'";

TEST(AppContext, DescribesTheOneUndecoratedMainWindow) {
  auto context = build_app_context(assets_with(kFiles));
  // The streamed part runs only when the assertion fails, so internal_cause is dereferenced only
  // for an error, which must then have one.
  ASSERT_TRUE(context.has_value()) << *context.error().internal_cause;

  EXPECT_EQ(context->package.product_name, "Korvane");
  EXPECT_EQ(context->package.version, "0.1.0");
  EXPECT_EQ(context->package.semantic_version, (SemanticVersion{0, 1, 0, "", ""}));
  EXPECT_EQ(context->package.identifier, "dev.korvane.desktop");
  EXPECT_EQ(context->package.description, "Classe tes fichiers par contexte, sans les déplacer.");

  ASSERT_EQ(context->windows.size(), 1u);
  const WindowConfig* main = context->window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->title, "Korvane");
  EXPECT_EQ(main->page_path, "/index.html");
  EXPECT_EQ(std::vector<int>({main->width, main->height, main->min_width, main->min_height}),
            std::vector<int>({1240, 820, 980, 640}));
  EXPECT_TRUE(main->centered);
  EXPECT_FALSE(main->decorations);
  EXPECT_TRUE(main->resizable && main->maximizable && main->minimizable && main->closable);
  EXPECT_TRUE(main->visible && main->focused && main->shadow && main->shell_file_drop);
  EXPECT_FALSE(main->fullscreen || main->maximized || main->transparent || main->always_on_top ||
               main->devtools);

  EXPECT_EQ(context->content_security_policy, kPolicy);
  EXPECT_EQ(context->default_window_icon.width, 32);
  EXPECT_EQ(context->default_window_icon.rgba.size(), 4096u);
  EXPECT_EQ(context->assets.files.size(), std::size(kFiles));
}

TEST(AppContext, DevelopmentPolicyOnlyWidensConnectSrc) {
  auto context = build_app_context(assets_with(kFiles));
  ASSERT_TRUE(context.has_value());
  std::string expected(kPolicy);
  const std::string connect = "connect-src ipc: http://ipc.localhost";
  // Only the connect-src part is swapped in a copy of the base policy, so any other difference
  // between the two policies fails. Should kPolicy stop holding this exact text, find would return
  // npos and replace would throw std::out_of_range.
  expected.replace(expected.find(connect), connect.size(),
                   connect + " " + context->dev_server_url + " ws://localhost:5173");
  EXPECT_EQ(context->dev_content_security_policy, expected);
}

TEST(AppContext, PermitsExactlyTheNineShellOperationsOnMain) {
  auto context = build_app_context(assets_with(kFiles));
  ASSERT_TRUE(context.has_value());
  const Capability& capability = context->capability;
  // The count and the names below work together: the names alone would let an extra operation
  // through, and the count alone a replaced one.
  EXPECT_EQ(capability.operations.size(), 9u);
  for (std::string_view operation :
       {"plugin:dialog|open", "plugin:dialog|save", "plugin:event|listen", "plugin:event|unlisten",
        "plugin:window|close", "plugin:window|is_maximized", "plugin:window|minimize",
        "plugin:window|toggle_maximize", "plugin:window|start_dragging"}) {
    EXPECT_TRUE(capability.permits("main", operation)) << operation;
    // A grant belongs to a window label, so the same operation asked for by another window is
    // refused.
    EXPECT_FALSE(capability.permits("other", operation)) << operation;
  }
  // The shell's own double-click handling asks for a maximise it is not granted.
  for (std::string_view operation :
       {"plugin:window|internal_toggle_maximize", "plugin:window|maximize", "plugin:window|set_size",
        "plugin:shell|open", "plugin:dialog|message", "plugin:window|close ", "Plugin:window|close",
        ""}) {
    // The near misses, with a trailing space, a capital P or no text at all, show that names are
    // matched exactly, without trimming or case folding.
    EXPECT_FALSE(capability.permits("main", operation)) << operation;
  }
}

TEST(AppContext, RefusesAnAssetTableTheWindowCannotRun) {
  const EmbeddedFile without_page[] = {{"/assets/index-abc.js", "script", "text/javascript", 1}};
  auto no_page = build_app_context(assets_with(without_page));
  ASSERT_FALSE(no_page.has_value());
  EXPECT_EQ(no_page.error().code, ErrorCode::Unknown);

  // Leaves 4095 bytes, one short of a full 32 by 32 image, so the build has to fail although the
  // file table is complete.
  auto short_icon = build_app_context(assets_with(kFiles, std::string_view(kIcon).substr(1)));
  EXPECT_FALSE(short_icon.has_value());
}

TEST(SemanticVersion, ParsesOnlyWellFormedVersions) {
  struct Case {
    std::string_view text;
    bool ok;
    SemanticVersion expected;
  };
  // Each number is limited to 64 bits: 18446744073709551615 parses, and one more is refused
  // instead of wrapping to 0. A leading zero is refused in a version number and in a numeric
  // pre-release part such as "1.0.0-01", but build metadata may have one, as in "build.007".
  const Case cases[] = {
      {"0.1.0", true, {0, 1, 0, "", ""}},
      {"10.20.30", true, {10, 20, 30, "", ""}},
      {"1.0.0-alpha.1", true, {1, 0, 0, "alpha.1", ""}},
      {"1.0.0-rc.1+build.007", true, {1, 0, 0, "rc.1", "build.007"}},
      {"1.0.0+20240101", true, {1, 0, 0, "", "20240101"}},
      {"18446744073709551615.0.0", true, {18446744073709551615ull, 0, 0, "", ""}},
      {"", false, {}},
      {"1", false, {}},
      {"1.0", false, {}},
      {"1.0.0.0", false, {}},
      {"01.0.0", false, {}},
      {"1.0.0-01", false, {}},
      {"1.0.0-", false, {}},
      {"1.0.0+", false, {}},
      {"1.0.0-a..b", false, {}},
      {"1.0.0-a_b", false, {}},
      {"v1.0.0", false, {}},
      {"1.-1.0", false, {}},
      {"1.0.x", false, {}},
      {"18446744073709551616.0.0", false, {}},
  };
  for (const Case& c : cases) {
    auto parsed = parse_semantic_version(c.text);
    // Has to stop the test on a mismatch, because the comparison below dereferences the result.
    ASSERT_EQ(parsed.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*parsed, c.expected) << c.text;
    }
  }
}

TEST(EmbeddedFiles, EveryRequestIsAnsweredAndUnknownPathsGetThePage) {
  struct Case {
    std::string_view request;
    std::string_view answered_by;
    // Tells a direct answer from a substitute: "/" and "/settings/tags" both end at "/index.html",
    // but only the second is a fallback.
    bool fallback;
  };
  // A missing leading slash or one trailing slash makes no difference, then ".html" and
  // "/index.html" are tried as endings: "/about/" finds "/about.html" and "/docs" finds
  // "/docs/index.html". Case counts and ".." is not resolved, so "/INDEX.HTML" and
  // "/../index.html" reach the page only as fallbacks.
  const Case cases[] = {
      {"/", "/index.html", false},
      {"", "/index.html", false},
      {"/index.html", "/index.html", false},
      {"index.html", "/index.html", false},
      {"/assets/index-abc.js", "/assets/index-abc.js", false},
      {"/assets/index-abc.css/", "/assets/index-abc.css", false},
      {"/about", "/about.html", false},
      {"/about/", "/about.html", false},
      {"/docs", "/docs/index.html", false},
      {"/docs/", "/docs/index.html", false},
      {"/assets/index-old.js", "/index.html", true},
      {"/settings/tags", "/index.html", true},
      {"//", "/index.html", true},
      {"/../index.html", "/index.html", true},
      {"/INDEX.HTML", "/index.html", true},
  };
  for (const Case& c : cases) {
    ResolvedFile resolved = resolve_embedded_file(c.request, kFiles);
    ASSERT_NE(resolved.file, nullptr) << c.request;
    EXPECT_EQ(resolved.file->path, c.answered_by) << c.request;
    EXPECT_EQ(resolved.fallback, c.fallback) << c.request;
  }

  const EmbeddedFile without_page[] = {{"/assets/index-abc.js", "script", "text/javascript", 1}};
  // Without "/index.html" there is nothing to fall back to, so the file pointer is null and has to
  // be checked before use.
  EXPECT_EQ(resolve_embedded_file("/", without_page).file, nullptr);
}

TEST(EmbeddedFiles, OnlyPagesCarryThePolicy) {
  EXPECT_TRUE(needs_security_policy(kFiles[0]));
  EXPECT_FALSE(needs_security_policy(kFiles[1]));
  EXPECT_FALSE(needs_security_policy(kFiles[2]));
  // An unknown path is answered with the page, so that answer needs the policy as much as a direct
  // request does.
  EXPECT_TRUE(needs_security_policy(*resolve_embedded_file("/nowhere", kFiles).file));
}

TEST(PageSecurityPolicy, AddsHashAndNoncesWithoutTouchingOtherDirectives) {
  // The two values differ so that a script nonce placed in style-src, or the reverse, would show.
  const CspNonces nonces{"s1", "t2"};
  const std::string header = page_security_policy(kPolicy, "'sha256-AAAA'", nonces);
  EXPECT_EQ(header,
            "default-src 'self'; connect-src ipc: http://ipc.localhost; font-src 'self'; "
            "img-src 'self' data:; style-src 'self' 'unsafe-inline' 'nonce-t2'; "
            "script-src 'self' 'sha256-AAAA' 'nonce-s1'; object-src 'none'; base-uri 'none'; "
            "form-action 'none'; frame-src 'none'; frame-ancestors 'none'; worker-src 'self'");
}

TEST(PageSecurityPolicy, AddsMissingDirectivesAtTheEnd) {
  // The closing semicolon leaves no empty directive behind. The added style-src holds just the
  // nonce; the 'self' of default-src is not copied into it.
  EXPECT_EQ(page_security_policy("default-src 'self';", "'sha256-AAAA'", {"s1", "t2"}),
            "default-src 'self'; script-src 'sha256-AAAA' 'nonce-s1'; style-src 'nonce-t2'");
  // "script-src-elem" is another directive, not script-src.
  EXPECT_EQ(page_security_policy("script-src-elem 'self'", "'sha256-AAAA'", {"", ""}),
            "script-src-elem 'self'; script-src 'sha256-AAAA'");
}

TEST(PageSecurityPolicy, FreshNoncesDifferEachTime) {
  auto first = fresh_csp_nonces();
  auto second = fresh_csp_nonces();
  ASSERT_TRUE(first.has_value() && second.has_value());
  // 32 hexadecimal digits stand for 16 bytes. The next line finds npos only if no other character
  // occurs.
  EXPECT_EQ(first->script.size(), 32u);
  EXPECT_EQ(first->script.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(first->script, first->style);
  EXPECT_NE(first->script, second->script);
}

}  // namespace
}  // namespace korvane
