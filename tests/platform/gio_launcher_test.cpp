// The desktop launcher against real GIO and a real D-Bus: a private bus with
// a small FileManager1 service of the test's own, and a child process whose
// default applications are two recorders of the test's own (so that no real
// application is ever started).
#include "platform/gio_launcher.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "support/private_bus.h"
#include "support/temp_dir.h"

// POSIX leaves this declaration to the program; the launch test copies the variables from here for
// its child.
extern char** environ;

namespace korvane::platform {
namespace {

using namespace std::chrono_literals;
using korvane::testing::PrivateBus;
using korvane::testing::TempDir;

// GDBus matches incoming calls against this description, so its argument types must agree with the
// format string that on_call unpacks: an array of strings, then one string.
constexpr const char* kInterfaceXml =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
    "<arg type='s' name='startup_id' direction='in'/></method>"
    "</interface></node>";

// A file manager on the private bus that records each ShowItems call and
// answers it as told, on a thread and main context of its own.
class FakeFileManager {
 public:
  // Never keeps the invocation open without a reply, so the caller has to give up by itself.
  enum class Answer { Done, Error, Never };
  struct Call {
    std::vector<std::string> uris;
    std::string startup_id;
    bool operator==(const Call&) const = default;
  };

  // Returns only once the service thread has reported whether it owns the bus name, so a test can
  // call the service right after construction.
  FakeFileManager(const std::string& address, Answer answer) : answer_(answer) {
    std::promise<bool> ready;
    auto started = ready.get_future();
    // Started in the body rather than in the initializer list, because the members declared after
    // thread_, such as the mutex and the call list, must exist before run() uses them.
    thread_ = std::thread([this, address, &ready] { run(address, ready); });
    if (!started.get()) {
      // The destructor does not run when a constructor throws, and destroying a thread that is
      // still joinable would end the process.
      thread_.join();
      throw std::runtime_error("the file manager could not take its name");
    }
  }

  ~FakeFileManager() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // Returns a copy made under the lock, since the service thread may append at the same time.
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void run(const std::string& address, std::promise<bool>& ready) {
    // GDBus delivers an object's calls to the context that is the thread default at registration.
    // Pushing it first makes on_call run on this thread, inside loop_.
    g_main_context_push_thread_default(context_);
    g_autoptr(GError) error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    bool owned = false;
    guint registration = 0;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterfaceXml, nullptr);
    if (connection != nullptr) {
      static const GDBusInterfaceVTable vtable = {&FakeFileManager::on_call, nullptr, nullptr, {}};
      // The object is registered before the name is requested, so a caller that finds the name
      // also finds the object.
      registration = g_dbus_connection_register_object(connection, "/org/freedesktop/FileManager1",
                                                       node->interfaces[0], &vtable, this, nullptr, nullptr);
      g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.FileManager1", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      // Stays 0 when the request itself fails, which then counts as not owning the name.
      guint32 code = 0;
      if (reply != nullptr) g_variant_get(reply, "(u)", &code);
      owned = registration != 0 && code == 1;  // the primary owner
    }
    // Set on failure too, otherwise the constructor would wait forever.
    ready.set_value(owned);
    if (owned) g_main_loop_run(loop_);

    // Each invocation kept by Never still needs its one reply, which also releases it. This
    // happens after the loop has ended and before the connection closes.
    for (GDBusMethodInvocation* held : held_) {
      g_dbus_method_invocation_return_dbus_error(held, "org.freedesktop.DBus.Error.Failed", "stopping");
    }
    if (registration != 0) g_dbus_connection_unregister_object(connection, registration);
    if (connection != nullptr) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(context_);
  }

