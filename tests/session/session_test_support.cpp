#include "tests/session/session_test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <systemd/sd-bus.h>

#include "base/stop_signal.h"

extern char** environ;

namespace zel::test {
namespace {

constexpr const char* kControlName = "org.zel.FakeScreenCast";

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
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
    sd_bus_flush_close_unref(bus);
    return nullptr;
  }
  return bus;
}

bool name_has_owner(const std::string& address, const char* name) {
  sd_bus* bus = open_bus(address);
  if (!bus) return false;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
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
  return ready();
}

void on_stop_signal(int signo) { zel::stop_signal = signo; }

}  // namespace


std::vector<std::string> event_names(const std::vector<Json>& events) {
  std::vector<std::string> names;
  for (const Json& event : events) names.push_back(event["event"].get<std::string>());
  return names;
}

std::vector<Json> events_named(const std::vector<Json>& events, const std::string& name) {
  std::vector<Json> found;
  for (const Json& event : events) {
    if (event["event"] == name) found.push_back(event);
  }
  return found;
}

SpawnedProcess::~SpawnedProcess() { terminate(); }

bool SpawnedProcess::start(const std::vector<std::string>& argv, const std::string& output_path,
                         const std::map<std::string, std::optional<std::string>>& environment) {
  // Everything the child needs is built before fork.
  std::vector<std::string> env_text;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    if (environment.count(name) == 0) env_text.push_back(text);
  }
  for (const auto& [name, value] : environment) {
    if (value) env_text.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  for (std::string& text : env_text) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (std::string& arg : args) argp.push_back(arg.data());
  argp.push_back(nullptr);

  const int out = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    const int null_in = ::open("/dev/null", O_RDONLY);
    if (null_in >= 0) dup2(null_in, STDIN_FILENO);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    execve(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  ::close(out);
  if (pid < 0) return false;
  pid_ = pid;
  return true;
}

bool SpawnedProcess::start_named(const std::string& name) {
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    prctl(PR_SET_NAME, name.c_str());
    for (;;) pause();
  }
  if (pid < 0) return false;
  pid_ = pid;
  // The name is set by the child itself: wait until /proc shows it.
  const std::string comm_path = "/proc/" + std::to_string(pid) + "/comm";
  return wait_until([&] { return read_file(comm_path) == name + "\n"; }, std::chrono::seconds(5));
}

void SpawnedProcess::send(int signo) const {
  if (pid_ > 0) ::kill(pid_, signo);
}

int SpawnedProcess::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void SpawnedProcess::terminate() {
  if (pid_ <= 0) return;
  send(SIGTERM);
  if (wait(std::chrono::seconds(3)) == -1 && pid_ > 0) {
    send(SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}


ProgramRun run_program(const std::vector<std::string>& args,
                       const std::map<std::string, std::optional<std::string>>& environment,
                       std::optional<std::chrono::milliseconds> sigterm_after, std::chrono::milliseconds timeout) {
  ProgramRun run;
  TempDir dir;
  const std::string output = dir.path() + "/stderr";
  std::vector<std::string> argv = {program_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  SpawnedProcess child;
  if (!child.start(argv, output, environment)) return run;
  if (sigterm_after) {
    std::this_thread::sleep_for(*sigterm_after);
    child.send(SIGTERM);
  }
  run.status = child.wait(timeout);
  run.stderr_text = read_file(output);
  run.events = parse_events(run.stderr_text);
  return run;
}

TempDir::TempDir() {
  char pattern[] = "/tmp/zel_session_test_XXXXXX";
  if (mkdtemp(pattern) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

FakeScreenCastBus::~FakeScreenCastBus() { stop(); }

std::string FakeScreenCastBus::start() {
  dir_.emplace();
  const std::string& dir = dir_->path();
  if (dir.empty()) return "mkdtemp failed";
  const std::string socket = dir + "/bus";
  std::filesystem::create_directory(dir + "/services");
  {
    std::ofstream config(dir + "/bus.conf");
    config << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig>\n"
              "  <type>session</type>\n"
              "  <listen>unix:path=" << socket << "</listen>\n"
              "  <auth>EXTERNAL</auth>\n"
              "  <servicedir>" << dir << "/services</servicedir>\n"
              "  <policy context=\"default\">\n"
              "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
              "    <allow eavesdrop=\"true\"/>\n"
              "    <allow own=\"*\"/>\n"
              "  </policy>\n"
              "</busconfig>\n";
  }
  if (!daemon_.start({"/usr/bin/dbus-daemon", "--config-file=" + dir + "/bus.conf", "--nofork", "--nopidfile"},
                     dir + "/dbus-daemon.log")) {
    return "cannot start dbus-daemon";
  }
  address_ = "unix:path=" + socket;
  if (!wait_until([&] { return name_has_owner(address_, "org.freedesktop.DBus"); }, std::chrono::seconds(10))) {
    return "dbus-daemon did not come up: " + read_file(dir + "/dbus-daemon.log");
  }
  const std::string script = std::string(ZEL_TEST_SOURCE_DIR) + "/tests/session/fake_screencast_service.py";
  if (!service_.start({"/usr/bin/python3", script, address_}, dir + "/fake.log")) return "cannot start the fake";
  if (!wait_until([&] { return name_has_owner(address_, kControlName); }, std::chrono::seconds(15))) {
    return "the fake service did not come up: " + read_file(dir + "/fake.log");
  }
  return "";
}

void FakeScreenCastBus::stop() {
  service_.terminate();
  daemon_.terminate();
  dir_.reset();
}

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

Json FakeScreenCastBus::calls() {
  const std::string text = control_call("Calls", nullptr);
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
  struct sigaction action = {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

void reset_stop_signal() { zel::stop_signal = 0; }

}  // namespace zel::test
