/*
 * Starts the processes that the session tests run against and talks to them. Sleepers, the private
 * bus and runs of the program all rest on ChildProcess. Startup is confirmed by polling: /proc for
 * a sleeper, ownership of a bus name for the daemon and the fake service, so a caller goes on only
 * when other processes can see the result. The address that start() stores is what the control
 * calls connect to, over a fresh connection per call. The signal functions at the end share
 * zel::stop_signal with the code under test.
 */
#include "tests/session/session_test_support.h"

#include <signal.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/stop_signal.h"

namespace zel::test {
namespace {

// One string serves as bus name and as interface of the fake's control object at "/". An owner for
// it is also the sign in start() that the fake is up.
constexpr const char* kControlName = "org.zel.FakeScreenCast";

// A file that cannot be opened gives an empty string, so a poll on /proc just sees no match when
// the process is gone.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// An sd-bus connection to `address`, or null.
sd_bus* open_bus(const std::string& address) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return nullptr;
  // Bus client mode has to be set before the start: it makes the connection send the Hello call,
  // which a message bus demands before other calls.
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
    sd_bus_flush_close_unref(bus);
    return nullptr;
  }
  return bus;
}

// Connects anew each time, so a daemon that does not listen yet counts as false and the next poll
// starts from scratch.
bool name_has_owner(const std::string& address, const char* name) {
  sd_bus* bus = open_bus(address);
  if (!bus) return false;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // An int, not a bool: sd-bus writes a "b" value through an int pointer.
  int has_owner = 0;
  const int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "NameHasOwner", &error, &reply, "s", name);
  if (r >= 0) sd_bus_message_read(reply, "b", &has_owner);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return r >= 0 && has_owner;
}

template <typename Predicate>
bool wait_until(Predicate ready, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look, so that a condition that came true during the final sleep still counts and a
  // zero timeout still checks once.
  return ready();
}

void on_stop_signal(int signo) { zel::stop_signal = signo; }

}  // namespace

NamedSleeper::NamedSleeper(const std::string& name) : NamedSleeper(name, ::getuid()) {}

// Does not throw when a step fails: running_ stays false, which callers have to check.
NamedSleeper::NamedSleeper(const std::string& name, uid_t uid) {
  // The kernel names a process after the file it runs: a copy of sleep
  // under the wanted name is that process.
  const std::string program = dir_.file(name);
  std::error_code error;
  if (dir_.path().empty() || !std::filesystem::copy_file("/bin/sleep", program, error)) return;
  std::vector<std::string> argv = {program, "infinity"};
  if (uid != ::getuid()) {
    // setpriv execs the copy, which keeps its name; the other uid must be
    // able to reach it.
    std::filesystem::permissions(
        dir_.path(),
        std::filesystem::perms::owner_all | std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
        error);
    // The number serves as user and group alike. Clearing the groups matters because a change of
    // uid alone would keep the caller's supplementary ones.
    const std::string id = std::to_string(uid);
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
  }
  process_.emplace(argv, Env{}, ChildOptions{ChildOutput::discard, ChildOutput::discard, true});
  if (!process_->started()) return;
  const std::string comm_path = "/proc/" + std::to_string(process_->pid()) + "/comm";
  // The kernel cuts comm to 15 bytes, so "xdg-desktop-portal-gnome" is awaited as
  // "xdg-desktop-por". Until the copy is executed, comm still shows an earlier name, hence the
  // wait.
  running_ = wait_until([&] { return read_file(comm_path) == name.substr(0, 15) + "\n"; }, std::chrono::seconds(5));
}

void NamedSleeper::stop() {
  // The ChildProcess destructor kills and reaps, so the process has left /proc when this returns.
  process_.reset();
  running_ = false;
}

