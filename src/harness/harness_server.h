// The loopback test harness: the same dispatcher and event sink as the
// product behind a small HTTP server on 127.0.0.1, for browser and black-box
// tests. Every request must carry the run's token (header or page cookie) and
// name the server's own address as Host and Origin.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app_context.h"
#include "events.h"
#include "ipc/handler.h"
#include "platform/recording_launcher.h"
#include "result.h"

typedef struct _SoupServer SoupServer;
typedef struct _SoupServerMessage SoupServerMessage;
typedef struct _GMainContext GMainContext;
typedef struct _GHashTable GHashTable;

namespace korvane::harness {

class HarnessServer {
 public:
  HarnessServer(const AppContext& context, std::string token, GMainContext* main_context);
  ~HarnessServer();
  HarnessServer(const HarnessServer&) = delete;
  HarnessServer& operator=(const HarnessServer&) = delete;

  void set_handler(ipc::CommandHandler* handler) { handler_ = handler; }
  void set_launcher(platform::RecordingLauncher* launcher) { launcher_ = launcher; }
  // The sink whose events go to every open /events stream, in emission order.
  EventSink& events();

  // Binds 127.0.0.1 on `port` (0 picks a free one) and answers the port.
  Result<int> listen(int port);
  const std::string& origin() const { return origin_; }

 private:
  class StreamSink;
  struct Pending;

  static void on_request(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query, void* self);
  void handle(SoupServerMessage* msg, const std::string& path, GHashTable* query);
  bool authorised(SoupServerMessage* msg, GHashTable* query, bool* set_cookie);
  void serve_invoke(SoupServerMessage* msg, const std::string& command);
  void serve_shell_operation(SoupServerMessage* msg, const std::string& operation);
  void serve_events(SoupServerMessage* msg);
  void serve_file(SoupServerMessage* msg, const std::string& path, bool set_cookie);
  void serve_test_endpoint(SoupServerMessage* msg, const std::string& path);

  const AppContext& context_;
  std::string token_;
  GMainContext* main_context_;
  SoupServer* server_ = nullptr;
  std::string origin_;
  std::string host_;
  ipc::CommandHandler* handler_ = nullptr;
  platform::RecordingLauncher* launcher_ = nullptr;
  std::unique_ptr<StreamSink> sink_;

  std::mutex test_mutex_;
  std::deque<std::string> dialog_answers_;  // JSON texts, answered in order
  std::vector<std::string> window_ops_;
  bool maximized_ = false;
};

}  // namespace korvane::harness
