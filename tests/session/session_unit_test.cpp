// Pieces of the session library that need no bus: tokens, paths, sender
// munging, compositor detection, the Mutter mode request.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "session/bus_plumbing.h"
#include "session/compositor.h"
#include "session/mutter_client.h"
#include "tests/session/session_test_support.h"

namespace zel {
namespace {

using test::NamedSleeper;

TEST(SessionSenderMunging, DropsOneLeadingColonAndReplacesEveryDot) {
  EXPECT_EQ(munge_sender(":1.42"), "1_42");
  EXPECT_EQ(munge_sender("1.42"), "1_42");
  EXPECT_EQ(munge_sender("x:1.42"), "x:1_42");
  EXPECT_EQ(munge_sender("::1.2.3.4"), ":1_2_3_4");
  EXPECT_EQ(munge_sender(""), "");
}

TEST(SessionHandleToken, PurposeThenSixteenHexDigitsAndNewEachTime) {
  std::set<std::string> seen;
  for (const std::string purpose : {"create", "session", "select", "start"}) {
    const std::string prefix = "zel_" + purpose + "_";
    for (int i = 0; i < 50; ++i) {
      const std::string token = make_handle_token(purpose.c_str());
      // The length check is fatal and comes first because the hex search below proves nothing on a
      // short token: with no characters after the prefix it returns npos and passes. For "create"
      // the prefix has 11 characters, so the token must have 27.
      ASSERT_EQ(token.size(), prefix.size() + 16) << token;
      EXPECT_EQ(token.substr(0, prefix.size()), prefix);
      EXPECT_EQ(token.find_first_not_of("0123456789abcdef", prefix.size()), std::string::npos) << token;
      seen.insert(token);
    }
  }
  // Four purposes times fifty rounds. A token handed out twice would collapse in the set and leave
  // fewer than 200.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(SessionPredictedPaths, RequestAndSessionPathsOfTheSender) {
  // The sender is passed already munged, since a D-Bus object path allows no dot or colon in its
  // elements.
  EXPECT_EQ(portal_request_path("1_42", "zel_create_0123456789abcdef"),
            "/org/freedesktop/portal/desktop/request/1_42/zel_create_0123456789abcdef");
  EXPECT_EQ(portal_session_path("1_42", "zel_session_0123456789abcdef"),
            "/org/freedesktop/portal/desktop/session/1_42/zel_session_0123456789abcdef");
}

TEST(SessionMutterModeRequest, OptionsOnlyWhenEnabled) {
  // The rate and size passed here are real values on purpose: when the mode is off they must be
  // dropped to zero, not handed through.
  const MutterModeRequest off = mutter_mode_request(false, 10, 1280, 720);
  EXPECT_EQ(off.fps, 0);
  EXPECT_EQ(off.width, 0);
  EXPECT_EQ(off.height, 0);
  const MutterModeRequest on = mutter_mode_request(true, 10, 1280, 720);
  EXPECT_EQ(on.fps, 10);
  EXPECT_EQ(on.width, 1280);
  EXPECT_EQ(on.height, 720);
}

TEST(SessionCompositorName, EveryValueAndOutOfRange) {
  EXPECT_STREQ(compositor_name(Compositor::unknown), "unknown");
  EXPECT_STREQ(compositor_name(Compositor::gnome), "gnome");
  EXPECT_STREQ(compositor_name(Compositor::kde), "kde");
  EXPECT_STREQ(compositor_name(Compositor::sway), "sway");
  EXPECT_STREQ(compositor_name(Compositor::hyprland), "hyprland");
  // The casts make values outside the named ones, for which the lookup has to fall back to a
  // string instead of reading beyond its names. An enumerator added with the value 5 would need
  // this number raised.
  EXPECT_STREQ(compositor_name(static_cast<Compositor>(5)), "unknown");
  EXPECT_STREQ(compositor_name(static_cast<Compositor>(-1)), "unknown");
}

TEST(SessionContainsIgnoreCase, FoldsAsciiOnlyWithinTheGivenLength) {
  const std::string desktop = "ubuntu:GNOME";
  EXPECT_TRUE(contains_ignore_case(desktop.data(), desktop.size(), "gnome"));
  EXPECT_TRUE(contains_ignore_case(desktop.data(), desktop.size(), "GnOmE"));
  // Eight characters end at "ubuntu:G", so the match must fail even though the rest of the word
  // follows in memory.
  EXPECT_FALSE(contains_ignore_case(desktop.data(), 8, "gnome"));
  EXPECT_FALSE(contains_ignore_case(desktop.data(), desktop.size(), "kde"));
}

// One row of the table below: the desktop value and the running processes go in, and the other
// fields are expected both in the returned info and in the logged event.
struct DetectionCase {
  const char* desktop;            // nullptr: unset
  std::set<std::string> running;  // process rows that hit
  const char* type;
  // Either "env:" with the variable's name, "pgrep:" with the process that hit, or "none".
  const char* source;
  bool persist;
  bool dma_buf;
};

class SessionCompositorDetection : public testing::TestWithParam<DetectionCase> {};

// Detection runs here without real processes or environment: the desktop value is passed in and a
// lambda answers for the process table. The result is then checked twice, in the returned struct
// and in the event line written to standard error.
TEST_P(SessionCompositorDetection, TablesOrderAndFlags) {
  const DetectionCase& c = GetParam();
  std::vector<std::string> probed;
  testing::internal::CaptureStderr();
  // The callback gets an index into kProcessProbes, so the order of probing is the table's and not
  // that of the `running` set. Each name asked for is recorded, to show later whether any probe
  // was made.
  const CompositorInfo info = detect_compositor_from(c.desktop, [&](std::size_t row) {
    probed.push_back(kProcessProbes[row].process_name);
    return c.running.count(kProcessProbes[row].process_name) > 0;
  });
  const auto events = test::parse_events(testing::internal::GetCapturedStderr());

  EXPECT_STREQ(compositor_name(info.type), c.type);
  EXPECT_EQ(info.detection_source, c.source);
  // An unset variable is reported as an empty string, in the info and in the event alike.
  EXPECT_EQ(info.xdg_current_desktop, c.desktop ? c.desktop : "");
  EXPECT_EQ(info.restore_token_persist_supported, c.persist);
  EXPECT_EQ(info.dma_buf_safe, c.dma_buf);
  // A desktop name that answers starts no process at all.
  if (std::string(c.source) == "env:XDG_CURRENT_DESKTOP") {
    EXPECT_TRUE(probed.empty());
  }

  // Detection must log exactly one event. The check is fatal because the lines below index the
  // first element.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "compositor.detected");
  EXPECT_EQ(events[0]["level"], "info");
  EXPECT_EQ(events[0]["type"], c.type);
  EXPECT_EQ(events[0]["xdg_current_desktop"], c.desktop ? c.desktop : "");
  EXPECT_EQ(events[0]["detection_source"], c.source);
  EXPECT_EQ(events[0]["restore_token_persist_supported"], c.persist);
  EXPECT_EQ(events[0]["dma_buf_safe"], c.dma_buf);
}

// The first row has sway running under a GNOME desktop to show that the variable wins. "XFCE", the
// empty string and null name no known desktop, so those rows fall through to the processes; with
// both mutter and sway running, mutter is the one that wins. Only hyprland expects no persist
// support and only kde expects dma_buf_safe to be false; unknown expects both to be true.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionCompositorDetection,
    testing::Values(DetectionCase{"ubuntu:GNOME", {"sway"}, "gnome", "env:XDG_CURRENT_DESKTOP", true, true},
                    DetectionCase{"KDE", {}, "kde", "env:XDG_CURRENT_DESKTOP", true, false},
                    DetectionCase{"Hyprland", {}, "hyprland", "env:XDG_CURRENT_DESKTOP", false, true},
                    DetectionCase{"sway", {}, "sway", "env:XDG_CURRENT_DESKTOP", true, true},
                    DetectionCase{"Hyprland:GNOME", {}, "hyprland", "env:XDG_CURRENT_DESKTOP", false, true},
                    DetectionCase{"GNOME:KDE", {}, "gnome", "env:XDG_CURRENT_DESKTOP", true, true},
                    DetectionCase{"XFCE", {"gnome-shell"}, "gnome", "pgrep:gnome-shell", true, true},
                    DetectionCase{nullptr, {"mutter", "sway"}, "gnome", "pgrep:mutter", true, true},
                    DetectionCase{"", {"kwin_wayland"}, "kde", "pgrep:kwin_wayland", true, false},
                    DetectionCase{nullptr, {"Hyprland", "sway"}, "hyprland", "pgrep:Hyprland", false, true},
                    DetectionCase{nullptr, {}, "unknown", "none", true, true},
                    DetectionCase{"XFCE", {}, "unknown", "none", true, true}));

// The effective uid of a process, from /proc; -1 when it is gone.
long process_uid(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    long real = -1;
    long effective = -1;
    // The line lists the real uid first and the effective one second. Both conversions succeed
    // only on the line that starts with "Uid:", so all others are passed over. A process that is
    // gone has no file to open, the loop never runs and -1 is returned.
    if (std::sscanf(line.c_str(), "Uid: %ld %ld", &real, &effective) == 2) return effective;
  }
  return -1;
}

