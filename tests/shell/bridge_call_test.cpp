/*
 * Feeds literal URIs, JSON messages and drag lists to the functions of shell/bridge_call.h and
 * compares what comes back, with no window opened and no main loop running. The parsers hand back
 * either a value or an error with a text, so the tests assert has_value() before they read the
 * fields. Refused input sits in tables that stream the failing entry, which tells a failed row
 * from its neighbours. No state passes between tests, so they can run in any order.
 */
#include "shell/bridge_call.h"

#include <gtest/gtest.h>

#include "shell/main_window.h"

namespace korvane::shell {
namespace {

using nlohmann::json;

TEST(AppUri, OnlyTheEmbeddedOriginIsOurs) {
  struct Case {
    const char* uri;
    bool ours;
  };
  for (const Case& c : {Case{"korvane://app/index.html", true}, Case{"korvane://app", true},
                        Case{"korvane://app/", true}, Case{"korvane://app?x=1", true},
                        Case{"korvane://app#top", true}, Case{"korvane://apple/index.html", false},
                        Case{"korvane://app:8080/", false}, Case{"korvane://app@evil/", false},
                        Case{"korvane://app.evil.example/", false}, Case{"korvane://scan-progress", false},
                        Case{"https://app/index.html", false}, Case{"http://ipc.localhost/", false},
                        Case{"about:blank", false}, Case{"", false}}) {
    EXPECT_EQ(is_app_uri(c.uri), c.ours) << c.uri;
  }
  // The path is passed with its leading slash, and the built address must satisfy the check above.
  EXPECT_EQ(app_uri("/index.html"), "korvane://app/index.html");
  EXPECT_TRUE(is_app_uri(app_uri("/index.html")));
}

TEST(BridgeCall, ParsesCommandAndArgumentObject) {
  auto call = parse_bridge_call(R"({"cmd":"unlock_app","args":{"input":{"password":"é\"x"}}})");
  ASSERT_TRUE(call.has_value()) << call.error().text;
  EXPECT_EQ(call->command, "unlock_app");
  EXPECT_EQ(call->args, json::parse(R"({"input":{"password":"é\"x"}})"));

  // A missing "args" and a null one both become an empty object, so a command without arguments
  // needs no case of its own.
  for (const char* absent : {R"({"cmd":"initialize_app"})", R"({"cmd":"initialize_app","args":null})"}) {
    auto bare = parse_bridge_call(absent);
    ASSERT_TRUE(bare.has_value()) << absent;
    EXPECT_EQ(bare->args, json::object());
  }

  // Arguments sent as their own text reach the dispatcher as written.
  const std::string text = R"({"input":{"itemId":18446744073709551616}})";
  // The number is 2^64, one above the largest unsigned 64-bit integer, so nlohmann::json would
  // hold it as a floating-point value and lose the written digits. That is why args_text is
  // compared with the original string, while args need only be an object.
  auto big = parse_bridge_call(json{{"cmd", "get_item"}, {"args", text}}.dump());
  ASSERT_TRUE(big.has_value()) << big.error().text;
  EXPECT_EQ(big->args_text, text);
  EXPECT_TRUE(big->args.is_object());
}

// Arguments sent as a string must themselves parse to an object: "x" is not JSON, and "[1]" is
// JSON but an array. The last entry holds the byte 0xff, which cannot occur in UTF-8.
TEST(BridgeCall, RefusesMalformedMessagesWithAText) {
  for (const char* text : {"", "not json", "[\"initialize_app\", {}]", "\"initialize_app\"",
                           R"({"args":{}})", R"({"cmd":"","args":{}})", R"({"cmd":42,"args":{}})",
                           R"({"cmd":"get_item","args":[1]})", R"({"cmd":"get_item","args":"x"})", R"({"cmd":"get_item","args":"[1]"})",
                           "{\"cmd\":\"a\xff\",\"args\":{}}"}) {
    auto call = parse_bridge_call(text);
    EXPECT_FALSE(call.has_value()) << text;
    // EXPECT_FALSE lets the loop go on after a failure, so the error is read only when there is
    // one.
    if (!call) {
      EXPECT_FALSE(call.error().text.empty());
    }
  }
}