  // A C callback cannot be a member function, so the object arrives through the user data given at
  // registration. The call is recorded first and then answered according to answer_.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self_pointer) {
    auto* self = static_cast<FakeFileManager*>(self_pointer);
    if (g_strcmp0(method, "ShowItems") != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
      return;
    }
    g_auto(GStrv) uris = nullptr;
    const gchar* startup_id = nullptr;
    // The first part of the format allocates a new string array, which g_auto frees; the second
    // only borrows from parameters, so the startup id is copied into the call below.
    g_variant_get(parameters, "(^as&s)", &uris, &startup_id);
    Call call;
    for (gchar** uri = uris; *uri != nullptr; ++uri) call.uris.emplace_back(*uri);
    call.startup_id = startup_id;
    {
      // Recorded before the reply goes out, so a test whose reveal has returned already finds the
      // call in calls(). The lock is released before answering.
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back(std::move(call));
    }
    switch (self->answer_) {
      case Answer::Done:
        // A null value stands for an empty result, which fits a method declared without output
        // arguments.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        break;
      case Answer::Error:
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "no window");
        break;
      case Answer::Never:
        self->held_.push_back(invocation);
        break;
    }
  }

  Answer answer_;
  // Must stay declared before loop_, whose initializer uses it.
  GMainContext* context_ = g_main_context_new();
  GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Call> calls_;
  std::vector<GDBusMethodInvocation*> held_;  // touched on the service thread only
};

// The real reveal, with the folder openings of its fallback recorded.
class RecordingFallback final : public GioLauncher {
 public:
  using GioLauncher::GioLauncher;
  // Nothing is launched here: the folder is noted even when the failure is then simulated, so
  // tests can see both that the fallback was tried and with which path.
  Status open_path(const std::string& path) override {
    opened.push_back(path);
    if (fail) return io_error();
    return {};
  }
  std::vector<std::string> opened;
  bool fail = false;
};

// Spaces, '#', '%', '?' and a non-ASCII letter all have to be escaped in a URI, yet must reach the
// fallback unescaped.
const std::string kOddFolder = "/tmp/a b #1";
const std::string kOddPath = kOddFolder + "/100% sûr?.txt";

TEST(FileUri, EscapesWhatAUriReservesAndLeadsBackToThePath) {
  // A path that already looks escaped is taken literally: the '%' of "%41" becomes "%25", giving
  // "%2541". Left alone, it would lead back to "/x/A".
  const std::map<std::string, std::string> cases = {
      {kOddPath, "file:///tmp/a%20b%20%231/100%25%20s%C3%BBr%3F.txt"},
      {"/", "file:///"},
      {"/x/%41", "file:///x/%2541"},
  };
  for (const auto& [path, uri] : cases) {
    SCOPED_TRACE(path);
    const std::optional<std::string> built = file_uri_for_path(path);
    ASSERT_TRUE(built);
    EXPECT_EQ(*built, uri);
    g_autoptr(GFile) back = g_file_new_for_uri(built->c_str());
    g_autofree gchar* back_path = g_file_get_path(back);
    ASSERT_NE(back_path, nullptr);
    EXPECT_EQ(std::string(back_path), path);
  }
  // An empty path, a relative one and one with a NUL inside. The explicit length 4 keeps the NUL,
  // which a plain C string would cut to "/a". The refusal must come before the fallback, so no
  // folder is opened.
  for (const std::string& refused : {std::string(), std::string("a.txt"), std::string("/a\0b", 4)}) {
    EXPECT_FALSE(file_uri_for_path(refused));
    RecordingFallback launcher("unix:path=/nonexistent");
    EXPECT_FALSE(launcher.reveal_path(refused));
    EXPECT_TRUE(launcher.opened.empty());
  }
}

TEST(GioReveal, AsksTheFileManagerOverTheBusForTheItemsUri) {
  PrivateBus bus;
  FakeFileManager manager(bus.address(), FakeFileManager::Answer::Done);
  RecordingFallback launcher(bus.address());
  ASSERT_TRUE(launcher.reveal_path(kOddPath));
  // Exactly one call is expected, with the escaped URI as its single item and an empty startup id.
  EXPECT_EQ(manager.calls(), (std::vector<FakeFileManager::Call>{{{*file_uri_for_path(kOddPath)}, ""}}));
  EXPECT_TRUE(launcher.opened.empty());
}

