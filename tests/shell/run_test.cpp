/*
 * Checks that work handed to its own thread gets a stack of at least 8 but under 9 MiB, and that
 * the context built has a main window and as many files as are embedded.
 */
#include "shell/run.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include "shell/embedded_assets.h"

namespace korvane::shell {
namespace {

TEST(ContextThread, WorkRunsOnAThreadWithTheRequestedStack) {
  std::size_t stack = 0;
  pthread_t runner{};
  ASSERT_TRUE(run_on_own_thread(kContextStackBytes, [&] {
    runner = pthread_self();
    pthread_attr_t attributes;
    // A failure here leaves only the lambda, so stack stays 0 and the lower bound below fails too.
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
  }));
  EXPECT_FALSE(pthread_equal(runner, pthread_self()));
  EXPECT_GE(stack, std::size_t{8 * 1024 * 1024});
  EXPECT_LT(stack, std::size_t{9 * 1024 * 1024});
}

TEST(ContextThread, BuildsTheContextOfTheEmbeddedFrontEnd) {
  auto context = build_context_on_thread(embedded_assets());
  ASSERT_TRUE(context.has_value());
  ASSERT_NE(context->window("main"), nullptr);
  EXPECT_EQ(context->assets.files.size(), embedded_files().size());
}

}  // namespace
}  // namespace korvane::shell
