/*
 * Writes a bus configuration into the temporary folder, starts dbus-daemon on it and reads the bus
 * address from the daemon's standard output through a pipe. The constructor returns only once that
 * line is complete, and stop ends the process.
 */
#include "support/private_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

extern char** environ;

namespace korvane::testing {

namespace {

constexpr const char* kDaemon = "/usr/bin/dbus-daemon";

std::string bus_config(const std::string& socket_dir) {
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:dir=" + socket_dir + "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

}  // namespace

PrivateBus::PrivateBus() {
  const std::string config = dir_.join("bus.conf");
  std::ofstream(config) << bus_config(dir_.path());

  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // Its notices (an fd limit it may not raise here) are no test output.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The actions run in order: the pipe ends may be closed only after the write end has been copied
  // to standard output.
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  const std::string config_arg = "--config-file=" + config;
  // With --nofork the daemon stays the spawned process, so pid_ is the one to signal and wait for.
  char* argv[] = {const_cast<char*>(kDaemon), const_cast<char*>(config_arg.c_str()),
                  const_cast<char*>("--print-address"), const_cast<char*>("--nofork"), nullptr};
  const int spawned = ::posix_spawn(&pid_, kDaemon, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    pid_ = -1;
    throw std::runtime_error("cannot start dbus-daemon");
  }

  // The address comes on one line once the daemon listens.
  std::string line;
  char c = 0;
  pollfd readable{out[0], POLLIN, 0};
  // Ends at the newline, after ten seconds without a byte, or at end of file, which can arrive
  // because the parent closed its write end.
  while (line.find('\n') == std::string::npos && ::poll(&readable, 1, 10'000) > 0 && ::read(out[0], &c, 1) == 1) {
    line += c;
  }
  ::close(out[0]);
  if (line.empty() || line.back() != '\n') {
    // A constructor that throws gets no destructor call, so the daemon has to be stopped here.
    stop();
    throw std::runtime_error("dbus-daemon printed no address");
  }
  line.pop_back();
  address_ = line;
}

PrivateBus::~PrivateBus() { stop(); }

void PrivateBus::stop() {
  // kill would take 0 as the caller's process group and -1 as every process it may signal.
  // Resetting pid_ below makes a second call do nothing.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace korvane::testing