// Whether the process holds the socket with this inode open.
bool holds_socket_inode(const std::string& pid, unsigned long inode) {
  DIR* fds = opendir(("/proc/" + pid + "/fd").c_str());
  // The folder can't be opened when the process has ended or when this user may not look into it;
  // both count as not holding the socket.
  if (!fds) return false;
  bool found = false;
  // Linux shows an open socket in /proc as a link with this text, for example "socket:[12345]".
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  while (dirent* entry = readdir(fds)) {
    char target[64];
    const ssize_t n = ::readlink(("/proc/" + pid + "/fd/" + entry->d_name).c_str(), target, sizeof target - 1);
    // readlink adds no terminating null, so the string is built from the returned length. A target
    // cut off at 63 bytes can't match by accident, as the wanted text has at most 29. The entries
    // "." and ".." are no links, fail with -1 and are skipped.
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == wanted) found = true;
  }
  closedir(fds);
  return found;
}

// Whether a process of ours other than `except` has exactly this name and
// holds the session's socket (inode `socket_inode`): what the scan should
// find, read from /proc on its own.
bool other_process_named(const std::string& name, pid_t except, unsigned long socket_inode) {
  bool found = false;
  DIR* proc = opendir("/proc");
  if (!proc) return false;
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = std::atoi(entry->d_name);
    // atoi gives 0 for entries such as "self" or "meminfo", which drops everything that is not a
    // process. An `except` of -1 excludes nobody, because only positive pids get past the first
    // test.
    if (pid <= 0 || pid == except) continue;
    std::ifstream comm(std::string("/proc/") + entry->d_name + "/comm");
    std::string text;
    // The kernel keeps at most 15 characters of a process name in comm, so a longer `name` could
    // never be equal. The name is compared first, which spares most processes the reading of their
    // status and descriptors.
    if (std::getline(comm, text) && text == name && process_uid(entry->d_name) == static_cast<long>(::getuid()) &&
        holds_socket_inode(entry->d_name, socket_inode)) {
      found = true;
    }
  }
  closedir(proc);
  return found;
}