TEST(GioReveal, OpensTheParentFolderWhenNoFileManagerTakesTheCall) {
  PrivateBus bus;
  struct Case {
    const char* name;
    // Empty means that no service is started for the case.
    std::optional<FakeFileManager::Answer> manager;
    std::string address;
  };
  const std::vector<Case> cases = {
      {"nobody owns the name", std::nullopt, bus.address()},
      {"the file manager refuses", FakeFileManager::Answer::Error, bus.address()},
      {"the file manager never answers", FakeFileManager::Answer::Never, bus.address()},
      {"no bus at that address", std::nullopt, "unix:path=/nonexistent/korvane-bus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one iteration only: its destruction closes the connection and so frees the bus
    // name for the next case.
    std::optional<FakeFileManager> manager;
    if (c.manager) manager.emplace(bus.address(), *c.manager);
    RecordingFallback launcher(c.address, 300ms);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(launcher.reveal_path(kOddPath));
    // GDBus waits about 25 seconds by default, so the case without an answer passes only if the
    // launcher gives up much sooner.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(launcher.opened, std::vector<std::string>{kOddFolder});
    // Shows that the manager was really asked, once, before the folder was opened instead.
    if (manager) {
      EXPECT_EQ(manager->calls().size(), 1u);
    }
  }

  // No manager is left on the bus here, so with the fallback failing as well both ways are
  // exhausted and the caller gets one error for the two.
  RecordingFallback failing(bus.address());
  failing.fail = true;
  auto both = failing.reveal_path(kOddPath);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().code, ErrorCode::Io);
  EXPECT_EQ(both.error().message, "Aucun gestionnaire de fichiers n’a répondu.");

  RecordingFallback top(bus.address());
  EXPECT_FALSE(top.reveal_path("/"));  // no parent folder to fall back on
  EXPECT_TRUE(top.opened.empty());
}

