// Readers of what the program writes: a FIFO reader thread and decoding
// through ffprobe and ffmpeg.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace zel::test {

// Opens a FIFO for reading on its own thread (blocking, as a supervisor does)
// and collects everything it reads until `stop` or until the writer closes.
class FifoReader {
 public:
  // One read(): when it returned and the stream offset just after its bytes.
  struct Chunk {
    std::chrono::steady_clock::time_point at;
    std::size_t end = 0;
  };

  explicit FifoReader(std::string path, std::size_t close_after_bytes = 0);
  ~FifoReader();
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;

  // Closes the read end (the writer then sees EPIPE) and joins the thread.
  void stop();
  // While paused the reader keeps the FIFO open and reads nothing.
  void pause(bool paused) { paused_ = paused; }
  bool opened() const { return opened_.load(); }
  bool finished() const { return finished_.load(); }
  std::string data() const;
  std::size_t size() const;
  std::vector<Chunk> chunks() const;

 private:
  void run();

  std::string path_;
  std::size_t close_after_bytes_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> paused_{false};
  std::atomic<bool> opened_{false};
  std::atomic<bool> finished_{false};
  mutable std::mutex mutex_;
  std::string data_;
  std::vector<Chunk> chunks_;
  std::thread thread_;
};

std::string write_temp_file(const std::string& dir, const std::string& name, const std::string& data);

// ffprobe's -show_streams and -show_frames (video) of a file, as JSON.
nlohmann::json probe_streams(const std::string& file);
nlohmann::json probe_frames(const std::string& file);

// Decoded frames of a file scaled to w x h grey pixels.
std::vector<std::string> decode_gray_frames(const std::string& file, int width, int height);

// Frames GStreamer's parser and decoder hand on for a raw H.264 or an
// MPEG-TS file (h264parse ! avdec_h264, after tsdemux for MPEG-TS); -1 when
// the pipeline fails.
long gstreamer_decoded_frames(const std::string& file, bool mpegts);

// Mean absolute difference of two equally sized grey frames.
double mean_abs_diff(const std::string& a, const std::string& b);

}  // namespace zel::test