// pgrep's answer for `row` next to what /proc says, asked until no process
// of that name came or went meanwhile (harness runs on this machine start
// and stop sway and mutter at any time).
void expect_probe_matches_proc(std::size_t row, pid_t except, unsigned long socket_inode) {
  const std::string name = kProcessProbes[row].process_name;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const bool before = other_process_named(name, except, socket_inode);
    const bool hit = process_probe_hits(row);
    // The probe is judged only when the readings before and after it agree. If sway starts in
    // between, the first says false and the second true, and the round is thrown away instead of
    // failing.
    if (before != other_process_named(name, except, socket_inode)) continue;
    EXPECT_EQ(hit, before) << name;
    return;
  }
  ADD_FAILURE() << "processes named " << name << " keep coming and going";
}

// Sets a variable for the life of the object (unset when `value` is null).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied because the pointer from getenv may no longer hold once the variable
    // is changed.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // An empty optional means the variable did not exist before, which is different from an empty
    // value: it is removed again, not set to "".
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Kept as a pointer, so the name must outlive the object; the callers here pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

// A listening Unix socket bound at `path`, inheritable on purpose: a process
// started while it is open holds it, as a compositor holds its own.
class ListeningSocket {
 public:
  explicit ListeningSocket(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path that doesn't fit with its terminating null leaves fd_ at -1. The constructor reports
    // no error itself, so callers have to ask bound().
    if (path.size() >= sizeof address.sun_path) return;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    // SOCK_CLOEXEC is left out so that the descriptor survives exec in a child. With it the
    // sleepers would not hold the socket and the probes would have nothing to find.
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd_ >= 0 &&
        (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 1) != 0)) {
      close();
    }
  }
  ~ListeningSocket() { close(); }
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;
  bool bound() const noexcept { return fd_ >= 0; }
  unsigned long inode() const {
    struct stat info {};
    // This is the inode of the socket itself, the number /proc shows in "socket:[...]", and not
    // that of the file at the path. It is 0 once the socket is closed or when it was never bound.
    return fd_ >= 0 && ::fstat(fd_, &info) == 0 ? static_cast<unsigned long>(info.st_ino) : 0;
  }
  void close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    // Resetting the descriptor lets the destructor run after an explicit close() without closing a
    // number that may belong to something else by then.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The scan counts only processes that serve this session's Wayland socket:
