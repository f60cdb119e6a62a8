/*
 * Runs a FIFO writer against real named pipes in a temporary directory and compares three records
 * of a run: the bytes a reader received, the events logged and the writer's counters. The readers
 * are threads, child shell commands or bare descriptors. In the reconnection tests a first reader
 * takes a fixed number of bytes and leaves, a write then meets the broken pipe, and a later reader
 * must receive its data from the first byte. The tests that raise SIGTERM share a process-wide
 * handler and stop_signal, so they set stop_signal back to 0 for the tests that run after them.
 */
#include "output/fifo_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "base/stop_signal.h"
#include "tests/encode/test_support.h"

namespace zel {
namespace {

using Clock = std::chrono::steady_clock;

// The seed is fixed, so a given size yields the same bytes on every run. Varied content lets a
// comparison show lost, repeated or reordered pieces, which a constant fill would hide.
std::string random_bytes(std::size_t size) {
  std::mt19937 generator(42);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

// Measures a fresh anonymous pipe, which the kernel creates with its default capacity. Returns 0
// if the pipe cannot be made or queried.
std::size_t pipe_capacity() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return 0;
  const int capacity = ::fcntl(ends[0], F_GETPIPE_SZ);
  ::close(ends[0]);
  ::close(ends[1]);
  // fcntl reports failure as -1, which the cast to size_t would turn into a huge capacity.
  return capacity > 0 ? static_cast<std::size_t>(capacity) : 0;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Reads the FIFO in small pieces with pauses, like a busy supervisor.
class SlowReader {
 public:
  // The thread starts in the initializer list and reads until the writer closes or `stop_after`
  // bytes have come. The default, SIZE_MAX, amounts to no limit.
  explicit SlowReader(const std::string& path, std::size_t stop_after = SIZE_MAX)
      : thread_([this, path, stop_after] {
          // The writer may not have created the FIFO yet: opening by name
          // before then would fail, or create nothing to read.
          struct stat info {};
          const auto give_up = Clock::now() + std::chrono::seconds(30);
          // lstat does not follow links, so a link at the path does not pass for the FIFO. After
          // 30 seconds the open below is tried anyway.
          while ((::lstat(path.c_str(), &info) != 0 || !S_ISFIFO(info.st_mode)) && Clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
          // Without O_NONBLOCK this open blocks until some process opens the FIFO for writing. A
          // test that uses this reader therefore needs a writer that opens, or join would keep
          // waiting.
          const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
          if (fd < 0) return;
          char buffer[4096];
          while (received_.size() < stop_after) {
            // Capping the request makes the reader take exactly `stop_after` bytes: with a limit
            // of 1000 the first read asks for 1000, not 4096.
            const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, stop_after - received_.size()));
            // 0 means that no writer holds the FIFO open any more; an error ends the loop as well.
            if (n <= 0) break;
            received_.append(buffer, static_cast<std::size_t>(n));
            // At no more than 4096 bytes per read, 4 MiB takes at least 1024 reads and so 0.2 s of
            // pauses, enough for a fast writer to find the pipe full.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
          ::close(fd);
        }) {}
  // Leaving the reader's scope waits for its thread, so after the block its descriptor is closed
  // and the FIFO has lost this reader.
  ~SlowReader() { join(); }
  // The thread appends to received_ without a lock, so the text may be looked at only after the
  // join. A second call skips the join and returns the same string, which lives as long as the
  // reader.
  const std::string& join() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  // Must stay above thread_: members are built in this order, and the thread uses the string as
  // soon as it starts.
  std::string received_;
  std::thread thread_;
};

// Gives each test its own directory and event capture, so counts of events start from zero.
class FifoWriterTest : public ::testing::Test {
 protected:
  // With SIGPIPE at its default action, a write after the reader left would end the test process
  // instead of failing with EPIPE. The fixed umask makes the permission checks independent of the
  // caller's shell.
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);  // as the program does at start-up
    ::umask(022);
  }

