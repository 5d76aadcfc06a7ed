/*
 * Serves the application's page, commands and events over loopback HTTP. A connection is accepted
 * on a listening socket owned here, handed to libsoup by adopt, checked in on_headers before its
 * body is read, and routed by handle once the request is complete. An invocation pauses its
 * message until the reply arrives, while event streams stay open and are fed by StreamSink.
 * Emitted events and replies may come from other threads, and both pass through the main context
 * before a message is touched. listen has to succeed first, since it sets the host and origin that
 * authorised compares with.
 */
#include "harness/harness_server.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <libsoup/soup.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "harness/bridge_script.h"
#include "core/json_writer.h"
#include "shell/asset_server.h"

namespace korvane::harness {

namespace {

constexpr std::string_view kCookieName = "korvane-harness";
// Where an accepted connection's socket hangs, on its remote address object,
// which every message of the connection hands back.
constexpr const char* kSocketKey = "korvane-harness-socket";
// How long accepting rests after an accept that failed for a reason other than an empty backlog.
constexpr guint kAcceptRetryMs = 100;

// For equal lengths the loop runs to the end whatever it finds, so the time taken does not show
// where the first difference lies.
bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// An absent header and an empty one both come back as an empty string.
std::string header(SoupServerMessage* msg, const char* name) {
  const char* value = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), name);
  return value == nullptr ? std::string() : std::string(value);
}

// A body of undeclared length, gathered chunk by chunk up to the bound.
constexpr const char* kCountedBodyKey = "korvane-harness-body";
// Once too_large is set, bytes stays empty and later chunks are ignored; handle turns the flag
// into a 413.
struct CountedBody {
  std::string bytes;
  bool too_large = false;
};

// With accumulation off libsoup keeps no copy of the body, so the handler below is the one place
// where its bytes gather and the bound holds. The message owns the CountedBody and frees it at its
// own end.
void count_body(SoupServerMessage* msg) {
  soup_message_body_set_accumulate(soup_server_message_get_request_body(msg), FALSE);
  g_object_set_data_full(G_OBJECT(msg), kCountedBodyKey, new CountedBody,
                         +[](gpointer body) { delete static_cast<CountedBody*>(body); });
  g_signal_connect(msg, "got-chunk", G_CALLBACK(+[](SoupServerMessage* m, GBytes* chunk, gpointer) {
                     auto* body = static_cast<CountedBody*>(g_object_get_data(G_OBJECT(m), kCountedBodyKey));
                     gsize size = 0;
                     const auto* data = static_cast<const char*>(g_bytes_get_data(chunk, &size));
                     // Tested before appending, so bytes never passes kMaxBodyBytes: with 10 bytes
                     // of room left, a chunk of 11 sets the flag. The swap gives the memory back,
                     // which clear would not have to do.
                     if (body->too_large || body->bytes.size() + size > kMaxBodyBytes) {
                       body->too_large = true;
                       std::string().swap(body->bytes);
                       return;
                     }
                     body->bytes.append(data, size);
                   }),
                   nullptr);
}

CountedBody* counted_body(SoupServerMessage* msg) {
  return static_cast<CountedBody*>(g_object_get_data(G_OBJECT(msg), kCountedBodyKey));
}

std::string request_body(SoupServerMessage* msg) {
  // A counted body exists only for a request of undeclared length, and libsoup's own body holds
  // nothing then because accumulation was turned off.
  if (CountedBody* counted = counted_body(msg)) return counted->bytes;
  GBytes* bytes = soup_message_body_flatten(soup_server_message_get_request_body(msg));
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // An empty body may come back as a null pointer, so an empty literal takes its place.
  std::string body(data == nullptr ? "" : data, size);
  g_bytes_unref(bytes);
  return body;
}

// The body is copied, so a view of a temporary will do. The type goes through a std::string
// because a view need not end in a null character.
void respond(SoupServerMessage* msg, unsigned status, std::string_view type, std::string_view body) {
  soup_server_message_set_status(msg, status, nullptr);
  soup_server_message_set_response(msg, std::string(type).c_str(), SOUP_MEMORY_COPY, body.data(), body.size());
}

void respond_json(SoupServerMessage* msg, unsigned status, std::string_view json) {
  respond(msg, status, "application/json", json);
}