// the process-name cases give every sleeper a private one, whatever display
// the caller's environment names.
class ScanOnAPrivateDisplay : public testing::Test {
 protected:
  ScanOnAPrivateDisplay()
      : runtime_env_("XDG_RUNTIME_DIR", runtime_.path().c_str()),
        display_env_("WAYLAND_DISPLAY", "wayland-zeltest"),
        socket_(runtime_.file("wayland-zeltest")) {}
  // The check sits here because a fatal assertion can't be used in a constructor; when it fails,
  // the test body is not run.
  void SetUp() override { ASSERT_TRUE(socket_.bound()); }

  // The order of these members matters. The folder must exist before its path goes into the
  // variable and the socket is bound in it, and on the way out the socket closes and the variables
  // are restored before the folder object goes.
  test::TempDir runtime_;
  ScopedEnv runtime_env_;
  ScopedEnv display_env_;
  ListeningSocket socket_;
};

using SessionProcessProbes = ScanOnAPrivateDisplay;
using SessionDetectCompositor = ScanOnAPrivateDisplay;

TEST_F(SessionProcessProbes, EachFixedNameIsFoundWhileSuchAProcessRuns) {
  for (std::size_t row = 0; row < kProcessProbes.size(); ++row) {
    const std::string name = kProcessProbes[row].process_name;
    NamedSleeper child(name);
    ASSERT_TRUE(child.running()) << name;
    EXPECT_TRUE(process_probe_hits(row)) << name;
    child.stop();
    // After the stop the answer is compared with /proc instead of being expected false, with -1 so
    // that no process is left out.
    expect_probe_matches_proc(row, -1, socket_.inode());
  }
  // The index just past the table must answer false.
  EXPECT_FALSE(process_probe_hits(kProcessProbes.size()));
}

// Another user's compositor (a login screen's Mutter) says nothing about
// this session.
TEST_F(SessionProcessProbes, AnotherUsersProcessIsNotSeen) {
  constexpr uid_t kOtherUid = 4243;
  ASSERT_NE(::getuid(), kOtherUid);
  for (std::size_t row = 0; row < kProcessProbes.size(); ++row) {
    const std::string name = kProcessProbes[row].process_name;
    NamedSleeper theirs(name, kOtherUid);
    ASSERT_TRUE(theirs.running()) << name;
    // Confirms that the sleeper really runs under the other uid; otherwise the comparison below
    // would say nothing about users.
    EXPECT_EQ(process_uid(std::to_string(theirs.pid())), static_cast<long>(kOtherUid));
    // The sleeper is left out of the /proc reading, so a probe that counted it would say true
    // against false and fail.
    expect_probe_matches_proc(row, theirs.pid(), socket_.inode());
  }
}

TEST_F(SessionDetectCompositor, AnotherUsersCompositorDoesNotWin) {
  // Hyprland comes first in the table; only ours is kwin_wayland. The rows
  // between them are left out: harness runs on this machine start Mutter as
  // this same user at any time.
  const std::size_t hyprland_row = 0;
  const std::size_t kwin_row = 3;
  // The row number is written by hand, so a reordered table stops the test here instead of probing
  // another name.
  ASSERT_STREQ(kProcessProbes[kwin_row].process_name, "kwin_wayland");
  NamedSleeper theirs("Hyprland", 4243);
  NamedSleeper ours("kwin_wayland");
  ASSERT_TRUE(theirs.running() && ours.running());
  testing::internal::CaptureStderr();
  // Row 0 is really probed and must miss, since that Hyprland belongs to another uid. Rows 1 and 2
  // answer false without a probe, and row 3 finds our own sleeper, which gives kde.
  const CompositorInfo info = detect_compositor_from(
      nullptr, [&](std::size_t row) { return (row == hyprland_row || row == kwin_row) && process_probe_hits(row); });
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(info.type, Compositor::kde);
  EXPECT_EQ(info.detection_source, "pgrep:kwin_wayland");
}

TEST_F(SessionProcessProbes, NameMustMatchWhole) {
  const std::size_t sway_row = 4;
  ASSERT_STREQ(kProcessProbes[sway_row].process_name, "sway");
  // "swaybg" begins with "sway", so a pattern match on part of the name, which is what pgrep does
  // by default, would hit it.
  NamedSleeper swaybg("swaybg");
  ASSERT_TRUE(swaybg.running());
  expect_probe_matches_proc(sway_row, swaybg.pid(), socket_.inode());
}