// Runs in a child process with its own desktop configuration (see below);
// disabled so that it never runs by itself.
TEST(GioOpenChild, DISABLED_OpensTheTargetsWithTheirDefaultApplications) {
  // Set by the parent test; without it the child fails here instead of writing its entries to some
  // other place.
  const char* root_env = std::getenv("KORVANE_LAUNCH_ROOT");
  ASSERT_NE(root_env, nullptr);
  const std::string root = root_env;
  const std::string file = root + "/docs/#1 100% ?.txt";
  const std::string folder = root + "/dir # ?";

  g_autoptr(GFile) target = g_file_new_for_path(file.c_str());
  // The type is asked of GIO rather than assumed, because it depends on the MIME data this
  // configuration can see, and the default application must be registered for that same type.
  g_autoptr(GFileInfo) info =
      g_file_query_info(target, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE, G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
  ASSERT_NE(info, nullptr);
  const std::string type = g_file_info_get_content_type(info);

  // Writes a desktop entry whose program copies what it is given to a known place. GIO puts the
  // local path where %f stands, so the copy proves which target was passed.
  auto recorder = [&](const std::string& name, const std::string& exec, const std::string& mime) {
    std::ofstream(root + "/data/applications/" + name)
        << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=" << exec << "\nMimeType=" << mime
        << ";\nTerminal=false\nNoDisplay=true\n";
  };
  recorder("korvane-file-recorder.desktop", "/usr/bin/cp %f " + root + "/opened-file", type);
  recorder("korvane-folder-recorder.desktop", "/usr/bin/cp -r %f " + root + "/opened-folder", "inode/directory");
  // Ties each type to its recorder. The entries and this list must be in place before the first
  // launch below.
  std::ofstream(root + "/config/mimeapps.list") << "[Default Applications]\n"
                                                << type << "=korvane-file-recorder.desktop\n"
                                                << "inode/directory=korvane-folder-recorder.desktop\n";

  GioLauncher launcher;
  ASSERT_TRUE(launcher.open_path(file));
  ASSERT_TRUE(launcher.open_path(folder));
  EXPECT_FALSE(launcher.open_path("docs/relative.txt"));

  // No entry of this configuration handles the type: the message says so.
  std::ofstream(root + "/docs/plan.korvane-unknown") << "\x01\x02";
  auto unhandled = launcher.open_path(root + "/docs/plan.korvane-unknown");
  ASSERT_FALSE(unhandled);
  EXPECT_EQ(unhandled.error().code, ErrorCode::Io);
  EXPECT_EQ(unhandled.error().message, "Aucune application n’est associée à ce type de fichier.");
}

using testing::read_file;

// Runs this same test binary again as a child, because GLib reads the XDG folders once per process
// and setting them here could come too late. The child launches the targets, and this test then
// looks for the copies the recorders leave.
TEST(GioOpen, StartsTheDefaultApplicationWithTheExactPath) {
  TempDir root;
  for (const char* folder : {"data/applications", "config", "sysdata", "sysconfig"}) root.make_dir(folder);
  root.write("docs/#1 100% ?.txt", "the file to open");
  root.write("dir # ?/inside.txt", "in the folder");
  PrivateBus bus;

  std::map<std::string, std::string> env;
  // Goes through a map so that the values set below replace inherited ones instead of appearing
  // twice. Only the first '=' separates: "A=b=c" gives the key "A" and the value "b=c".
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto equals = text.find('=');
    if (equals != std::string::npos) env[text.substr(0, equals)] = text.substr(equals + 1);
  }
  env["HOME"] = root.path();
  env["XDG_DATA_HOME"] = root.join("data");
  env["XDG_CONFIG_HOME"] = root.join("config");
  env["XDG_DATA_DIRS"] = root.join("sysdata");  // no system application can be chosen
  env["XDG_CONFIG_DIRS"] = root.join("sysconfig");
  env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  env["KORVANE_LAUNCH_ROOT"] = root.path();
  // GLib keeps process-wide singletons that a leak check would report.
  env["ASAN_OPTIONS"] = env["ASAN_OPTIONS"].empty() ? "detect_leaks=0" : env["ASAN_OPTIONS"] + ":detect_leaks=0";
  std::vector<std::string> env_text;
  for (const auto& [key, value] : env) env_text.push_back(key + "=" + value);
  std::vector<char*> envp;
  // Pointers are taken only once env_text is complete, since a growing vector would move its
  // strings and leave them dangling.
  for (std::string& text : env_text) envp.push_back(text.data());
  envp.push_back(nullptr);

  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=GioOpenChild.DISABLED_OpensTheTargetsWithTheirDefaultApplications";
  // The child test has the DISABLED_ prefix, so the filter alone would select it without running
  // it.
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), disabled.data(), nullptr};
  pid_t child = -1;
  ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  // With -1, WIFEXITED is false, and waitpid leaves the value alone while the child still runs.
  // After 600 rounds of 100 ms, about a minute, the child is therefore killed and the test fails.
  int status = -1;
  for (int waited = 0; waited < 600; ++waited) {
    if (::waitpid(child, &status, WNOHANG) == child) break;
    std::this_thread::sleep_for(100ms);
  }
  if (!WIFEXITED(status)) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the child did not finish";
  }
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the child's launches failed";

  // The recorders run on their own; give them a moment.
  const std::string opened_file = root.join("opened-file");
  // The destination does not exist yet, so cp -r creates it as the copy itself and inside.txt lies
  // directly in it.
  const std::string opened_folder = root.join("opened-folder/inside.txt");
  for (int waited = 0; waited < 100; ++waited) {
    if (std::filesystem::exists(opened_file) && std::filesystem::exists(opened_folder)) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(read_file(opened_file), "the file to open");
  EXPECT_EQ(read_file(opened_folder), "in the folder");
}

}  // namespace
}  // namespace korvane::platform