// Answers from the headers alone and closes the connection, so that no byte
// of the body is read.
void refuse_unread(SoupServerMessage* msg, unsigned status, std::string_view text) {
  // Stealing takes the connection out of libsoup's hands, so the answer has to be written out by
  // hand here, and the stream's reference is ours to release. For "forbidden" the Content-Length
  // comes to 9.
  GIOStream* stream = soup_server_message_steal_connection(msg);
  if (stream == nullptr) return;
  std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + soup_status_get_phrase(status) +
                       "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(text.size()) +
                       "\r\nConnection: close\r\n\r\n" + std::string(text);
  (void)g_output_stream_write_all(g_io_stream_get_output_stream(stream), answer.data(), answer.size(), nullptr,
                                  nullptr, nullptr);
  (void)g_io_stream_close(stream, nullptr, nullptr);
  g_object_unref(stream);
}

// The result is borrowed: the reference belongs to the remote address object. It is null when
// there is no such address or no socket was hung on it, and callers have to check.
GSocket* socket_of(SoupServerMessage* msg) {
  GSocketAddress* remote = soup_server_message_get_remote_address(msg);
  return remote == nullptr ? nullptr : static_cast<GSocket*>(g_object_get_data(G_OBJECT(remote), kSocketKey));
}

// Ends a message that waits on the door (an event stream between events, an
// invocation being worked on) as soon as its client hangs up: nothing reads
// its connection meanwhile, so the close would otherwise be noticed only at
// the next write, the descriptor sitting in CLOSE_WAIT until then. Bytes
// the client sends meanwhile are left for the server to read.
constexpr const char* kHangupWatchKey = "korvane-harness-hangup";

gboolean on_client_readable(gint fd, GIOCondition, gpointer data) {
  auto* msg = static_cast<SoupServerMessage*>(data);
  char byte = 0;
  // MSG_PEEK leaves the byte in the socket. A result of 0 means the client closed its side, a
  // negative one other than the retry cases below means a broken connection, and 1 means the
  // client sent something.
  const ssize_t peeked = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return G_SOURCE_CONTINUE;
  if (peeked <= 0) {
    // Shut, the message's next write fails and the message ends; a stream
    // is completed so that it has a last write to make.
    if (GSocket* socket = socket_of(msg)) (void)g_socket_shutdown(socket, TRUE, TRUE, nullptr);
    soup_message_body_complete(soup_server_message_get_response_body(msg));
    soup_server_message_unpause(msg);
  }
  // Reached for a hangup and for bytes sent meanwhile; unread bytes would keep the descriptor
  // readable and wake this callback over and over. Clearing the key destroys this very source
  // through the function given in watch_for_hangup.
  g_object_set_data(G_OBJECT(msg), kHangupWatchKey, nullptr);
  return G_SOURCE_REMOVE;
}

void watch_for_hangup(SoupServerMessage* msg, GMainContext* context) {
  GSocket* socket = socket_of(msg);
  if (socket == nullptr) return;
  // The message owns the watch through its keyed data: clearing the key, or the end of the
  // message, destroys the source. That is why the callback can carry a bare message pointer
  // without a reference.
  GSource* source =
      g_unix_fd_source_new(g_socket_get_fd(socket), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
  g_source_set_callback(source, G_SOURCE_FUNC(on_client_readable), msg, nullptr);
  g_source_attach(source, context);
  g_object_set_data_full(G_OBJECT(msg), kHangupWatchKey, source, +[](gpointer watch) {
    g_source_destroy(static_cast<GSource*>(watch));
    g_source_unref(static_cast<GSource*>(watch));
  });
  // Gone before its descriptor is closed and its number reused.
  g_signal_connect(msg, "finished", G_CALLBACK(+[](SoupServerMessage* m, gpointer) {
                     g_object_set_data(G_OBJECT(m), kHangupWatchKey, nullptr);
                   }),
                   nullptr);
}

// A cookie value from the Cookie header, or empty.
std::string cookie(SoupServerMessage* msg, std::string_view name) {
  // Kept in a local because each part is a view into it; the value found is copied out. Looking
  // for a in "x=1; a=2" skips "x=1", strips the space from the second part and returns "2". The
  // check for '=' right after the name keeps "ab=3" from matching a.
  const std::string all = header(msg, "Cookie");
  std::size_t pos = 0;
  while (pos < all.size()) {
    std::size_t end = all.find(';', pos);
    if (end == std::string::npos) end = all.size();
    std::string_view part(all.data() + pos, end - pos);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=')
      return std::string(part.substr(name.size() + 1));
    pos = end + 1;
  }
  return {};
}

// Parsing without exceptions marks malformed text as discarded, which is answered like any value
// that is not an array. [null, "a"] gives two texts, null and "a" with its quotes; an empty array
// gives an empty vector, not nullopt.
std::optional<std::vector<std::string>> nlohmann_parse_array(const std::string& text) {
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& element : value) out.push_back(element.dump());
  return out;
}

}  // namespace