TEST(SessionWaylandSocket, ResolvedAsLibwaylandDoes) {
  // A relative display name is joined to the runtime folder, and an unset or empty one counts as
  // "wayland-0". An absolute path is taken as it is and needs no runtime folder; a relative name
  // without one gives an empty result.
  const struct {
    const char* display;
    const char* runtime_dir;
    const char* socket;
  } cases[] = {
      {"wayland-1", "/run/user/1000", "/run/user/1000/wayland-1"},
      {nullptr, "/run/user/1000", "/run/user/1000/wayland-0"},
      {"", "/run/user/1000", "/run/user/1000/wayland-0"},
      {"/tmp/elsewhere/wayland-5", "/run/user/1000", "/tmp/elsewhere/wayland-5"},
      {"/tmp/elsewhere/wayland-5", nullptr, "/tmp/elsewhere/wayland-5"},
      {"wayland-1", nullptr, ""},
  };
  for (const auto& c : cases) {
    // Both variables are set or removed for each row, so nothing from the caller's environment
    // gets into a case.
    const ScopedEnv display("WAYLAND_DISPLAY", c.display);
    const ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime_dir);
    EXPECT_EQ(session_wayland_socket(), c.socket) << (c.display ? c.display : "(unset)");
  }
}

// A compositor of this user that serves another Wayland socket (a second
// session, a nested compositor) is not this session's. The sleeper started
// while this process holds a listening socket inherits it, as a compositor
// holds its own.
TEST(SessionDisplayFilter, OnlyTheProcessHoldingThisSessionsSocketCounts) {
  const std::size_t kwin_row = 3;
  ASSERT_STREQ(kProcessProbes[kwin_row].process_name, "kwin_wayland");
  test::TempDir runtime;
  ASSERT_FALSE(runtime.path().empty());
  const ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.path().c_str());
  const ScopedEnv display_env("WAYLAND_DISPLAY", "wayland-zeltest");

  // Started before the socket exists, so it can't inherit it. It keeps running to the end, which
  // means the later checks also show that it is still not counted.
  NamedSleeper elsewhere("kwin_wayland");
  ASSERT_TRUE(elsewhere.running());
  EXPECT_FALSE(process_probe_hits(kwin_row)) << "a kwin_wayland without our socket counted";

  ListeningSocket listening(runtime.file("wayland-zeltest"));
  ASSERT_TRUE(listening.bound());
  NamedSleeper ours("kwin_wayland");
  // The sleeper already has its inherited copy, and that keeps the socket open. Closing ours
  // leaves the child as the holder, so the hit below rests on it and must vanish when it stops.
  listening.close();
  ASSERT_TRUE(ours.running());
  EXPECT_TRUE(process_probe_hits(kwin_row));
  ours.stop();
  EXPECT_FALSE(process_probe_hits(kwin_row));
}

TEST_F(SessionDetectCompositor, ProcessFoundWhenTheDesktopNamesNone) {
  // Hyprland is the first row, so nothing else on this machine can win.
  NamedSleeper hyprland("Hyprland");
  ASSERT_TRUE(hyprland.running());
  // A desktop name that detection doesn't know, so it has to go on to the processes.
  setenv("XDG_CURRENT_DESKTOP", "XFCE", 1);
  testing::internal::CaptureStderr();
  const CompositorInfo info = detect_compositor();
  testing::internal::GetCapturedStderr();
  unsetenv("XDG_CURRENT_DESKTOP");
  EXPECT_EQ(info.type, Compositor::hyprland);
  EXPECT_EQ(info.detection_source, "pgrep:Hyprland");
  EXPECT_EQ(info.xdg_current_desktop, "XFCE");
  EXPECT_FALSE(info.restore_token_persist_supported);
  EXPECT_TRUE(info.dma_buf_safe);
}

TEST_F(SessionDetectCompositor, DesktopVariableWinsOverProcesses) {
  NamedSleeper hyprland("Hyprland");
  ASSERT_TRUE(hyprland.running());
  // The Hyprland sleeper would be found if the processes were asked, so the result kde shows that
  // the variable was used first.
  setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
  testing::internal::CaptureStderr();
  const CompositorInfo info = detect_compositor();
  testing::internal::GetCapturedStderr();
  unsetenv("XDG_CURRENT_DESKTOP");
  EXPECT_EQ(info.type, Compositor::kde);
  EXPECT_EQ(info.detection_source, "env:XDG_CURRENT_DESKTOP");
  EXPECT_FALSE(info.dma_buf_safe);
}

}  // namespace
}  // namespace zel