  test::CapturedEvents events;
  test::TempDir dir;
  // Built from dir, so it has to be declared after it.
  std::string fifo_path = dir.file("video.fifo");
};

TEST_F(FifoWriterTest, EnsureFifoCreatesReusesOrRefuses) {
  const std::string regular = dir.file("regular");
  test::write_file(regular, "keep me");
  const std::string existing = dir.file("existing.fifo");
  ASSERT_EQ(::mkfifo(existing.c_str(), 0644), 0);
  // A link is refused even when it leads to a FIFO: the reconnection could
  // not tell it from one planted later.
  const std::string link = dir.file("link.fifo");
  std::filesystem::create_symlink(existing, link);

  struct Case {
    std::string path;
    bool ok;
    const char* event;
    const char* level;
  };
  // The last two cases fail at different steps. Under a missing directory the path merely looks
  // absent, and creating the FIFO is what fails; under a regular file the look at the path itself
  // fails.
  for (const Case& c :
       {Case{fifo_path, true, "fifo.created", "info"}, Case{existing, true, "fifo.using_existing", "info"},
        Case{regular, false, "fifo.path_not_fifo", "error"}, Case{link, false, "fifo.path_not_fifo", "error"},
        Case{dir.path(), false, "fifo.path_not_fifo", "error"},
        Case{dir.file("missing/video.fifo"), false, "fifo.mkfifo_failed", "error"},
        Case{regular + "/video.fifo", false, "fifo.stat_failed", "error"}}) {
    // Marks the end of the log so far, so that the checks below see the events of this case alone.
    const std::size_t mark = events.all().size();
    FifoWriter writer(c.path);
    EXPECT_EQ(writer.ensure_fifo(0600), c.ok) << c.path;
    const auto reported = events.since(mark);
    ASSERT_EQ(reported.size(), 1u) << c.path;
    EXPECT_EQ(reported[0]["event"], c.event) << c.path;
    EXPECT_EQ(reported[0]["level"], c.level) << c.path;
    EXPECT_EQ(reported[0]["path"], c.path);
  }

  struct stat info {};
  ASSERT_EQ(::stat(fifo_path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  // The umask of 022 takes nothing from 0600, so the requested mode must appear unchanged.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The event carries the mode as a plain number: octal 600 is 6 * 64 = 384.
  EXPECT_EQ(events.first("fifo.created")["perm"], 384);
  ASSERT_EQ(::stat(existing.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);  // an existing FIFO keeps its permissions

  struct stat regular_info {};
  ASSERT_EQ(::stat(regular.c_str(), &regular_info), 0);
  // The first refusal in the log belongs to the regular file because its case precedes the link
  // and the directory in the table; reordering the cases breaks this check.
  EXPECT_EQ(events.first("fifo.path_not_fifo")["mode"], regular_info.st_mode);
  EXPECT_EQ(test::read_file(regular), "keep me");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path()));
  auto stat_failed = events.first("fifo.stat_failed");
  EXPECT_EQ(stat_failed["errno"], ENOTDIR);
  EXPECT_EQ(stat_failed["strerror"], std::strerror(ENOTDIR));
  EXPECT_EQ(events.first("fifo.mkfifo_failed")["errno"], ENOENT);

  // open has to refuse such a path as well, not just ensure_fifo.
  FifoWriter not_a_fifo(regular);
  EXPECT_FALSE(not_a_fifo.open(10, 0600));
  EXPECT_FALSE(not_a_fifo.is_open());
}

TEST_F(FifoWriterTest, WaitsForALateReader) {
  const std::string received = dir.file("received");
  // The sleep keeps the reader away from the writer's first tries and gives the writer time to
  // create the FIFO, without which cat would fail.
  test::Child reader("sleep 1; exec cat '" + fifo_path + "' > '" + received + "'");
  FifoWriter writer(fifo_path);
  ASSERT_TRUE(writer.open(10, 0600));
  ASSERT_TRUE(writer.write("hello", 5));
  writer.close();
  EXPECT_EQ(reader.wait(), 0);
  EXPECT_EQ(test::read_file(received), "hello");

  const auto waiting = events.named("fifo.waiting_for_reader");
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0]["timeout_sec"], 10);
  const auto opened = events.named("fifo.opened_after_wait");
  ASSERT_EQ(opened.size(), 1u);
  // A try every 20 ms through the reader's second of sleep.
  EXPECT_GE(opened[0]["attempts"].get<int>(), 20);
  // One second at 20 ms per try makes about 50. The lower bound allows for a loaded machine; the
  // upper one catches a loop that retries without pausing.
  EXPECT_LE(opened[0]["attempts"].get<int>(), 60);
  // Comparing the full list also shows that the unsuccessful tries in between logged nothing.
  EXPECT_EQ(events.names(), (std::vector<std::string>{"fifo.created", "fifo.waiting_for_reader",
                                                      "fifo.opened_after_wait", "fifo.closed"}));
}