// ---- Event streams ----

// Queues events from any thread and drains them on the server's main
// context, so that every stream sees them in emission order. Each stream
// counts what it was given and not yet written; one that falls behind by
// more than kMaxStreamBacklog is dropped rather than left to grow.
class HarnessServer::StreamSink final : public EventSink {
 public:
  explicit StreamSink(GMainContext* context) : context_(context) {}
  ~StreamSink() override {
    // The handlers go before the reference: a message may live on after the unref, and its signals
    // would then call into a destroyed sink.
    for (auto& client : clients_) {
      g_signal_handlers_disconnect_by_data(client.msg, this);
      g_object_unref(client.msg);
    }
  }

  // Only the call that finds no drain pending schedules one; those that come before it runs just
  // add to the queue. Queue and flag change under one lock, so no chunk is left without a drain to
  // come.
  Status emit(std::string_view event, std::string payload_json) override {
    std::string chunk = "event: ";
    chunk += event;
    // The blank line after the data ends the event. The payload must hold no raw line break, which
    // would end its data line early.
    chunk += "\ndata: ";
    chunk += payload_json;
    chunk += "\n\n";
    bool schedule = false;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(chunk));
      schedule = !scheduled_;
      scheduled_ = true;
    }
    // Called outside the lock, since g_main_context_invoke may run drain at once on this thread,
    // and drain takes the same mutex.
    if (schedule) g_main_context_invoke(context_, &StreamSink::drain, this);
    return {};
  }

  void add_client(SoupServerMessage* msg) {
    // This reference is given back by drop, on_finished or the destructor. The first two also take
    // the client off the list, so it is released once.
    g_object_ref(msg);
    clients_.push_back(Client{msg, 0});
    g_signal_connect(msg, "finished", G_CALLBACK(&StreamSink::on_finished), this);
    g_signal_connect(msg, "wrote-body-data", G_CALLBACK(&StreamSink::on_wrote), this);
  }

 private:
  // unwritten rises when drain appends chunks and falls as libsoup reports bytes written.
  struct Client {
    SoupServerMessage* msg;
    std::size_t unwritten;
  };

  static gboolean drain(gpointer data) {
    auto* self = static_cast<StreamSink*>(data);
    std::deque<std::string> chunks;
    {
      // The swap keeps emitters waiting only briefly. Clearing scheduled_ in the same locked
      // section makes an emission that comes after it schedule a drain of its own.
      std::lock_guard lock(self->mutex_);
      chunks.swap(self->queue_);
      self->scheduled_ = false;
    }
    std::size_t size = 0;
    for (const auto& chunk : chunks) size += chunk.size();
    // Gathered first and dropped after the loop, because drop erases from clients_ while the loop
    // is walking it.
    std::vector<SoupServerMessage*> behind;
    for (auto& client : self->clients_) {
      // The whole batch is weighed before any of it is appended, so a client gets all the chunks
      // or is dropped without them. A backlog of exactly kMaxStreamBacklog is still accepted.
      if (client.unwritten + size > kMaxStreamBacklog) {
        behind.push_back(client.msg);
        continue;
      }
      client.unwritten += size;
      SoupMessageBody* body = soup_server_message_get_response_body(client.msg);
      for (const auto& chunk : chunks) soup_message_body_append(body, SOUP_MEMORY_COPY, chunk.data(), chunk.size());
      // libsoup stops writing a chunked response when it has no chunk left, so new chunks go out
      // only once the message is unpaused.
      soup_server_message_unpause(client.msg);
    }
    for (SoupServerMessage* msg : behind) self->drop(msg);
    return G_SOURCE_REMOVE;
  }

  // Its connection is shut, so the pending write fails and the message
  // ends, freeing what it held.
  void drop(SoupServerMessage* msg) {
    // Comes first so that the finished handler is disconnected; on_finished would otherwise
    // release the same reference again when the shut connection ends the message.
    forget(msg);
    if (GSocket* socket = socket_of(msg)) (void)g_socket_shutdown(socket, TRUE, TRUE, nullptr);
    soup_server_message_unpause(msg);
    g_object_unref(msg);
  }

  void forget(SoupServerMessage* msg) {
    std::erase_if(clients_, [msg](const Client& client) { return client.msg == msg; });
    g_signal_handlers_disconnect_by_data(msg, this);
  }

  static void on_wrote(SoupServerMessage* msg, guint size, gpointer data) {
    auto* self = static_cast<StreamSink*>(data);
    // The greeting sent by serve_events is reported here but was never added to unwritten. With a
    // count of 0 and a report of its 13 bytes, min takes off 0 and the unsigned count does not
    // wrap.
    for (auto& client : self->clients_)
      if (client.msg == msg) client.unwritten -= std::min<std::size_t>(client.unwritten, size);
  }

  static void on_finished(SoupServerMessage* msg, gpointer data) {
    auto* self = static_cast<StreamSink*>(data);
    const bool known = std::any_of(self->clients_.begin(), self->clients_.end(),
                                   [msg](const Client& client) { return client.msg == msg; });
    if (!known) return;
    self->forget(msg);
    g_object_unref(msg);
  }

  GMainContext* context_;
  std::mutex mutex_;
  std::deque<std::string> queue_;
  bool scheduled_ = false;
  std::vector<Client> clients_;  // touched on the main context only
};