TEST(BridgeCall, ShellOperationsAreThePluginNames) {
  EXPECT_TRUE(is_shell_operation("plugin:window|close"));
  EXPECT_TRUE(is_shell_operation("plugin:opener|open_url"));
  EXPECT_FALSE(is_shell_operation("initialize_app"));
  // The prefix counts only at the very start of the name.
  EXPECT_FALSE(is_shell_operation("xplugin:window|close"));
}

TEST(BridgeCall, RefusalsTravelAsJsonStrings) {
  EXPECT_EQ(json_string("a \"quoted\" é\n"), R"("a \"quoted\" é\n")");
  EXPECT_EQ(json::parse(json_string("plain")), "plain");
}

// Anything but an object with a string "text" gives nullopt, including the cut-off JSON, which
// must not throw.
TEST(BridgeCall, ACopiedPathIsTheAnswersTextAlone) {
  EXPECT_EQ(copied_path_text(R"({"text":"/srv/docs/l’été \"1\".pdf"})"), "/srv/docs/l’été \"1\".pdf");
  for (const char* other : {"null", R"("/a")", R"({"text":3})", R"({"path":"/a"})", "{\"text\":", "[]"})
    EXPECT_EQ(copied_path_text(other), std::nullopt) << other;
}

// A call that names no window is taken to mean the main one, but a label that is present must be
// the matching string.
TEST(WindowLabel, OnlyTheMainWindowExists) {
  EXPECT_TRUE(check_window_label(json::object(), "main").has_value());
  EXPECT_TRUE(check_window_label(json{{"label", "main"}}, "main").has_value());
  EXPECT_FALSE(check_window_label(json{{"label", "settings"}}, "main").has_value());
  EXPECT_FALSE(check_window_label(json{{"label", 1}}, "main").has_value());
}

TEST(DialogOptions, ReadsTheOpenAndSaveRecords) {
  auto open = parse_open_dialog(json::parse(R"({"options":{"title":"Choisir","multiple":true,
      "directory":false,"filters":[{"name":"Sauvegarde Korvane","extensions":["korvane-backup"]}]}})"));
  ASSERT_TRUE(open.has_value()) << open.error().text;
  EXPECT_EQ(open->title, "Choisir");
  EXPECT_TRUE(open->multiple);
  EXPECT_FALSE(open->directory);
  ASSERT_EQ(open->filters.size(), 1u);
  EXPECT_EQ(open->filters[0].name, "Sauvegarde Korvane");
  EXPECT_EQ(open->filters[0].extensions, std::vector<std::string>{"korvane-backup"});
  // An absent path stays nullopt instead of turning into an empty string, so the two remain
  // distinct.
  EXPECT_FALSE(open->default_path.has_value());

  auto save = parse_save_dialog(json::parse(R"({"options":{"title":"Enregistrer",
      "defaultPath":"Korvane.korvane-backup"}})"));
  ASSERT_TRUE(save.has_value()) << save.error().text;
  EXPECT_EQ(save->default_path, std::optional<std::string>("Korvane.korvane-backup"));
  EXPECT_TRUE(save->filters.empty());
}

// A filter needs its extensions, and each must be a plain suffix: "*", "a/b" and the empty string
// are refused. An empty defaultPath is an error too, not the same as leaving it out.
TEST(DialogOptions, RefusesWrongShapesAndPatternSyntax) {
  for (const char* args : {R"({})", R"({"options":"x"})", R"({"options":{"title":3}})",
                           R"({"options":{"multiple":"yes"}})", R"({"options":{"filters":{}}})",
                           R"({"options":{"filters":[{"name":"x"}]}})",
                           R"({"options":{"filters":[{"name":"x","extensions":["*"]}]}})",
                           R"({"options":{"filters":[{"name":"x","extensions":["a/b"]}]}})",
                           R"({"options":{"filters":[{"name":"x","extensions":[""]}]}})",
                           R"({"options":{"defaultPath":""}})"}) {
    EXPECT_FALSE(parse_open_dialog(json::parse(args)).has_value()) << args;
  }
}