ProgramRun run_program(const std::vector<std::string>& args, const Env& environment,
                       std::optional<std::chrono::milliseconds> sigterm_after, std::chrono::milliseconds timeout) {
  ProgramRun run;
  std::vector<std::string> argv = {program_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess child(argv, environment);
  if (!child.started()) return run;
  if (sigterm_after) {
    std::this_thread::sleep_for(*sigterm_after);
    child.send_signal(SIGTERM);
  }
  // The wait comes before the two reads below because it also finishes the reader thread. The
  // timeout starts only here, after the SIGTERM delay.
  run.status = child.wait(timeout);
  run.stderr_text = child.stderr_text();
  run.events = child.events();
  return run;
}

FakeScreenCastBus::~FakeScreenCastBus() { stop(); }

// On a failure returns at once; what has started by then stays until stop() or the destructor.
std::string FakeScreenCastBus::start() {
  dir_.emplace();
  const std::string& dir = dir_->path();
  if (dir.empty()) return "mkdtemp failed";
  const std::string socket = dir + "/bus";
  std::filesystem::create_directory(dir + "/services");
  {
    // The inner block closes the stream, so the whole configuration is on disk before the daemon
    // reads it.
    std::ofstream config(dir + "/bus.conf");
    config << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig>\n"
              "  <type>session</type>\n"
              "  <listen>unix:path="
           << socket
           << "</listen>\n"
              "  <auth>EXTERNAL</auth>\n"
              "  <servicedir>"
           << dir
           << "/services</servicedir>\n"
              "  <policy context=\"default\">\n"
              "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
              "    <allow eavesdrop=\"true\"/>\n"
              "    <allow own=\"*\"/>\n"
              "  </policy>\n"
              "</busconfig>\n";
  }
  // Both live as long as this test process, whichever thread started them.
  const ChildOptions daemon_options{ChildOutput::capture, ChildOutput::capture, true};
  // With --nofork the daemon stays our direct child, so stopping that child stops the daemon
  // itself.
  daemon_.emplace(
      std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + dir + "/bus.conf", "--nofork", "--nopidfile"},
      Env{}, daemon_options);
  if (!daemon_->started()) return "cannot start dbus-daemon";
  address_ = "unix:path=" + socket;
  if (!wait_until([&] { return name_has_owner(address_, "org.freedesktop.DBus"); }, std::chrono::seconds(10))) {
    return "dbus-daemon did not come up: " + daemon_->stdout_text() + daemon_->stderr_text();
  }
  const std::string script = std::string(ZEL_TEST_SOURCE_DIR) + "/tests/session/fake_screencast_service.py";
  service_.emplace(std::vector<std::string>{"/usr/bin/python3", script, address_}, Env{}, daemon_options);
  if (!service_->started()) return "cannot start the fake";
  if (!wait_until([&] { return name_has_owner(address_, kControlName); }, std::chrono::seconds(15))) {
    return "the fake service did not come up: " + service_->stdout_text() + service_->stderr_text();
  }
  return "";
}

// The fake goes first, while its bus still exists, and the directory with the socket last. Empty
// optionals make a second call harmless.
void FakeScreenCastBus::stop() {
  if (service_) service_->stop();
  if (daemon_) daemon_->stop();
  service_.reset();
  daemon_.reset();
  dir_.reset();
}

// A null `argument` selects the call that takes nothing and returns the reply's string; with one,
// the reply's content is ignored. The text of a failed method call comes back through the same
// return value.
std::string FakeScreenCastBus::control_call(const char* member, const std::string* argument) {
  sd_bus* bus = open_bus(address_);
  if (!bus) return "";
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  std::string result;
  int r = 0;
  if (argument) {
    r = sd_bus_call_method(bus, kControlName, "/", kControlName, member, &error, &reply, "s", argument->c_str());
  } else {
    r = sd_bus_call_method(bus, kControlName, "/", kControlName, member, &error, &reply, "");
    const char* text = nullptr;
    // The text belongs to the reply message, so it is copied before the message is released below.
    if (r >= 0 && sd_bus_message_read(reply, "s", &text) >= 0 && text) result = text;
  }
  if (r < 0) result = std::string("control call failed: ") + (error.message ? error.message : std::strerror(-r));
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return result;
}

void FakeScreenCastBus::configure(const Json& behaviour) {
  const std::string text = behaviour.dump();
  const std::string failure = control_call("Configure", &text);
  if (!failure.empty()) throw std::runtime_error(failure);
}

void FakeScreenCastBus::emit_closed(const std::string& path, bool spoofed) {
  const std::string text = Json{{"path", path}, {"spoof", spoofed}}.dump();
  const std::string failure = control_call("EmitClosed", &text);
  if (!failure.empty()) throw std::runtime_error(failure);
}

Json FakeScreenCastBus::calls() {
  const std::string text = control_call("Calls", nullptr);
  // With exceptions off, bad input parses to a value that is no array, so error text from
  // control_call ends up in the exception below.
  Json parsed = Json::parse(text, nullptr, false);
  if (!parsed.is_array()) throw std::runtime_error("bad call record: " + text);
  return parsed;
}

std::vector<Json> FakeScreenCastBus::calls_named(const std::string& member) {
  std::vector<Json> found;
  for (const Json& call : calls()) {
    if (call["member"] == member) found.push_back(call);
  }
  return found;
}

void install_stop_signal_handler() {
  // No SA_RESTART among the flags, so a blocking system call can return with EINTR and its caller
  // gets to look at the stop signal.
  struct sigaction action = {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

void reset_stop_signal() { zel::stop_signal = 0; }

}  // namespace zel::test