// An invocation waiting for its answer, possibly from a worker thread.
struct HarnessServer::Pending {
  // Referenced in serve_invoke and released by the callback that delivers the answer, whether or
  // not the message is still open by then.
  SoupServerMessage* msg;
  bool finished = false;
  ipc::Answer answer;
};

HarnessServer::HarnessServer(const AppContext& context, std::string token, GMainContext* main_context,
                             unsigned idle_seconds)
    : context_(context),
      token_(std::move(token)),
      main_context_(main_context),
      idle_seconds_(idle_seconds),
      sink_(std::make_unique<StreamSink>(main_context)) {}

HarnessServer::~HarnessServer() {
  // The sources go first, so that no callback carrying this object can run once the sockets are
  // closed.
  for (GSource* source : {accept_source_, retry_source_}) {
    if (source == nullptr) continue;
    g_source_destroy(source);
    g_source_unref(source);
  }
  for (GSocket* socket : {listener_, placeholder_}) {
    if (socket == nullptr) continue;
    (void)g_socket_close(socket, nullptr);
    g_object_unref(socket);
  }
  if (placeholder_peer_ >= 0) ::close(placeholder_peer_);
  // sink_ is a member and outlives this body, so streams that end during the disconnect still find
  // the sink their signals point to.
  if (server_ != nullptr) {
    soup_server_disconnect(server_);
    g_object_unref(server_);
  }
}

EventSink& HarnessServer::events() { return *sink_; }