// Event names may hold the ":" and "/" of a scheme, but not spaces, quotes or parentheses, and 257
// characters are too many. A listener id must be a non-negative JSON number, so -1 and the string
// "7" both fail.
TEST(EventArguments, NamesAndListenerIds) {
  EXPECT_EQ(parse_listen(json{{"event", "korvane://scan-progress"}}).value_or(""), "korvane://scan-progress");
  EXPECT_TRUE(parse_listen(json{{"event", "shell://drag-drop"}}).has_value());
  for (const json& args : {json::object(), json{{"event", ""}}, json{{"event", 3}},
                           json{{"event", "a b"}}, json{{"event", "x');alert(1);('"}},
                           json{{"event", std::string(257, 'a')}}}) {
    EXPECT_FALSE(parse_listen(args).has_value()) << args.dump();
  }
  auto unlisten = parse_unlisten(json{{"event", "korvane://scan-completed"}, {"eventId", 7}});
  ASSERT_TRUE(unlisten.has_value());
  EXPECT_EQ(unlisten->id, 7u);
  EXPECT_FALSE(parse_unlisten(json{{"event", "korvane://scan-completed"}, {"eventId", -1}}).has_value());
  EXPECT_FALSE(parse_unlisten(json{{"event", "korvane://scan-completed"}, {"eventId", "7"}}).has_value());
}

// Removal goes by listener id. With a bare count per event, removing the first listener twice
// would go from 2 to 0 and silence the second, which is still listening.
TEST(EventSubscriptionsTest, AnEventIsWantedWhileOneListenerRemains) {
  EventSubscriptions subscriptions;
  const auto first = subscriptions.add("korvane://scan-progress");
  const auto second = subscriptions.add("korvane://scan-progress");
  EXPECT_NE(first, second);
  EXPECT_FALSE(subscriptions.wants("korvane://scan-completed"));
  subscriptions.remove("korvane://scan-progress", first);
  EXPECT_TRUE(subscriptions.wants("korvane://scan-progress"));
  subscriptions.remove("korvane://scan-progress", first);  // twice: no effect
  EXPECT_TRUE(subscriptions.wants("korvane://scan-progress"));
  subscriptions.remove("korvane://scan-progress", second);
  EXPECT_FALSE(subscriptions.wants("korvane://scan-progress"));
}

// Of the nine lines, four give paths. The comment, the blank line, the other host and the https
// address are dropped, and so is %FF, which decodes to a byte that is not UTF-8. Percent escapes
// are decoded (%20 to a space, %C3%A9 to é), and the last line counts without its CRLF.
TEST(DroppedUris, LocalFilesBecomeAbsolutePaths) {
  const std::string list =
      "# dragged from a file manager\r\n"
      "file:///home/ana/Documents/rapport%20final.pdf\r\n"
      "file://localhost/home/ana/photo.jpg\r\n"
      "file://other-host/share/x.txt\r\n"
      "https://example.com/page\r\n"
      "file:///home/ana/%C3%A9t%C3%A9.txt\r\n"
      "file:///home/ana/bad%FFname\r\n"
      "\r\n"
      "file:///tmp/last";
  EXPECT_EQ(paths_from_uri_list(list),
            (std::vector<std::string>{"/home/ana/Documents/rapport final.pdf", "/home/ana/photo.jpg",
                                      "/home/ana/été.txt", "/tmp/last"}));
  EXPECT_TRUE(paths_from_uri_list("").empty());
}

TEST(ValidUtf8, MendsOnlyBrokenText) {
  EXPECT_EQ(valid_utf8("déjà vu"), "déjà vu");
  // The literal is split because a hex escape takes every hex digit after it, and "b" is one. The
  // stray byte becomes U+FFFD, the three bytes ef bf bd, and its neighbours stay.
  const std::string mended = valid_utf8("a\xff" "b");
  EXPECT_EQ(mended, "a\xef\xbf\xbd" "b");
}

}  // namespace
}  // namespace korvane::shell
