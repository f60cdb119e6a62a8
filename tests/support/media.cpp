/*
 * Collects what a program writes to a FIFO and has media files decoded by external tools, so that
 * tests can check the output. A FifoReader starts its thread when built; the thread appends each
 * read to the data and notes its end offset, both under one mutex, while atomic flags carry stop,
 * pause and progress. The other functions mostly run ffprobe, ffmpeg or GStreamer to the end and
 * interpret their standard output.
 */
#include "tests/support/media.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "tests/support/process.h"

namespace zel::test {

// The thread is the last member, so everything run() uses is built before it starts.
FifoReader::FifoReader(std::string path, std::size_t close_after_bytes)
    : path_(std::move(path)), close_after_bytes_(close_after_bytes), thread_([this] { run(); }) {}

FifoReader::~FifoReader() { stop(); }

void FifoReader::run() {
  // The writer may not have created the FIFO yet.
  int fd = -1;
  // Only a missing file is retried. Any other error ends the thread with finished_ set and opened_
  // still false.
  while (!stop_ && (fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC)) < 0 && errno == ENOENT) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (fd < 0) {
    finished_ = true;
    return;
  }
  opened_ = true;
  // As large as the largest pipe the helper makes, so that one read takes
  // all the pipe holds: whole writes, as a supervisor reading as fast as it
  // can gets them.
  std::vector<char> buffer(1 << 20);
  while (!stop_) {
    if (paused_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    pollfd pfd{fd, POLLIN, 0};
    // The 50 ms limit lets the loop notice stop_ and paused_ while the writer is silent.
    if (::poll(&pfd, 1, 50) <= 0) continue;
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    // Taken before the lock, so that waiting for a caller who is copying the data doesn't shift
    // the time.
    const auto at = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    data_.append(buffer.data(), static_cast<std::size_t>(n));
    // Offsets add up: reads of 100 and 50 bytes give ends of 100 and 150.
    chunks_.push_back({at, data_.size()});
    // Zero means no limit. The check follows the append, so the data may go beyond it: a limit of
    // 1000 and a first read of 4096 keep all 4096 bytes.
    if (close_after_bytes_ != 0 && data_.size() >= close_after_bytes_) break;
  }
  ::close(fd);
  finished_ = true;
}

void FifoReader::stop() {
  stop_ = true;
  // Still blocked in open(): a writer end of our own lets it return. That
  // open only succeeds once the thread waits in open(), so try until then.
  int unblock = -1;
  while (!opened_ && !finished_ && unblock < 0) {
    unblock = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (unblock < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // On a second call, as from the destructor after stop(), the thread is no longer joinable and
  // nothing is left to do.
  if (thread_.joinable()) thread_.join();
  if (unblock >= 0) ::close(unblock);
}

std::string FifoReader::data() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return data_;
}

std::vector<FifoReader::Chunk> FifoReader::chunks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return chunks_;
}

std::size_t FifoReader::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return data_.size();
}

std::string write_temp_file(const std::string& dir, const std::string& name, const std::string& data) {
  const std::string path = dir + "/" + name;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  return path;
}

nlohmann::json probe_streams(const std::string& file) {
  const auto r = run_process({"/usr/bin/ffprobe", "-v", "error", "-show_streams", "-of", "json", file});
  // With exceptions off, output that is not JSON gives a discarded value instead of a throw.
  return nlohmann::json::parse(r.out, nullptr, false);
}

nlohmann::json probe_frames(const std::string& file) {
  const auto r = run_process({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-show_frames",
                              "-show_entries", "frame=pict_type,key_frame,pts,width,height", "-of", "json", file});
  return nlohmann::json::parse(r.out, nullptr, false);
}

std::vector<std::string> decode_gray_frames(const std::string& file, int width, int height) {
  const std::string scale = "scale=" + std::to_string(width) + ":" + std::to_string(height) + ",format=gray";
  const auto r = run_process({"/usr/bin/ffmpeg", "-v", "error", "-i", file, "-vf", scale, "-f", "rawvideo", "-"});
  std::vector<std::string> frames;
  const std::size_t frame_size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  // An incomplete frame at the end is dropped: at 4 x 2 pixels, 20 bytes give two frames and leave
  // 4 bytes out.
  for (std::size_t offset = 0; offset + frame_size <= r.out.size(); offset += frame_size) {
    frames.push_back(r.out.substr(offset, frame_size));
  }
  return frames;
}

long gstreamer_decoded_frames(const std::string& file, bool mpegts) {
  std::vector<std::string> command = {"/usr/bin/gst-launch-1.0", "-v", "filesrc", "location=" + file, "!"};
  if (mpegts) command.insert(command.end(), {"tsdemux", "!"});
  command.insert(command.end(), {"h264parse", "!", "avdec_h264", "!", "fakesink", "silent=false"});
  const auto r = run_process(command);
  if (r.exit_status != 0) return -1;
  long count = 0;
  // With silent=false the sink reports each buffer it receives, and -v prints that report, so each
  // match is one frame.
  for (std::size_t at = 0; (at = r.out.find("last-message = chain", at)) != std::string::npos; ++at) ++count;
  return count;
}

double mean_abs_diff(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return 0.0;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Going through unsigned char keeps bright pixels positive; as a signed char, 200 would read
    // as -56.
    sum += std::abs(static_cast<int>(static_cast<unsigned char>(a[i])) -
                    static_cast<int>(static_cast<unsigned char>(b[i])));
  }
  return sum / static_cast<double>(a.size());
}

}  // namespace zel::test