// Returns the port really bound, which differs from the argument when that is 0 and the system
// picks one. The null path in both handler registrations makes them apply to each request.
Result<int> HarnessServer::listen(int port) {
  server_ = soup_server_new("server-header", "korvane-harness", nullptr);
  soup_server_add_early_handler(server_, nullptr, &HarnessServer::on_headers, this, nullptr);
  soup_server_add_handler(server_, nullptr, &HarnessServer::on_request, this, nullptr);
  // Our own listening socket: the server's would stop accepting for good
  // after one failed accept (out of descriptors).
  GError* error = nullptr;
  listener_ = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &error);
  GSocketAddress* address = g_inet_socket_address_new_from_string("127.0.0.1", static_cast<guint>(port));
  bool ok = listener_ != nullptr;
  if (ok) {
    // accept_pending accepts until it is told that it would block; on a blocking socket that last
    // accept would stall the main loop.
    g_socket_set_blocking(listener_, FALSE);
    g_socket_set_listen_backlog(listener_, 128);
    ok = g_socket_bind(listener_, address, TRUE, &error) && g_socket_listen(listener_, &error);
  }
  g_object_unref(address);
  // The server keeps a connection open between requests only while it has a
  // listener of its own: it gets one that nothing can reach.
  int pair[2] = {-1, -1};
  // The peer end is kept open until the destructor: closing it would make the placeholder readable
  // through the hangup, and libsoup watches that socket.
  ok = ok && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0;
  if (ok) {
    placeholder_peer_ = pair[1];
    placeholder_ = g_socket_new_from_fd(pair[0], &error);
    // g_socket_new_from_fd takes over the descriptor only when it succeeds.
    if (placeholder_ == nullptr) ::close(pair[0]);
    ok = placeholder_ != nullptr &&
         soup_server_listen_socket(server_, placeholder_, static_cast<SoupServerListenOptions>(0), &error);
  }
  GSocketAddress* local = ok ? g_socket_get_local_address(listener_, &error) : nullptr;
  // The failures above all end here, because ok being false leaves local null. A failed socketpair
  // sets no GError, hence the fallback text. Whatever was opened stays in the members for the
  // destructor to release.
  if (local == nullptr) {
    AppError failure = io_error();
    failure.internal_cause = error != nullptr ? error->message : "listen failed";
    g_clear_error(&error);
    return failure;
  }
  const int bound = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local));
  g_object_unref(local);
  host_ = "127.0.0.1:" + std::to_string(bound);
  origin_ = "http://" + host_;
  watch_accept();
  return bound;
}

// Runs at the end of listen and again after each rest. Of accept_source_ and retry_source_ at most
// one is set, each holding a reference of its own.
void HarnessServer::watch_accept() {
  accept_source_ = g_socket_create_source(listener_, G_IO_IN, nullptr);
  g_source_set_callback(accept_source_,
                        reinterpret_cast<GSourceFunc>(+[](GSocket*, GIOCondition, gpointer self) -> gboolean {
                          return static_cast<HarnessServer*>(self)->accept_pending() ? G_SOURCE_CONTINUE
                                                                                     : G_SOURCE_REMOVE;
                        }),
                        this, nullptr);
  g_source_attach(accept_source_, main_context_);
}

// Empties the backlog in one go. True keeps the accept source; false means that a timer has taken
// its place.
bool HarnessServer::accept_pending() {
  while (true) {
    GError* error = nullptr;
    GSocket* client = g_socket_accept(listener_, nullptr, &error);
    if (client != nullptr) {
      adopt(client);
      // Gives up only the reference from the accept; adopt took others where the connection is to
      // live on.
      g_object_unref(client);
      continue;
    }
    const bool drained = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
    g_clear_error(&error);
    if (drained) return true;
    // Out of descriptors, most likely: the caller stays in the backlog. The
    // listener would keep waking us at once, so wait a little before trying
    // again; idle connections time out meanwhile.
    g_source_unref(std::exchange(accept_source_, nullptr));
    retry_source_ = g_timeout_source_new(kAcceptRetryMs);
    g_source_set_callback(retry_source_,
                          +[](gpointer self) -> gboolean {
                            auto* server = static_cast<HarnessServer*>(self);
                            g_source_unref(std::exchange(server->retry_source_, nullptr));
                            server->watch_accept();
                            return G_SOURCE_REMOVE;
                          },
                          this, nullptr);
    g_source_attach(retry_source_, main_context_);
    // The source's callback turns this into G_SOURCE_REMOVE, which detaches the accept source
    // whose reference was just given up.
    return false;
  }
}

void HarnessServer::adopt(GSocket* client) {
  // Waiting for a request, or for a client to take what it is sent, ends
  // after this long; a connection whose answer is being worked on waits on
  // nothing and stays.
  g_socket_set_timeout(client, idle_seconds_);
  GSocketAddress* local = g_socket_get_local_address(client, nullptr);
  GSocketAddress* remote = g_socket_get_remote_address(client, nullptr);
  // Either address may be missing, for instance when the client has already gone; the socket is
  // then closed at once.
  if (local != nullptr && remote != nullptr) {
    g_object_set_data_full(G_OBJECT(remote), kSocketKey, g_object_ref(client), g_object_unref);
    GSocketConnection* connection = g_socket_connection_factory_create_connection(client);
    (void)soup_server_accept_iostream(server_, G_IO_STREAM(connection), local, remote, nullptr);
    g_object_unref(connection);
  } else {
    (void)g_socket_close(client, nullptr);
  }
  if (local != nullptr) g_object_unref(local);
  if (remote != nullptr) g_object_unref(remote);
}