TEST_F(FifoWriterTest, ReaderAlreadyThereOpensAtOnce) {
  ASSERT_EQ(::mkfifo(fifo_path.c_str(), 0600), 0);
  SlowReader reader(fifo_path);
  FifoWriter writer(fifo_path);
  // The reader thread may not have reached its open yet: allow a short wait.
  ASSERT_TRUE(writer.open(10, 0600));
  EXPECT_TRUE(writer.open(10, 0600));  // already open: nothing happens
  writer.close();
  reader.join();
  EXPECT_EQ(events.count("fifo.using_existing"), 1u);
  // Which of the two events appears depends on whether the reader thread got to its open first. A
  // sum of 1 accepts either and shows that the second open logged nothing.
  EXPECT_EQ(events.count("fifo.opened") + events.count("fifo.opened_after_wait"), 1u);
}

TEST_F(FifoWriterTest, NoReaderTimesOutAfterTheWait) {
  FifoWriter writer(fifo_path);
  const auto start = Clock::now();
  EXPECT_FALSE(writer.open(1, 0600));
  const double waited = seconds_since(start);
  // There is no upper bound, since a busy machine may stretch the wait.
  EXPECT_GE(waited, 1.0);
  EXPECT_FALSE(writer.is_open());
  EXPECT_EQ(events.count("fifo.waiting_for_reader"), 1u);
  const auto timeout = events.named("fifo.open.reader_timeout");
  ASSERT_EQ(timeout.size(), 1u);
  EXPECT_EQ(timeout[0]["timeout_sec"], 1);
  EXPECT_EQ(timeout[0]["level"], "error");

  // A wait of zero seconds gives up before trying.
  const std::size_t mark = events.all().size();
  EXPECT_FALSE(writer.open(0, 0600));
  std::vector<std::string> names;
  for (const auto& event : events.since(mark)) names.push_back(event["event"]);
  // The FIFO left by the first open is found again, and no waiting event appears because no wait
  // began.
  EXPECT_EQ(names, (std::vector<std::string>{"fifo.using_existing", "fifo.open.reader_timeout"}));
}

// Does nothing but store the number, since a handler can interrupt the program almost anywhere.
extern "C" void store_stop_signal(int signo) { stop_signal = signo; }

TEST_F(FifoWriterTest, TerminationRequestEndsTheWait) {
  struct sigaction action {};
  action.sa_handler = store_stop_signal;
  // Without a handler SIGTERM would end the test process.
  ASSERT_EQ(::sigaction(SIGTERM, &action, nullptr), 0);
  std::thread terminator([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::kill(::getpid(), SIGTERM);
  });
  FifoWriter writer(fifo_path);
  const auto start = Clock::now();
  EXPECT_FALSE(writer.open(10, 0600));
  const double waited = seconds_since(start);
  terminator.join();
  // If it stayed set, it would cut short the waits of later tests in this process.
  stop_signal = 0;  // this test process only

  EXPECT_LT(waited, 10.0);  // ended by the request, not by the timeout
  const auto aborted = events.named("fifo.open.aborted_by_signal");
  ASSERT_EQ(aborted.size(), 1u);
  EXPECT_EQ(aborted[0]["level"], "warn");
}

