/*
 * Checks how embedded assets are served: which file answers a path, with what type, and whether a
 * content security policy comes along. The fixture builds a new context for each test, and the
 * expected sizes and script hash are taken from that context, so the tests follow the embedded
 * files when these change. A separate test compresses its own data to check that brotli_decompress
 * holds a stream to its recorded size.
 */
#include "shell/asset_server.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>

#include "shell/embedded_assets.h"

namespace korvane::shell {
namespace {

class AssetServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = build_app_context(embedded_assets());
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on a built
    // context_.
    ASSERT_TRUE(built.has_value());
    context_ = std::move(*built);
  }

  // Returns the first match. ADD_FAILURE does not leave the function, so a miss marks the test
  // failed and still hands back a valid reference, which lives as long as context_.
  const EmbeddedFile& file_ending(std::string_view suffix) const {
    for (const EmbeddedFile& file : context_.assets.files)
      if (file.path.ends_with(suffix)) return file;
    ADD_FAILURE() << "no embedded file ends with " << suffix;
    return context_.assets.files.front();
  }

  AppContext context_;
};

TEST_F(AssetServerTest, PageAnswersForTheRootAndUnknownPathsWithThePolicy) {
  struct Case {
    std::string path;
    // True where no file matches and the page stands in for it, even for a missing script under
    // /assets.
    bool fallback;
  };
  for (const Case& c : {Case{"/", false}, Case{"", false}, Case{"/index.html", false},
                        Case{"/library/tags/3", true}, Case{"/assets/missing.js", true}}) {
    SCOPED_TRACE(c.path);
    auto response = serve_embedded_file(context_, c.path);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->path, "/index.html");
    EXPECT_EQ(response->mime, "text/html");
    EXPECT_EQ(response->fallback, c.fallback);
    EXPECT_EQ(response->body.size(), file_ending("/index.html").size);
    EXPECT_TRUE(response->body.starts_with("<!doctype html>"));
    ASSERT_TRUE(response->content_security_policy.has_value());
    const std::string& policy = *response->content_security_policy;
    // The search stops at the opening of the nonce, because its value differs from answer to
    // answer.
    EXPECT_NE(policy.find("script-src 'self' " + std::string(context_.assets.script_hash) + " 'nonce-"),
              std::string::npos)
        << policy;
    EXPECT_NE(policy.find("style-src 'self' 'unsafe-inline' 'nonce-"), std::string::npos) << policy;
    EXPECT_TRUE(policy.starts_with("default-src 'self'; connect-src ")) << policy;
  }
}

TEST_F(AssetServerTest, EveryPageAnswerCarriesFreshNonces) {
  auto first = serve_embedded_file(context_, "/");
  auto second = serve_embedded_file(context_, "/");
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_NE(*first->content_security_policy, *second->content_security_policy);
}

TEST_F(AssetServerTest, ScriptAndStylesheetKeepTheirTypesWithoutThePolicy) {
  for (std::string_view suffix : {std::string_view(".js"), std::string_view(".css")}) {
    const EmbeddedFile& file = file_ending(suffix);
    SCOPED_TRACE(std::string(file.path));
    // The added slash must not matter: the answer carries the path without it and is no fallback.
    auto response = serve_embedded_file(context_, std::string(file.path) + "/");
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->path, file.path);
    EXPECT_EQ(response->mime, suffix == ".js" ? "text/javascript" : "text/css");
    EXPECT_FALSE(response->fallback);
    EXPECT_FALSE(response->content_security_policy.has_value());
    EXPECT_EQ(response->body.size(), file.size);
  }
}

TEST(BrotliDecompress, AcceptsOnlyAStreamOfExactlyTheRecordedSize) {
  const std::string original(5000, 'k');
  std::string compressed(BrotliEncoderMaxCompressedSize(original.size()), '\0');
  // Holds the buffer's capacity before the call and the bytes written after it.
  std::size_t compressed_size = compressed.size();
  ASSERT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                    original.size(), reinterpret_cast<const uint8_t*>(original.data()),
                                    &compressed_size, reinterpret_cast<uint8_t*>(compressed.data())));
  compressed.resize(compressed_size);

  // Decoding with the right size first shows that the stream is good, so the failures at 4999 and
  // 5001 below come from the size alone.
  auto decoded = brotli_decompress(compressed, original.size());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, original);

  struct Case {
    const char* name;
    std::string stream;
    std::size_t size;
  };
  // The last case records 26, the text's own length, so a decoder that merely passed its input
  // through would be caught.
  for (const Case& c : {Case{"recorded size too small", compressed, original.size() - 1},
                        Case{"recorded size too large", compressed, original.size() + 1},
                        Case{"truncated stream", compressed.substr(0, compressed.size() / 2), original.size()},
                        Case{"not brotli", std::string("plain text, not compressed"), 26}}) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(brotli_decompress(c.stream, c.size).has_value());
  }
}

}  // namespace
}  // namespace korvane::shell