// Runs once the headers are in, before any of the body.
void HarnessServer::on_headers(SoupServer*, SoupServerMessage* msg, const char*, GHashTable* query, void* self) {
  auto* server = static_cast<HarnessServer*>(self);
  // Not used here: handle checks again and passes its own result on to serve_file.
  bool set_cookie = false;
  if (!server->authorised(msg, query, &set_cookie)) return refuse_unread(msg, 403, "forbidden");
  SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
  // A request without a body needs no bound, and a declared length is compared before anything is
  // read. Any other encoding tells no size in advance, so its bytes are counted as they come.
  switch (soup_message_headers_get_encoding(headers)) {
    case SOUP_ENCODING_NONE:
      return;
    case SOUP_ENCODING_CONTENT_LENGTH:
      if (soup_message_headers_get_content_length(headers) > static_cast<goffset>(kMaxBodyBytes))
        return refuse_unread(msg, 413, "request body too large");
      return;
    default:
      return count_body(msg);
  }
}

void HarnessServer::on_request(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query,
                               void* self) {
  static_cast<HarnessServer*>(self)->handle(msg, path == nullptr ? "/" : path, query);
}

// Host, and Origin when given, must match first. Then one of three proofs is enough: a bearer
// header, the cookie, or the token in the query of a GET. Only the last asks for the cookie to be
// set, so that the requests which follow a page opened by its address need no token in theirs.
bool HarnessServer::authorised(SoupServerMessage* msg, GHashTable* query, bool* set_cookie) {
  *set_cookie = false;
  if (header(msg, "Host") != host_) return false;
  const std::string origin = header(msg, "Origin");
  // An absent Origin passes, since browsers leave it off ordinary page loads.
  if (!origin.empty() && origin != origin_) return false;
  const std::string auth = header(msg, "Authorization");
  // "Bearer " is seven characters long, so the token starts at index 7.
  if (auth.rfind("Bearer ", 0) == 0 && constant_time_equal(auth.substr(7), token_)) return true;
  // A missing cookie also reads as empty, so an empty value is ruled out before the comparison.
  if (const std::string value = cookie(msg, kCookieName); !value.empty() && constant_time_equal(value, token_))
    return true;
  if (query != nullptr && std::string_view(soup_server_message_get_method(msg)) == "GET") {
    const auto* given = static_cast<const char*>(g_hash_table_lookup(query, "token"));
    if (given != nullptr && constant_time_equal(given, token_)) {
      *set_cookie = true;
      return true;
    }
  }
  return false;
}

void HarnessServer::handle(SoupServerMessage* msg, const std::string& path, GHashTable* query) {
  // One request per connection. A kept connection whose next read fails
  // (the client closed it, or it sat idle past the timeout) is neither read
  // again nor closed by the server library, so a later request on it would
  // wait unread and the descriptor would stay in CLOSE_WAIT.
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Connection", "close");
  bool set_cookie = false;
  if (!authorised(msg, query, &set_cookie)) {
    respond(msg, 403, "text/plain", "forbidden");
    return;
  }
  // The body has been received to its end by now, but only the flag was kept of it.
  if (CountedBody* body = counted_body(msg); body != nullptr && body->too_large) {
    respond(msg, 413, "text/plain", "request body too large");
    return;
  }
  const std::string_view method = soup_server_message_get_method(msg);
  constexpr std::string_view kInvoke = "/invoke/";
  // The method is part of the match: a GET under /invoke/ goes on to serve_file, while a POST to a
  // path not known here ends in the 405 below.
  if (path.rfind(kInvoke, 0) == 0 && method == "POST") {
    const std::string command = path.substr(kInvoke.size());
    // Names starting with "plugin:" are answered by the harness itself and do not reach handler_.
    if (command.rfind("plugin:", 0) == 0) serve_shell_operation(msg, command);
    else serve_invoke(msg, command);
    return;
  }
  if (path == "/events" && method == "GET") return serve_events(msg);
  if (path == kBridgeScriptPath && method == "GET") {
    respond(msg, 200, "text/javascript", bridge_script());
    return;
  }
  if (path.rfind("/__harness/", 0) == 0) return serve_test_endpoint(msg, path);
  if (method == "GET" || method == "HEAD") return serve_file(msg, path, set_cookie);
  respond(msg, 405, "text/plain", "method not allowed");
}