TEST_F(FifoWriterTest, WriteLargerThanThePipeCompletes) {
  const std::string payload = random_bytes(4 * 1024 * 1024);
  SlowReader reader(fifo_path);
  FifoWriter writer(fifo_path);
  ASSERT_TRUE(writer.open(10, 0600));
  // With a default capacity of 65536 the bound is 1048576 bytes against a payload of 4194304, so
  // the write has to wait for the reader again and again.
  ASSERT_GT(payload.size(), 16 * pipe_capacity());
  EXPECT_TRUE(writer.write(payload.data(), payload.size()));
  // Closing comes before the join: the reader stops at end of file, which it gets once the
  // writer's descriptor is gone.
  writer.close();
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of random bytes.
  EXPECT_TRUE(reader.join() == payload);

  FifoCounters counters;
  writer.counters(counters);
  // One call counts as one write, however many pieces it went out in.
  EXPECT_EQ(counters.writes_succeeded, 1u);
  EXPECT_EQ(counters.bytes_written, payload.size());
  EXPECT_EQ(counters.writes_failed, 0u);
}

TEST_F(FifoWriterTest, NewReaderAfterABrokenPipe) {
  FifoWriter writer(fifo_path);
  int reopen_calls = 0;
  {
    SlowReader first(fifo_path, 1000);
    ASSERT_TRUE(writer.open(10, 0600));
    writer.set_on_reopen([&] { ++reopen_calls; });
    ASSERT_TRUE(writer.write(random_bytes(1000).data(), 1000));
    first.join();  // read its 1000 bytes and left
  }
  const std::string received = dir.file("second");
  test::Child second("sleep 1; exec cat '" + fifo_path + "' > '" + received + "'");
  // This one call meets the broken pipe, waits for the second reader and reopens. It still returns
  // false, because its own 7 bytes are dropped rather than sent to the new reader.
  EXPECT_FALSE(writer.write("dropped", 7));
  EXPECT_EQ(reopen_calls, 1);
  EXPECT_TRUE(writer.is_open());
  EXPECT_TRUE(writer.write("delivered", 9));
  writer.close();
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(test::read_file(received), "delivered");

  const auto epipe = events.named("fifo.write_epipe");
  ASSERT_EQ(epipe.size(), 1u);
  EXPECT_EQ(epipe[0]["bytes_remaining"], 7);
  EXPECT_EQ(epipe[0]["level"], "warn");
  const std::vector<std::string> names = events.names();
  // The events before the break belong to the first connection, so the comparison starts at the
  // break.
  const auto from = std::find(names.begin(), names.end(), "fifo.write_epipe");
  EXPECT_EQ(std::vector<std::string>(from, names.end()),
            (std::vector<std::string>{"fifo.write_epipe", "fifo.waiting_for_reader", "fifo.opened_after_wait",
                                      "fifo.reopened", "fifo.closed"}));
  const auto waits = events.named("fifo.waiting_for_reader");
  ASSERT_FALSE(waits.empty());
  EXPECT_EQ(waits.back()["timeout_sec"], 3);  // the wait inside the reconnection

  FifoCounters counters;
  writer.counters(counters);
  EXPECT_EQ(counters.writes_succeeded, 2u);
  // 1000 bytes to the first reader and 9 to the second; the 7 dropped ones do not count.
  EXPECT_EQ(counters.bytes_written, 1009u);
  EXPECT_EQ(counters.writes_failed, 1u);
  EXPECT_EQ(counters.reopens, 1u);
}

