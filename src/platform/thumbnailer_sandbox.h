// One desktop thumbnailer run confined. Thumbnailers are decoders of files
// that come from anywhere (videos, PDFs, documents), and the user does
// nothing but look at a list for a crafted file to reach them.
//
// NOTES ON THE DESIGN
// 1. Each run is a bwrap sandbox: new user, pid, network, IPC and UTS
//    namespaces, a new session, and death with its parent. It sees /usr and
//    the few system files a program needs, read-only; the input, bound
//    read-only under a neutral name, and an empty output folder, both in a
//    private /tmp; no home, no cache, no display, no session bus. bwrap
//    itself starts with an empty environment, and the program gets one of its
//    own. Inside it is an unprivileged user.
// 2. Every place it may write is a memory file system of a bounded size: /tmp
//    (input and output folder) and /dev/shm; / and /dev are read-only. Its
//    picture leaves through a descriptor, copied there by a shell of the
//    sandbox once the program succeeded, so that no host folder is bound and
//    the mount table names nothing of the host's folders.
// 3. A seccomp filter refuses what a decoder never needs: tracing, mounting,
//    the kernel keyring, new namespaces, sockets other than AF_UNIX, kernel
//    modules, personalities, LDT entries, ... Filters of other
//    architectures' system calls kill.
// 4. Limits set in the child before bwrap starts hold for each process in the
//    sandbox: address space, CPU time, file size, no core files. The sandbox
//    as a whole is bounded too: in a cgroup of its own (processes and memory)
//    where this process may make one, else in a scope the user's systemd
//    makes (systemd-run) where it offers one, and always by a count of processes set
//    inside, which with the address space bounds the memory of the whole tree
//    where no cgroup can be had (the kernel does not count root's processes).
// 5. When the thumbnailer ends or is stopped, the end of the pid namespace
//    ends every process it started, a new session's or not.
// 6. Where bwrap is missing or cannot build the sandbox here (user
//    namespaces refused, no seccomp), nothing runs at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvane::platform {

// Where the thumbnailer finds its input and writes its picture.
inline constexpr const char* kSandboxInput = "/tmp/input";
inline constexpr const char* kSandboxOutputFolder = "/tmp/output";
inline constexpr const char* kSandboxOutput = "/tmp/output/thumbnail.png";

struct SandboxLimits {
  std::chrono::milliseconds time{3000};
  std::uint64_t address_space = std::uint64_t{1} << 30;
  std::uint64_t file_size = std::uint64_t{32} << 20;
  // Of the whole sandbox: threads count as processes.
  unsigned processes = 64;
  std::uint64_t memory = std::uint64_t{1} << 30;
};

enum class SandboxOutcome : std::uint8_t { Succeeded, Failed, Stopped, NotStarted };

class ThumbnailerSandbox {
 public:
  // The sandbox of the bwrap found in PATH, once bwrap has confined a
  // trivial program here (checked once per bwrap in the process); nullopt
  // where there is none.
  static std::optional<ThumbnailerSandbox> find();

  // Whether a run here gets a cgroup bounding its processes and memory.
  bool bounds_the_whole_sandbox() const;

  // The input's path inside: kSandboxInput, with the file's extension when
  // it is plain letters and digits (some decoders go by it).
  static std::string input_name(const std::string& path);

  // Runs `argv` with the file open as `input` bound at `input_inside`; once
  // it succeeded, what it left at kSandboxOutput is appended to `output` (a
  // regular file open for writing, bounded by limits.file_size). argv[0] is
  // a program of sandbox_program(); one outside /usr is bound read-only at
  // its own path. Stopped, with all it started, once it runs past limits.time.
  SandboxOutcome run(const std::vector<std::string>& argv, int input, const std::string& input_inside,
                     int output, const SandboxLimits& limits) const;

  const std::string& bwrap() const { return bwrap_; }

 private:
  ThumbnailerSandbox(std::string bwrap, std::shared_ptr<const std::vector<std::uint8_t>> filter,
                     std::string scope_runner);

  std::string bwrap_;
  std::shared_ptr<const std::vector<std::uint8_t>> filter_;  // the compiled seccomp program
  std::string scope_runner_;  // systemd-run, where the user's systemd bounds each run
};

// A path that only root can change: it and every folder above it (links
// resolved) belong to root and are writable by no one else, a sticky folder
// such as /tmp aside.
bool is_system_owned(const std::string& path);

// The host path of the program an Exec line names: a bare name is looked up
// in the system's program folders only, never in the user's PATH; nullopt
// unless it is an executable regular file that is_system_owned.
std::optional<std::string> sandbox_program(const std::string& name);

}  // namespace korvane::platform