void HarnessServer::serve_invoke(SoupServerMessage* msg, const std::string& command) {
  if (handler_ == nullptr) {
    respond_json(msg, 400, json_quote("the harness has no dispatcher"));
    return;
  }
  auto pending = std::make_shared<Pending>();
  pending->msg = msg;
  // This reference belongs to the reply and keeps the message valid even if the client leaves
  // first.
  g_object_ref(msg);
  // Without the pause libsoup would send the response as soon as this handler returns, before
  // there is an answer.
  soup_server_message_pause(msg);
  watch_for_hangup(msg, main_context_);
  // The message may end (client gone) before the answer; then it is dropped.
  auto* finished_flag = new std::shared_ptr<Pending>(pending);
  g_signal_connect_data(
      msg, "finished", G_CALLBACK(+[](SoupServerMessage*, gpointer data) {
        (*static_cast<std::shared_ptr<Pending>*>(data))->finished = true;
      }),
      finished_flag, +[](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Pending>*>(data); },
      static_cast<GConnectFlags>(0));

  GMainContext* context = main_context_;
  // May run on any thread, as it only stores the answer and posts the rest to the main context. It
  // has to be called exactly once for each invocation, because its callback releases the one
  // reference taken above.
  auto reply = [pending, context](ipc::Answer answer) {
    auto* slot = new std::shared_ptr<Pending>(pending);
    (*slot)->answer = std::move(answer);
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
          auto& p = *static_cast<std::shared_ptr<Pending>*>(data);
          // Set by the message's finished signal and read here in the main context, so the flag
          // needs no lock.
          if (!p->finished) {
            // The bridge script resolves or rejects by this status: 200 gives the success value,
            // 400 the failure value.
            respond_json(p->msg, p->answer.ok ? 200 : 400, p->answer.json);
            soup_server_message_unpause(p->msg);
          }
          g_object_unref(p->msg);
          return G_SOURCE_REMOVE;
        },
        slot, +[](gpointer data) { delete static_cast<std::shared_ptr<Pending>*>(data); });
  };
  const std::string body = request_body(msg);
  // An empty body is passed on as an empty object. When invoke returns false the reply is made
  // here, so it must not have used reply itself.
  if (!handler_->invoke(command, body.empty() ? std::string_view("{}") : std::string_view(body), reply)) {
    reply(ipc::Answer{false, json_quote("command " + command + " not found")});
  }
}

void HarnessServer::serve_shell_operation(SoupServerMessage* msg, const std::string& operation) {
  if (!context_.capability.permits("main", operation)) {
    respond_json(msg, 400, json_quote(operation + " not allowed on window `main`"));
    return;
  }
  // Guards the dialog answers, the recorded window operations and the maximized flag, which
  // serve_test_endpoint reaches in part as well.
  std::lock_guard lock(test_mutex_);
  if (operation == "plugin:dialog|open" || operation == "plugin:dialog|save") {
    // Answers are used up in the order they were queued, one for each dialog; with none left the
    // dialog answers null.
    std::string answer = "null";
    if (!dialog_answers_.empty()) {
      answer = std::move(dialog_answers_.front());
      dialog_answers_.pop_front();
    }
    respond_json(msg, 200, answer);
    return;
  }
  if (operation == "plugin:event|listen") {
    respond_json(msg, 200, "0");
    return;
  }
  // "plugin:window|toggle_maximize" gives toggle_maximize. Without a bar, npos + 1 wraps to 0 and
  // the whole name is kept.
  const std::string name = operation.substr(operation.find('|') + 1);
  if (operation.rfind("plugin:window|", 0) == 0) window_ops_.push_back(name);
  if (name == "toggle_maximize") maximized_ = !maximized_;
  // After one toggle_maximize, is_maximized answers true, and after a second one false. Other
  // operations that get this far answer null.
  respond_json(msg, 200, name == "is_maximized" ? (maximized_ ? "true" : "false") : "null");
}