// Writes `text` every 50 ms until the reopen callback has run (or 20 s passed).
bool write_until_reopened(FifoWriter& writer, const int& reopen_calls) {
  const auto give_up = Clock::now() + std::chrono::seconds(20);
  while (reopen_calls == 0 && Clock::now() < give_up) {
    // The write during which the callback runs must fail too, so the new reader's stream starts
    // with whatever the caller writes after this loop.
    EXPECT_FALSE(writer.write("dropped", 7));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return reopen_calls > 0;
}

TEST_F(FifoWriterTest, AReaderLaterThanTheWaitIsServedAndTheRetriesAreQuiet) {
  // Short waits keep the test quick: one second for the reconnection inside a write, then a try at
  // most every 50 ms.
  FifoWriter writer(fifo_path, {.reopen_wait = std::chrono::seconds(1), .quiet_retry = std::chrono::milliseconds(50)});
  int reopen_calls = 0;
  {
    SlowReader first(fifo_path, 10);
    ASSERT_TRUE(writer.open(10, 0600));
    writer.set_on_reopen([&] { ++reopen_calls; });
    ASSERT_TRUE(writer.write("0123456789", 10));
  }
  EXPECT_FALSE(writer.write("lost", 4));  // the reconnection wait, in vain
  EXPECT_FALSE(writer.is_open());
  EXPECT_EQ(events.count("fifo.open.reader_timeout"), 1u);
  EXPECT_EQ(events.count("fifo.reopen_failed"), 1u);

  // Taken after the failure has been reported, so whatever is logged from here on comes from the
  // quiet retries or the late reader.
  const std::size_t mark = events.all().size();
  // The pauses of 100 ms exceed the 50 ms retry interval, so the loop spans many retries and not
  // just one.
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(writer.write("lost", 4));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(events.since(mark).empty()) << "no event per retry";
  EXPECT_EQ(reopen_calls, 0);

  const std::string received = dir.file("late");
  test::Child late("exec cat '" + fifo_path + "' > '" + received + "'");
  ASSERT_TRUE(write_until_reopened(writer, reopen_calls));
  EXPECT_EQ(reopen_calls, 1);
  EXPECT_TRUE(writer.write("delivered", 9));
  writer.close();
  EXPECT_EQ(late.wait(), 0);
  EXPECT_EQ(test::read_file(received), "delivered");  // from its first byte
  std::vector<std::string> names;
  for (const auto& event : events.since(mark)) names.push_back(event["event"]);
  // The list goes back to the mark, so it covers the quiet retries as well as the successful one.
  EXPECT_EQ(names, (std::vector<std::string>{"fifo.reopened", "fifo.closed"}));
  FifoCounters counters;
  writer.counters(counters);
  EXPECT_EQ(counters.reopens, 1u);
}

// The FIFO is swapped for a link to a file, or for a file: the writer never
// writes into it, says so, and serves a FIFO that is put back.
TEST_F(FifoWriterTest, ReconnectionNeverWritesIntoWhatWasPlantedAtThePath) {
  FifoWriter writer(fifo_path);
  int reopen_calls = 0;
  {
    SlowReader first(fifo_path, 10);
    ASSERT_TRUE(writer.open(10, 0600));
    writer.set_on_reopen([&] { ++reopen_calls; });
    ASSERT_TRUE(writer.write("0123456789", 10));
  }
  const std::string victim = dir.file("victim");
  test::write_file(victim, "keep me");
  // The first reader has already gone by the end of its block, so the next write has to look at
  // the path again and finds the link.
  ASSERT_EQ(::unlink(fifo_path.c_str()), 0);
  std::filesystem::create_symlink(victim, fifo_path);
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(writer.write("stream bytes", 12));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(::unlink(fifo_path.c_str()), 0);
  test::write_file(fifo_path, "");
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(writer.write("stream bytes", 12));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(test::read_file(victim), "keep me");
  EXPECT_EQ(test::read_file(fifo_path), "");
  EXPECT_EQ(events.count("fifo.reopened"), 0u);
  const auto refused = events.named("fifo.path_not_fifo");
  ASSERT_FALSE(refused.empty());
  // The reported mode is that of the link itself, which shows that the path was examined without
  // following it.
  EXPECT_TRUE(S_ISLNK(refused.front()["mode"].get<unsigned>()));

  ASSERT_EQ(::unlink(fifo_path.c_str()), 0);
  ASSERT_EQ(::mkfifo(fifo_path.c_str(), 0600), 0);
  const std::string received = dir.file("back");
  test::Child back("exec cat '" + fifo_path + "' > '" + received + "'");
  ASSERT_TRUE(write_until_reopened(writer, reopen_calls));
  EXPECT_TRUE(writer.write("delivered", 9));
  writer.close();
  EXPECT_EQ(back.wait(), 0);
  EXPECT_EQ(test::read_file(received), "delivered");
}

// Reads a second FIFO for as long as it lives, counting what arrives: the
// target of a link planted at the writer's path.
class CountingReader {
 public:
  // O_NONBLOCK lets the open return although no writer exists, which is the expected state of this
  // FIFO throughout the test.
  explicit CountingReader(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)), thread_([this] {
          char buffer[4096];
          // Neither 0 (no writer) nor an error (nothing to read yet) ends the loop, because a
          // writer could still turn up later.
          while (!done_) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n > 0) received_ += static_cast<std::size_t>(n);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }) {}
  // The thread is joined before the close, so it cannot read from a descriptor number that has
  // been closed or reused.
  ~CountingReader() {
    done_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  std::size_t received() const { return received_; }

 private:
  // The thread uses the three members declared above it, so thread_ must stay last. The two
  // atomics are shared with the test's thread while the loop runs.
  int fd_;
  std::atomic<bool> done_{false};
  std::atomic<std::size_t> received_{0};
  std::thread thread_;
};

