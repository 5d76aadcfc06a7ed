#include "platform/thumbnailer_sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>

#include "platform/descriptors.h"

namespace korvane::platform {
namespace {

// Descriptors as bwrap sees them.
constexpr int kFilterFd = 3;
constexpr int kInputFd = 4;
constexpr int kOutputFd = 5;
// The child still writes through some of this process's descriptors after
// they are moved to the numbers above (its cgroups'), and another thread's
// close may free one of those numbers at any moment: every descriptor handed
// to the child is kept at or above this one, where nothing is moved onto it.
constexpr int kFirstUnmovedFd = kOutputFd + 1;
// The writable places live in memory, each of a bounded size.
constexpr std::uint64_t kPrivateTmpBytes = std::uint64_t{64} << 20;
constexpr std::uint64_t kSharedMemoryBytes = std::uint64_t{16} << 20;
constexpr const char* kShell = "/bin/sh";
// Inputs up to this size are copied into the sandbox.
constexpr std::uint64_t kCopiedInputBytes = std::uint64_t{32} << 20;
constexpr const char* kSandboxPath = "/usr/bin:/bin";
// Where a bare program name is looked for on the host; all under /usr.
constexpr std::string_view kProgramFolders[] = {"/usr/local/bin", "/usr/bin", "/bin"};

struct GObjectDelete {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectDelete>;

struct ErrorDelete {
  void operator()(GError* e) const { g_error_free(e); }
};

struct FilterRelease {
  void operator()(void* ctx) const { seccomp_release(static_cast<scmp_filter_ctx>(ctx)); }
};

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Visible inside without a bind of its own (links resolved).
bool visible_inside(std::string_view real) {
  for (std::string_view root : {"/usr/", "/bin/", "/sbin/", "/lib"}) {
    if (starts_with(real, root)) return true;
  }
  return false;
}

// The blocklist. Everything else a decoder may do is left to the namespaces.
std::optional<std::vector<std::uint8_t>> compile_filter() {
  std::unique_ptr<void, FilterRelease> ctx(seccomp_init(SCMP_ACT_ALLOW));
  if (!ctx) return std::nullopt;
  const uint32_t refuse = SCMP_ACT_ERRNO(EPERM);
  static constexpr const char* kRefused[] = {
      // tracing and reading other processes
      "ptrace", "process_vm_readv", "process_vm_writev", "kcmp", "pidfd_getfd",
      // the file system tree and namespaces
      "mount", "umount", "umount2", "pivot_root", "chroot", "move_mount", "open_tree", "fsopen",
      "fsconfig", "fsmount", "fspick", "mount_setattr", "unshare", "setns",
      "name_to_handle_at", "open_by_handle_at",
      // the kernel keyring
      "keyctl", "add_key", "request_key",
      // the kernel itself
      "bpf", "perf_event_open", "userfaultfd", "init_module", "finit_module", "delete_module",
      "kexec_load", "kexec_file_load", "reboot", "swapon", "swapoff", "acct", "syslog",
      "quotactl", "lookup_dcookie", "uselib", "iopl", "ioperm", "io_uring_setup",
      "io_uring_enter", "io_uring_register",
      // the machine's clock and names
      "settimeofday", "clock_settime", "clock_adjtime", "adjtimex", "sethostname",
      "setdomainname",
      // segment descriptors of one's own, old tricks around exploit defences
      "modify_ldt"};
  for (const char* name : kRefused) {
    const int nr = seccomp_syscall_resolve_name(name);
    if (nr == __NR_SCMP_ERROR) continue;  // unknown to this libseccomp
    if (seccomp_rule_add(ctx.get(), refuse, nr, 0) != 0) return std::nullopt;
  }
  bool ok = true;
  auto add = [&](uint32_t action, int nr, scmp_arg_cmp cmp) {
    ok = ok && seccomp_rule_add(ctx.get(), action, nr, 1, cmp) == 0;
  };
  // New namespaces through clone; clone3 hides its flags from the filter, so
  // it answers "not implemented" and the C library falls back to clone.
  for (const unsigned long flag : {CLONE_NEWNS, CLONE_NEWUSER, CLONE_NEWPID, CLONE_NEWNET,
                                   CLONE_NEWIPC, CLONE_NEWUTS, CLONE_NEWCGROUP}) {
    add(refuse, SCMP_SYS(clone), SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag));
  }
  ok = ok && seccomp_rule_add(ctx.get(), SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0;
  // A personality turns address randomisation off or makes data executable;
  // asking for the current one changes nothing.
  add(refuse, SCMP_SYS(personality), SCMP_A0(SCMP_CMP_NE, 0xFFFFFFFFul));
  // Sockets stay on this side of the sandbox: no network family at all.
  add(SCMP_ACT_ERRNO(EAFNOSUPPORT), SCMP_SYS(socket), SCMP_A0(SCMP_CMP_NE, AF_UNIX));
  // Typing into the terminal the program was started from.
  add(refuse, SCMP_SYS(ioctl), SCMP_A1(SCMP_CMP_MASKED_EQ, 0xFFFFFFFFu, TIOCSTI));
  add(refuse, SCMP_SYS(ioctl), SCMP_A1(SCMP_CMP_MASKED_EQ, 0xFFFFFFFFu, TIOCLINUX));
  if (!ok) return std::nullopt;

  UniqueFd fd(memfd_create("korvane-seccomp", MFD_CLOEXEC));
  if (!fd.valid() || seccomp_export_bpf(ctx.get(), fd.get()) != 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_size <= 0) return std::nullopt;
  std::vector<std::uint8_t> program(static_cast<std::size_t>(st.st_size));
  if (::pread(fd.get(), program.data(), program.size(), 0) != static_cast<ssize_t>(program.size())) {
    return std::nullopt;
  }
  return program;
}

// A copy of `fd` at or above kFirstUnmovedFd.
UniqueFd unmoved_copy(int fd) {
  return UniqueFd(fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstUnmovedFd) : -1);
}

// A fresh descriptor for each run: bwrap reads the program from it.
UniqueFd filter_descriptor(const std::vector<std::uint8_t>& program) {
  UniqueFd fd = unmoved_copy(UniqueFd(memfd_create("korvane-seccomp", MFD_CLOEXEC)).get());
  if (!fd.valid()) return fd;
  std::size_t written = 0;
  while (written < program.size()) {
    const ssize_t n = ::write(fd.get(), program.data() + written, program.size() - written);
    if (n <= 0) return UniqueFd();
    written += static_cast<std::size_t>(n);
  }
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return UniqueFd();
  return fd;
}

// The arguments that build the sandbox, up to the program.
std::vector<std::string> sandbox_arguments(const std::string& bwrap) {
  std::vector<std::string> args = {
      bwrap, "--unshare-all", "--unshare-user", "--uid", "65534", "--gid", "65534",
      "--cap-drop", "ALL", "--die-with-parent", "--new-session", "--clearenv",
      "--setenv", "PATH", kSandboxPath, "--setenv", "HOME", "/tmp", "--setenv", "TMPDIR", "/tmp",
      "--ro-bind", "/usr", "/usr"};
  // Merged /usr keeps links at the top; older layouts have real folders.
  for (const char* top : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
    struct stat st {};
    if (::lstat(top, &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t n = ::readlink(top, target, sizeof target - 1);
      if (n <= 0) continue;
      args.insert(args.end(), {"--symlink", std::string(target, static_cast<std::size_t>(n)), top});
    } else if (S_ISDIR(st.st_mode)) {
      args.insert(args.end(), {"--ro-bind", top, top});
    }
  }
  // The loader's cache, the links of program alternatives, and fonts.
  for (const char* system : {"/etc/ld.so.cache", "/etc/alternatives", "/etc/fonts",
                             "/var/cache/fontconfig"}) {
    args.insert(args.end(), {"--ro-bind-try", system, system});
  }
  args.insert(args.end(), {"--proc", "/proc", "--dev", "/dev", "--size", std::to_string(kSharedMemoryBytes),
                           "--tmpfs", "/dev/shm", "--remount-ro", "/dev", "--size",
                           std::to_string(kPrivateTmpBytes), "--tmpfs", "/tmp", "--dir", kSandboxOutputFolder,
                           "--chdir", "/tmp", "--seccomp", std::to_string(kFilterFd)});
  return args;
}

// The end of the arguments: / made read-only once every mount point in it is
// made, then the shell that runs `argv` with a count of processes and copies
// its picture out once it succeeded. The count is set inside, where the
// kernel counts the processes of the sandbox's own user namespace: set before
// bwrap, it would count every process and thread the user has.
void finish_arguments(std::vector<std::string>& args, const std::vector<std::string>& argv,
                      const SandboxLimits& limits) {
  const std::string runner = "/usr/bin/prlimit --nproc=" + std::to_string(limits.processes) + " -- \"$@\" " +
                             std::to_string(kOutputFd) + ">&- && exec cat " + kSandboxOutput + " >&" +
                             std::to_string(kOutputFd);
  args.insert(args.end(), {"--remount-ro", "/", "--", kShell, "-c", runner, "sh"});
  args.insert(args.end(), argv.begin(), argv.end());
}

// A cgroup of one run's own below this process's, in each hierarchy that
// bounds processes or memory and lets this process make one (root, or a
// tree handed to the user); nothing where none can be had.
class SandboxGroup {
 public:
  explicit SandboxGroup(const SandboxLimits& limits) {
    std::ifstream own("/proc/self/cgroup");
    std::string line;
    bool pids = false;
    bool memory = false;
    while (std::getline(own, line)) {
      const std::size_t first = line.find(':');
      const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
      if (second == std::string::npos) continue;
      const std::string controllers = line.substr(first + 1, second - first - 1);
      const std::string path = line.substr(second + 1);
      if (controllers.empty()) {
        // The unified hierarchy: both bounds in one folder, where the parent hands them down.
        for (const char* root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
          const std::string parent = std::string(root) + (path == "/" ? "" : path);
          const std::string handed = read_text(parent + "/cgroup.subtree_control");
          if (!has_word(handed, "pids") || !has_word(handed, "memory")) continue;
          if (make(parent, {{"pids.max", std::to_string(limits.processes)},
                            {"memory.max", std::to_string(limits.memory)},
                            {"memory.swap.max", "0"}})) {
            pids = memory = true;
          }
          break;
        }
        continue;
      }
      const std::string parent = "/sys/fs/cgroup/" + controllers + (path == "/" ? "" : path);
      if (!pids && has_word(controllers, "pids")) {
        pids = make(parent, {{"pids.max", std::to_string(limits.processes)}});
      } else if (!memory && has_word(controllers, "memory")) {
        memory = make(parent, {{"memory.limit_in_bytes", std::to_string(limits.memory)},
                               {"memory.memsw.limit_in_bytes", std::to_string(limits.memory)}});
      }
    }
    whole_ = pids && memory;
  }
  ~SandboxGroup() {
    for (const std::string& folder : folders_) {
      // What is left of the sandbox, then the folder once the kernel let it go.
      for (int attempt = 0; attempt < 200; ++attempt) {
        std::istringstream procs(read_text(folder + "/cgroup.procs"));
        for (long pid = 0; procs >> pid;) {
          if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
        if (::rmdir(folder.c_str()) == 0 || errno == ENOENT) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }
  SandboxGroup(const SandboxGroup&) = delete;
  SandboxGroup& operator=(const SandboxGroup&) = delete;

  // Opened before the fork: the child writes itself into each.
  const std::vector<UniqueFd>& joins() const { return joins_; }
  // Processes and memory both bounded for the sandbox as a whole.
  bool whole() const { return whole_; }

 private:
  static std::string read_text(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static bool has_word(const std::string& text, std::string_view word) {
    std::string spaced = " " + text + " ";
    std::replace(spaced.begin(), spaced.end(), ',', ' ');
    std::replace(spaced.begin(), spaced.end(), '\n', ' ');
    return spaced.find(" " + std::string(word) + " ") != std::string::npos;
  }
  static bool write_text(const std::string& path, const std::string& text) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    return fd.valid() && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  // A folder of this run's own below `parent`, with its bounds; the first
  // bound is needed, the others are there only where the kernel offers them
  // (swap accounting). A name may be taken already: by a process of another
  // pid namespace, or left by an earlier process of this pid that was killed.
  bool make(const std::string& parent, const std::vector<std::pair<std::string, std::string>>& bounds) {
    static std::atomic<unsigned> next{0};
    std::string folder;
    for (int attempt = 0;; ++attempt) {
      folder = parent + "/korvane-thumbnailer-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
      if (::mkdir(folder.c_str(), 0700) == 0) break;
      if (errno != EEXIST || attempt == 64) return false;
    }
    const UniqueFd opened(::open((folder + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
    UniqueFd join = unmoved_copy(opened.get());
    bool bounded = join.valid();
    for (std::size_t i = 0; bounded && i < bounds.size(); ++i) {
      bounded = write_text(folder + "/" + bounds[i].first, bounds[i].second) || i > 0;
    }
    if (!bounded) {
      ::rmdir(folder.c_str());
      return false;
    }
    folders_.push_back(folder);
    joins_.push_back(std::move(join));
    return true;
  }

  std::vector<std::string> folders_;
  std::vector<UniqueFd> joins_;
  bool whole_ = false;
};

struct ChildLimits {
  rlimit address_space;
  rlimit cpu;
  rlimit file_size;
  const int* joins;  // cgroup.procs of the run's cgroups
  std::size_t join_count;
};

// Runs in the child between fork and exec: only async-signal-safe calls.
void child_setup(gpointer data) {
  const auto* limits = static_cast<const ChildLimits*>(data);
  // Its own process group, so that a stop takes bwrap's helpers along.
  setpgid(0, 0);
  // Into the run's cgroups before anything of the sandbox exists.
  for (std::size_t i = 0; i < limits->join_count; ++i) {
    if (write(limits->joins[i], "0", 1) != 1) _exit(127);
  }
  const rlimit no_core{0, 0};
  if (setrlimit(RLIMIT_AS, &limits->address_space) != 0 || setrlimit(RLIMIT_CPU, &limits->cpu) != 0 ||
      setrlimit(RLIMIT_FSIZE, &limits->file_size) != 0 || setrlimit(RLIMIT_CORE, &no_core) != 0) {
    _exit(127);
  }
}

struct WaitState {
  bool exited = false;
  bool timed_out = false;
};

void on_exit(GObject*, GAsyncResult*, gpointer data) { static_cast<WaitState*>(data)->exited = true; }

gboolean on_time_limit(gpointer data) {
  static_cast<WaitState*>(data)->timed_out = true;
  return G_SOURCE_REMOVE;
}

// The user's systemd puts a command in a scope of its own, bounded as a
// whole, when asked over the session bus; its address is all it needs.
std::vector<std::string> scope_arguments(const std::string& runner, const SandboxLimits& limits) {
  return {runner, "--user", "--scope", "--quiet", "--collect",
          "-p", "TasksMax=" + std::to_string(limits.processes),
          "-p", "MemoryMax=" + std::to_string(limits.memory),
          "-p", "MemorySwapMax=0",
          "--", "/usr/bin/env", "-i"};
}

std::vector<std::string> scope_environment() {
  std::vector<std::string> out;
  for (const char* name : {"XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"}) {
    if (const char* value = std::getenv(name)) out.push_back(std::string(name) + "=" + value);
  }
  return out;
}

// `scope_runner`: systemd-run, where the user's systemd bounds the sandbox;
// empty where a cgroup of this process's own or the process count does.
SandboxOutcome spawn_and_wait(std::vector<std::string> args, const std::vector<std::uint8_t>& filter,
                              int input, int output, const SandboxLimits& limits,
                              const std::string& scope_runner = {}) {
  UniqueFd filter_fd = filter_descriptor(filter);
  if (!filter_fd.valid()) return SandboxOutcome::NotStarted;
  UniqueFd input_fd = unmoved_copy(input);
  if (input >= 0 && !input_fd.valid()) return SandboxOutcome::NotStarted;
  UniqueFd output_fd = unmoved_copy(output);
  if (!output_fd.valid()) return SandboxOutcome::NotStarted;
  std::optional<SandboxGroup> group;
  std::vector<int> joins;
  std::vector<std::string> environment;
  if (scope_runner.empty()) {
    group.emplace(limits);
    for (const UniqueFd& join : group->joins()) joins.push_back(join.get());
  } else {
    std::vector<std::string> scoped = scope_arguments(scope_runner, limits);
    args.insert(args.begin(), scoped.begin(), scoped.end());
    environment = scope_environment();
  }

  std::vector<const gchar*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  const auto cpu_seconds = static_cast<rlim_t>(std::max<long long>(1, (limits.time.count() + 999) / 1000));
  ChildLimits child{{limits.address_space, limits.address_space},
                    {cpu_seconds, cpu_seconds + 1},
                    {limits.file_size, limits.file_size},
                    joins.data(),
                    joins.size()};

  GObjectPtr<GSubprocessLauncher> launcher(g_subprocess_launcher_new(
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_SILENCE)));
  g_subprocess_launcher_set_stdin_file_path(launcher.get(), "/dev/null");
  // Nothing of this process's environment: bwrap needs none, and its own
  // stays readable inside as that of the sandbox's first process.
  std::vector<const gchar*> environ_pointers;
  for (const std::string& variable : environment) environ_pointers.push_back(variable.c_str());
  environ_pointers.push_back(nullptr);
  g_subprocess_launcher_set_environ(launcher.get(), const_cast<gchar**>(environ_pointers.data()));
  g_subprocess_launcher_set_child_setup(launcher.get(), child_setup, &child, nullptr);
  // The launcher owns the descriptors it takes from here on.
  g_subprocess_launcher_take_fd(launcher.get(), filter_fd.release(), kFilterFd);
  if (input_fd.valid()) g_subprocess_launcher_take_fd(launcher.get(), input_fd.release(), kInputFd);
  g_subprocess_launcher_take_fd(launcher.get(), output_fd.release(), kOutputFd);
  GError* raw = nullptr;
  GObjectPtr<GSubprocess> process(g_subprocess_launcher_spawnv(launcher.get(), argv.data(), &raw));
  std::unique_ptr<GError, ErrorDelete> error(raw);
  if (!process) return SandboxOutcome::NotStarted;
  const char* id = g_subprocess_get_identifier(process.get());
  const pid_t pid = id != nullptr ? static_cast<pid_t>(std::atoi(id)) : 0;

  // A context of this thread's own: the wait neither needs nor disturbs
  // any main loop.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  WaitState state;
  g_subprocess_wait_async(process.get(), nullptr, on_exit, &state);
  GSource* timer = g_timeout_source_new(static_cast<guint>(limits.time.count()));
  g_source_set_callback(timer, on_time_limit, &state, nullptr);
  g_source_attach(timer, context);
  while (!state.exited && !state.timed_out) g_main_context_iteration(context, TRUE);
  if (!state.exited) {
    if (pid > 0) kill(-pid, SIGKILL);
    g_subprocess_force_exit(process.get());
    while (!state.exited) g_main_context_iteration(context, TRUE);
  }
  g_source_destroy(timer);
  g_source_unref(timer);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);

  if (state.timed_out) return SandboxOutcome::Stopped;
  return g_subprocess_get_successful(process.get()) ? SandboxOutcome::Succeeded : SandboxOutcome::Failed;
}

bool owned_by_root_alone(const struct stat& st) {
  if (st.st_uid != 0) return false;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  // In a sticky folder only an entry's owner renames or removes it.
  return S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
}

}  // namespace

ThumbnailerSandbox::ThumbnailerSandbox(std::string bwrap,
                                       std::shared_ptr<const std::vector<std::uint8_t>> filter,
                                       std::string scope_runner)
    : bwrap_(std::move(bwrap)), filter_(std::move(filter)), scope_runner_(std::move(scope_runner)) {}

std::optional<ThumbnailerSandbox> ThumbnailerSandbox::find() {
  std::unique_ptr<char, decltype(&g_free)> found(g_find_program_in_path("bwrap"), g_free);
  if (!found) return std::nullopt;
  const std::string bwrap = found.get();

  struct Checked {
    std::shared_ptr<const std::vector<std::uint8_t>> filter;
    std::string scope_runner;
  };
  static std::mutex mutex;
  static std::map<std::string, Checked> checked;
  std::lock_guard lock(mutex);
  auto known = checked.find(bwrap);
  if (known == checked.end()) {
    Checked found_here;
    if (auto program = compile_filter()) {
      // The probe goes the whole way, its picture copied out included.
      std::vector<std::string> args = sandbox_arguments(bwrap);
      SandboxLimits limits;
      limits.time = std::chrono::seconds(10);
      finish_arguments(args, {"/bin/sh", "-c", std::string("echo probe > ") + kSandboxOutput}, limits);
      auto passes = [&](const std::string& scope_runner) {
        UniqueFd output(memfd_create("korvane-probe", MFD_CLOEXEC));
        struct stat st {};
        return output.valid() &&
               spawn_and_wait(args, *program, -1, output.get(), limits, scope_runner) == SandboxOutcome::Succeeded &&
               ::fstat(output.get(), &st) == 0 && st.st_size == 6;
      };
      if (passes({})) {
        // Where no cgroup of this process's own can be had, the user's systemd may give one.
        const SandboxGroup group(limits);
        const std::optional<std::string> runner = sandbox_program("systemd-run");
        if (!group.whole() && runner && std::getenv("XDG_RUNTIME_DIR") != nullptr && passes(*runner)) {
          found_here.scope_runner = *runner;
        }
        found_here.filter = std::make_shared<const std::vector<std::uint8_t>>(std::move(*program));
      }
    }
    known = checked.emplace(bwrap, std::move(found_here)).first;
  }
  if (!known->second.filter) return std::nullopt;
  return ThumbnailerSandbox(bwrap, known->second.filter, known->second.scope_runner);
}

bool ThumbnailerSandbox::bounds_the_whole_sandbox() const {
  if (!scope_runner_.empty()) return true;
  const SandboxGroup group{SandboxLimits{}};
  return group.whole();
}

std::string ThumbnailerSandbox::input_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  std::string name = kSandboxInput;
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash + 2)) return name;
  const std::string_view extension = std::string_view(path).substr(dot + 1);
  if (extension.empty() || extension.size() > 16) return name;
  for (const char c : extension) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return name;
  }
  return name + "." + std::string(extension);
}

SandboxOutcome ThumbnailerSandbox::run(const std::vector<std::string>& argv, int input,
                                       const std::string& input_inside, int output,
                                       const SandboxLimits& limits) const {
  if (argv.empty()) return SandboxOutcome::NotStarted;
  struct stat st {};
  if (::fstat(input, &st) != 0) return SandboxOutcome::NotStarted;
  // bwrap copies a small input into the sandbox's memory: a bind of the file
  // itself shows its host path in the sandbox's mount table.
  const bool copied = S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kCopiedInputBytes &&
                      static_cast<std::uint64_t>(st.st_size) <= limits.file_size;
  std::vector<std::string> args = sandbox_arguments(bwrap_);
  args.insert(args.end(), {copied ? "--ro-bind-data" : "--ro-bind-fd", std::to_string(kInputFd), input_inside});
  std::unique_ptr<char, decltype(&free)> real(realpath(argv[0].c_str(), nullptr), free);
  if (!real) return SandboxOutcome::NotStarted;
  if (!visible_inside(real.get())) args.insert(args.end(), {"--ro-bind", real.get(), argv[0]});
  finish_arguments(args, argv, limits);
  return spawn_and_wait(std::move(args), *filter_, input, output, limits, scope_runner_);
}

bool is_system_owned(const std::string& path) {
  std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), free);
  if (!real) return false;
  const std::string_view resolved = real.get();
  // "/", then each longer prefix up to the path itself.
  for (std::size_t end = 1;; end = resolved.find('/', end + 1)) {
    const std::string prefix(resolved.substr(0, end == std::string_view::npos ? resolved.size() : end));
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) != 0 || !owned_by_root_alone(st)) return false;
    if (end == std::string_view::npos || end >= resolved.size()) return true;
  }
}

std::optional<std::string> sandbox_program(const std::string& name) {
  std::vector<std::string> candidates;
  if (name.find('/') != std::string::npos) {
    if (name[0] != '/') return std::nullopt;
    candidates.push_back(name);
  } else {
    for (std::string_view folder : kProgramFolders) candidates.push_back(std::string(folder) + "/" + name);
  }
  for (const std::string& candidate : candidates) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::access(candidate.c_str(), X_OK) != 0 || !is_system_owned(candidate)) continue;
    return candidate;
  }
  return std::nullopt;
}

}  // namespace korvane::platform