void HarnessServer::serve_events(SoupServerMessage* msg) {
  soup_server_message_set_status(msg, 200, nullptr);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
  soup_message_headers_set_content_type(headers, "text/event-stream", nullptr);
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  SoupMessageBody* body = soup_server_message_get_response_body(msg);
  // Otherwise libsoup would keep each chunk it has written, and a long-lived stream would grow
  // without end.
  soup_message_body_set_accumulate(body, FALSE);
  // A line that starts with a colon is a comment in an event stream, so it raises no event in the
  // page. It gives the response something to send at once.
  static constexpr std::string_view kHello = ": connected\n\n";
  soup_message_body_append(body, SOUP_MEMORY_STATIC, kHello.data(), kHello.size());
  // Added after the greeting, so events always follow it. The body is left incomplete, which keeps
  // the stream open.
  sink_->add_client(msg);
  watch_for_hangup(msg, main_context_);
}

void HarnessServer::serve_file(SoupServerMessage* msg, const std::string& path, bool set_cookie) {
  auto served = shell::serve_embedded_file(context_, path);
  if (!served) {
    respond(msg, 500, "text/plain", "asset failure");
    return;
  }
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  std::string body = std::move(served->body);
  // A file that comes with a policy is treated as a page: it gets new nonces for each response and
  // the bridge script.
  if (served->content_security_policy) {
    auto nonces = fresh_csp_nonces();
    if (!nonces) {
      respond(msg, 500, "text/plain", "no randomness");
      return;
    }
    // Our own origin stands in for the window's IPC endpoint.
    const std::string policy =
        page_security_policy(content_security_policy(origin_), context_.assets.script_hash, *nonces);
    soup_message_headers_replace(headers, "Content-Security-Policy", policy.c_str());
    const std::string tag = "<script src=\"" + std::string(kBridgeScriptPath) + "\"></script>";
    // "<head>" is six characters long, so the tag lands right behind it, or at the very start when
    // there is none. A plain script tag runs before later parts of the page are parsed, so
    // window.__KORVANE__ exists for the scripts after it.
    const auto head = body.find("<head>");
    body.insert(head == std::string::npos ? 0 : head + 6, tag);
  }
  // Carries the token for later requests. HttpOnly hides it from page scripts, and SameSite=Strict
  // keeps browsers from sending it with requests that other sites start.
  if (set_cookie) {
    const std::string value = std::string(kCookieName) + "=" + token_ + "; HttpOnly; SameSite=Strict; Path=/";
    soup_message_headers_append(headers, "Set-Cookie", value.c_str());
  }
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  respond(msg, 200, served->mime, body);
}

void HarnessServer::serve_test_endpoint(SoupServerMessage* msg, const std::string& path) {
  const std::string_view method = soup_server_message_get_method(msg);
  if (path == "/__harness/dialog-answers" && method == "POST") {
    auto answers = request_body(msg);
    // The body is a JSON array; each element is queued as its own JSON text.
    auto parsed = nlohmann_parse_array(answers);
    if (!parsed) {
      respond(msg, 400, "text/plain", "expected a JSON array");
      return;
    }
    // Reached only when the whole array parsed, so a bad body queues nothing. An array of two
    // serves the next two dialogs.
    std::lock_guard lock(test_mutex_);
    for (auto& answer : *parsed) dialog_answers_.push_back(std::move(answer));
    respond_json(msg, 200, "null");
    return;
  }
  if (path == "/__harness/drop" && method == "POST") {
    // Passed on as received, without parsing. Both events carry the same text, and the sink's
    // queue keeps the enter ahead of the drop.
    const std::string payload = request_body(msg);
    (void)sink_->emit("shell://drag-enter", payload);
    (void)sink_->emit("shell://drag-drop", payload);
    respond_json(msg, 200, "null");
    return;
  }
  if (path == "/__harness/window-ops" && method == "GET") {
    // Reading leaves the list as it is, so a second request shows the earlier operations again.
    std::lock_guard lock(test_mutex_);
    JsonWriter w;
    w.begin_array();
    for (const auto& op : window_ops_) w.value(op);
    w.end_array();
    respond_json(msg, 200, w.str());
    return;
  }
  if (path == "/__harness/launcher" && method == "GET") {
    respond_json(msg, 200, launcher_ != nullptr ? launcher_->calls_json() : "[]");
    return;
  }
  respond(msg, 404, "text/plain", "not found");
}

}  // namespace korvane::harness
