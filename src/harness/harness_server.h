// The harness folder: the loopback HTTP test door to the product's back end.
//
// The loopback test harness: the same dispatcher and event sink as the
// product behind a small HTTP server on 127.0.0.1, for browser and black-box
// tests. Every request must carry the run's token (header or page cookie) and
// name the server's own address as Host and Origin.
//
// The door holds whatever a client does: the token, Host and Origin are
// judged from the headers, before any body is read; a body is at most
// kMaxBodyBytes and of a declared length; an event stream whose client does
// not read is dropped once kMaxStreamBacklog bytes wait for it; a connection
// idle for the idle timeout is closed, and running out of descriptors only
// delays accepting until some are free again.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_context.h"
#include "app/events.h"
#include "ipc/handler.h"
#include "platform/recording_launcher.h"
#include "core/result.h"

typedef struct _SoupServer SoupServer;
typedef struct _SoupServerMessage SoupServerMessage;
typedef struct _GMainContext GMainContext;
typedef struct _GHashTable GHashTable;
typedef struct _GSocket GSocket;
typedef struct _GSource GSource;

namespace korvane::harness {

inline constexpr std::size_t kMaxBodyBytes = std::size_t{64} << 20;
inline constexpr std::size_t kMaxStreamBacklog = std::size_t{16} << 20;
inline constexpr unsigned kDefaultIdleSeconds = 30;

class HarnessServer {
 public:
  HarnessServer(const AppContext& context, std::string token, GMainContext* main_context,
                unsigned idle_seconds = kDefaultIdleSeconds);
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

  static void on_headers(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query, void* self);
  static void on_request(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query, void* self);
  // Accepts every waiting connection; false when accepting must pause.
  bool accept_pending();
  void watch_accept();
  void adopt(GSocket* client);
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
  unsigned idle_seconds_;
  SoupServer* server_ = nullptr;
  GSocket* listener_ = nullptr;
  GSocket* placeholder_ = nullptr;
  int placeholder_peer_ = -1;
  GSource* accept_source_ = nullptr;
  GSource* retry_source_ = nullptr;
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