// A failed ASSERT_EQ leaves this helper but not the test that called it.
void plant_link(const std::string& path, const std::string& target) {
  ASSERT_EQ(::unlink(path.c_str()), 0);
  std::filesystem::create_symlink(target, path);
}

// A link to another FIFO that has a reader, swapped in while the writer waits
// for its first reader and again before a reconnection: not one byte goes
// through it, however long the writer keeps trying.
TEST_F(FifoWriterTest, ALinkToAnotherFifoWithAReaderNeverGetsAByte) {
  const std::string other = dir.file("other.fifo");
  ASSERT_EQ(::mkfifo(other.c_str(), 0600), 0);
  CountingReader other_reader(other);
  ASSERT_TRUE(other_reader.ok());

  {
    SCOPED_TRACE("before the first open");
    ASSERT_EQ(::mkfifo(fifo_path.c_str(), 0600), 0);
    FifoWriter writer(fifo_path);
    std::atomic<bool> opened{false};
    std::thread opener([&] { opened = writer.open(2, 0600); });
    const auto give_up = Clock::now() + std::chrono::seconds(5);
    // Waiting for this event ensures that the writer has already accepted the real FIFO before the
    // swap, so the link can be caught only by a check made on a later try.
    while (events.count("fifo.waiting_for_reader") == 0 && Clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    plant_link(fifo_path, other);
    opener.join();
    EXPECT_FALSE(opened);
    // Should the open succeed against expectation, this write makes the bytes show up in the other
    // reader's count.
    if (opened) {
      EXPECT_TRUE(writer.write("stream bytes", 12));
    }
    writer.close();
    EXPECT_EQ(events.count("fifo.path_not_fifo"), 1u);
    EXPECT_EQ(events.count("fifo.open.reader_timeout"), 0u) << "refused at once, not timed out";
  }

  {
    SCOPED_TRACE("before a reconnection");
    // Removes the link planted above, so that this writer creates a FIFO of its own.
    ASSERT_EQ(::unlink(fifo_path.c_str()), 0);
    FifoWriter writer(fifo_path,
                      {.reopen_wait = std::chrono::seconds(1), .quiet_retry = std::chrono::milliseconds(50)});
    {
      SlowReader first(fifo_path, 10);
      ASSERT_TRUE(writer.open(10, 0600));
      ASSERT_TRUE(writer.write("0123456789", 10));
    }
    plant_link(fifo_path, other);
    for (int i = 0; i < 20; ++i) {
      EXPECT_FALSE(writer.write("stream bytes", 12));
      // Tries the second route to a reconnection beside write. Twenty rounds with 30 ms pauses
      // last at least 600 ms, or twelve retry intervals.
      EXPECT_FALSE(writer.reconnect_if_reader_returned());
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    writer.close();
    EXPECT_EQ(events.count("fifo.reopened"), 0u);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the reader's last look
  EXPECT_EQ(other_reader.received(), 0u);
}

// A reader that holds the FIFO open and never reads fills the pipe; a write
// then waits (back-pressure), but gives up soon after a termination request,
// and what the pipe holds for the reader ends on a whole write.
TEST_F(FifoWriterTest, TerminationRequestEndsAWriteTheReaderNeverTakes) {
  FifoWriter writer(fifo_path, {.stop_grace = std::chrono::milliseconds(50)});
  ASSERT_TRUE(writer.ensure_fifo(0600));
  // A non-blocking open succeeds before the writer has opened. The test holds this descriptor
  // without reading from it until the writer is closed.
  const int stalled = ::open(fifo_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(stalled, 0);
  ASSERT_TRUE(writer.open(10, 0600));
  // Not a divisor of the pipe's size, so that the last one that fits would
  // have gone in part.
  const std::string chunk = random_bytes(pipe_capacity() / 3 + 1000);
  struct sigaction action {};
  action.sa_handler = store_stop_signal;
  ASSERT_EQ(::sigaction(SIGTERM, &action, nullptr), 0);
  std::thread terminator([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(::getpid(), SIGTERM);
  });
  // For example, with a pipe of 65536 bytes a chunk is 21845 + 1000 = 22845: two go in (45690),
  // and the third finds 19846 bytes free and must not go in part.
  std::size_t written = 0;
  WriteOutcome outcome = WriteOutcome::written;
  while ((outcome = writer.write_whole(chunk.data(), chunk.size())) == WriteOutcome::written) ++written;
  terminator.join();
  EXPECT_EQ(outcome, WriteOutcome::stalled_reader);
  // The reader had its chance: nothing waits any more, but what still fits
  // goes in.
  const auto again = Clock::now();
  EXPECT_EQ(writer.write_whole(chunk.data(), chunk.size()), WriteOutcome::stalled_reader);
  // The limit lies below the 50 ms grace, so a second wait for the full grace would fail here.
  EXPECT_LT(Clock::now() - again, std::chrono::milliseconds(40));
  EXPECT_EQ(writer.write_whole("more", 4), WriteOutcome::written);
  stop_signal = 0;  // this test process only

  const auto abandoned = events.named("fifo.write_abandoned");
  ASSERT_EQ(abandoned.size(), 1u);
  EXPECT_EQ(abandoned[0]["level"], "warn");
  // The whole chunk is still outstanding: the abandoned write put nothing into the pipe.
  EXPECT_EQ(abandoned[0]["bytes_remaining"].get<std::size_t>(), chunk.size());
  FifoCounters counters;
  writer.counters(counters);
  EXPECT_EQ(counters.writes_failed, 2u);
  // The chunks that fitted, plus the four bytes of "more".
  EXPECT_EQ(counters.writes_succeeded, written + 1);
  writer.close();

  std::string held;
  char buffer[65536];
  // The pipe keeps its bytes while the reader's end is open. With the writer closed, read returns
  // 0 after the last of them and the loop ends.
  for (ssize_t n = 0; (n = ::read(stalled, buffer, sizeof buffer)) > 0;)
    held.append(buffer, static_cast<std::size_t>(n));
  ::close(stalled);
  ASSERT_GE(written, 1u);
  // With two chunks of 22845 bytes this would be 45690 + 4 = 45694.
  EXPECT_EQ(held.size(), written * chunk.size() + 4) << "the reader holds part of a write";
  EXPECT_EQ(held.substr(held.size() - 4), "more");
}

// close from another thread than a write that waits for room: the write gives
// up and only then is the descriptor closed (no write on a reused number).
TEST_F(FifoWriterTest, CloseWakesAWriteBlockedOnAFullPipe) {
  FifoWriter writer(fifo_path);
  ASSERT_TRUE(writer.ensure_fifo(0600));
  // The shell opens the FIFO as standard input, and sleep inherits it without reading, so the pipe
  // fills and stays full.
  test::Child stalled("exec sleep 100000 < '" + fifo_path + "'");
  ASSERT_TRUE(writer.open(10, 0600));
  // More than the writer grows a pipe to: written in pieces.
  const std::string payload = random_bytes(2 << 20);
  // Starts as true, so the check below passes only if the write really returned false.
  std::atomic<bool> written{true};
  std::thread producer([&] { written = writer.write(payload.data(), payload.size()); });
  // Time for the producer to fill the pipe and block before close is called.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  writer.close();
  producer.join();
  EXPECT_FALSE(written);
  EXPECT_FALSE(writer.is_open());
  EXPECT_EQ(events.count("fifo.closed"), 1u);
  EXPECT_FALSE(writer.write("after", 5));
}

TEST_F(FifoWriterTest, ClosedWriterOnlyCounts) {
  FifoWriter writer(fifo_path);
  // An empty write succeeds even with a null pointer and no open FIFO, and the counters checked
  // below show that it is not counted.
  EXPECT_TRUE(writer.write(nullptr, 0));
  EXPECT_FALSE(writer.write("x", 1));
  writer.close();
  FifoCounters counters;
  writer.counters(counters);
  EXPECT_EQ(counters.writes_failed, 1u);
  // The counters are unsigned, so a sum of zero shows that each of them is zero.
  EXPECT_EQ(counters.writes_succeeded + counters.bytes_written + counters.reopens, 0u);
  EXPECT_TRUE(events.all().empty());
  EXPECT_FALSE(std::filesystem::exists(fifo_path));  // construction touches no file
}

TEST_F(FifoWriterTest, CloseAndDestructionReleaseTheDescriptor) {
  // Taken before any reader or writer exists. Both blocks below must come back to this number,
  // which includes the reader's descriptor.
  const std::size_t descriptors_before = test::open_descriptor_count();
  {
    SlowReader reader(fifo_path);
    FifoWriter writer(fifo_path);
    ASSERT_TRUE(writer.open(10, 0600));
    writer.close();
    writer.close();
    EXPECT_TRUE(writer.write(nullptr, 0));
    EXPECT_EQ(events.count("fifo.closed"), 1u);
    EXPECT_TRUE(std::filesystem::exists(fifo_path));  // close leaves the FIFO in place
  }
  EXPECT_EQ(test::open_descriptor_count(), descriptors_before);
  {
    // The reader is declared first and so destroyed last. The writer's destructor closes the FIFO,
    // which gives the reader the end of file its join waits for; in the other order that join
    // would not return.
    SlowReader reader(fifo_path);
    FifoWriter writer(fifo_path);
    ASSERT_TRUE(writer.open(10, 0600));
  }
  EXPECT_EQ(test::open_descriptor_count(), descriptors_before);
  // One from the explicit close in the first block, one from the destructor in the second.
  EXPECT_EQ(events.count("fifo.closed"), 2u);
}

}  // namespace
}  // namespace zel
