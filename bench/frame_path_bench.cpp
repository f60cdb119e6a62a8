// The video frame path at 1920x1080 BGRx in, 1280x720 at 10 fps out: CPU time
// per delivered frame (copy, scale, encode), peak RSS, and the same scale and
// encode done by the ffmpeg command line as the yardstick.
//
//   frame_path_bench inproc [--frames N]
//       frames made in this process; each is copied once (as the pacer does),
//       scaled alone, then handed to H264Encoder::encode.
//   frame_path_bench pipewire --producer PATH [--seconds S]
//       a real PipeWire graph: PATH (the tests' video producer) at 60 fps BGRx
//       -> PipewireConsumer at fps 10 -> H264Encoder. Run it inside
//       `desktop-harness run --stack pipewire -- ...`.
//
// Both end with the ffmpeg yardstick on the same frames. Figures go to
// standard output; the components' events to standard error.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "encode/h264_encoder.h"
#include "encode/media_clock.h"
#include "tests/video/test_pattern.h"
#include "video/pipewire_consumer.h"

extern char** environ;

namespace {

constexpr int kSourceWidth = 1920;
constexpr int kSourceHeight = 1080;
constexpr std::size_t kStride = kSourceWidth * 4;
constexpr std::size_t kFrameBytes = kStride * kSourceHeight;
constexpr std::uint32_t kBgrx = 8;

double process_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

long vm_hwm_kib(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  FILE* status = std::fopen(path.c_str(), "r");
  if (status == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::strtol(line + 6, nullptr, 10);
  }
  std::fclose(status);
  return kib;
}

std::vector<long> task_ids() {
  std::vector<long> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.push_back(std::strtol(entry.path().filename().c_str(), nullptr, 10));
  }
  return ids;
}

// CPU time of one thread of this process, from the scheduler's own account.
std::uint64_t task_cpu_ns(long tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/schedstat";
  FILE* stat = std::fopen(path.c_str(), "r");
  if (stat == nullptr) return 0;
  unsigned long long ns = 0;
  if (std::fscanf(stat, "%llu", &ns) != 1) ns = 0;
  std::fclose(stat);
  return ns;
}

std::uint64_t tasks_cpu_ns(const std::vector<long>& tids) {
  std::uint64_t total = 0;
  for (long tid : tids) total += task_cpu_ns(tid);
  return total;
}

std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

void draw_frame(std::vector<std::uint8_t>& frame, std::uint32_t n) {
  zel::test::draw_pattern(frame.data(), kStride, kStride, kSourceHeight, n);
}

zel::EncoderConfig bench_config() {
  zel::EncoderConfig config;  // 1280x720, 10 fps, 1200 kbit/s, libx264 ultrafast/zerolatency
  return config;
}

struct Yardstick {
  double cpu_per_frame_ms = 0;
  long peak_rss_kib = 0;
  bool ok = false;
};

// ffmpeg with the encoder's settings, fed the same frames through a pipe.
Yardstick run_ffmpeg(int frames) {
  const zel::EncoderConfig config = bench_config();
  const std::string size = std::to_string(kSourceWidth) + "x" + std::to_string(kSourceHeight);
  const std::string scale = "scale=" + std::to_string(config.width) + ":" + std::to_string(config.height) +
                            ":flags=bilinear,format=yuv420p";
  const std::string rate = std::to_string(config.bitrate_kbps) + "k";
  const std::string gop = std::to_string(config.gop_seconds * config.fps);
  const std::string x264 = "keyint=" + gop + ":min-keyint=" + std::to_string(config.fps) +
                           ":scenecut=0:repeat-headers=1:annexb=1:aud=1";
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
                                   "-f", "rawvideo", "-pix_fmt", "bgr0", "-s", size,
                                   "-r", std::to_string(config.fps), "-i", "pipe:0",
                                   "-vf", scale,
                                   "-c:v", "libx264", "-preset", config.preset,
                                   "-tune", config.tune, "-profile:v", "baseline", "-level", "3.1",
                                   "-b:v", rate, "-maxrate", rate, "-bufsize", rate, "-g", gop, "-bf", "0",
                                   "-refs", std::to_string(config.refs), "-x264-params", x264,
                                   "-f", "h264", "-y", "/dev/null"};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int input[2];
  if (pipe2(input, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(input[0]);
  if (spawned != 0) {
    close(input[1]);
    return {};
  }
  std::vector<std::uint8_t> frame(kFrameBytes);
  bool written = true;
  for (int n = 0; n < frames && written; ++n) {
    draw_frame(frame, static_cast<std::uint32_t>(n));
    std::size_t done = 0;
    while (done < frame.size()) {
      const ssize_t w = write(input[1], frame.data() + done, frame.size() - done);
      if (w <= 0) {
        written = false;
        break;
      }
      done += static_cast<std::size_t>(w);
    }
  }
  // ffmpeg's own high-water mark while it still runs: the one wait4 reports
  // also counts this process, whose memory the spawned child started from.
  const long ffmpeg_rss = vm_hwm_kib(pid);
  close(input[1]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Yardstick result;
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  result.cpu_per_frame_ms = cpu * 1000.0 / frames;
  result.peak_rss_kib = ffmpeg_rss;
  result.ok = written && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

struct SwsFree {
  void operator()(SwsContext* context) const noexcept { sws_freeContext(context); }
};
struct FrameFree {
  void operator()(AVFrame* frame) const noexcept { av_frame_free(&frame); }
};

int run_inproc(int frames) {
  const zel::EncoderConfig config = bench_config();
  zel::H264Encoder encoder;
  zel::MediaClock clock;
  encoder.set_media_clock(&clock);
  if (!encoder.init(config)) return 1;
  std::size_t packet_bytes = 0;
  encoder.set_packet_callback([&](const unsigned char*, std::size_t size, std::int64_t, std::int64_t, bool) {
    packet_bytes += size;
  });

  // The scale on its own, with the encoder's own settings, to split its share.
  std::unique_ptr<SwsContext, SwsFree> scaler(sws_getContext(kSourceWidth, kSourceHeight, AV_PIX_FMT_BGR0,
                                                             config.width, config.height, AV_PIX_FMT_YUV420P,
                                                             SWS_BILINEAR, nullptr, nullptr, nullptr));
  std::unique_ptr<AVFrame, FrameFree> scaled(av_frame_alloc());
  scaled->format = AV_PIX_FMT_YUV420P;
  scaled->width = config.width;
  scaled->height = config.height;
  if (!scaler || av_frame_get_buffer(scaled.get(), 32) < 0) return 1;

  std::vector<std::uint8_t> buffer(kFrameBytes);  // stands in for the PipeWire buffer
  std::vector<std::uint8_t> slot(kFrameBytes);    // the pacer's copy
  double copy_s = 0, scale_s = 0, encode_s = 0;
  for (int n = 0; n < frames; ++n) {
    draw_frame(buffer, static_cast<std::uint32_t>(n));
    double t0 = process_cpu_seconds();
    std::memcpy(slot.data(), buffer.data(), kFrameBytes);
    double t1 = process_cpu_seconds();
    const std::uint8_t* planes[4] = {slot.data(), nullptr, nullptr, nullptr};
    const int strides[4] = {static_cast<int>(kStride), 0, 0, 0};
    sws_scale(scaler.get(), planes, strides, 0, kSourceHeight, scaled->data, scaled->linesize);
    double t2 = process_cpu_seconds();
    if (!encoder.configure_input(kBgrx, kSourceWidth, kSourceHeight) ||
        !encoder.encode(slot.data(), slot.size(), kStride)) {
      return 1;
    }
    double t3 = process_cpu_seconds();
    copy_s += t1 - t0;
    scale_s += t2 - t1;
    encode_s += (t3 - t2) - (t2 - t1);  // encode() scales too: keep only the codec's share
  }
  encoder.flush();
  const zel::EncoderStats stats = encoder.stats();
  const long rss = peak_rss_kib();
  const Yardstick ffmpeg = run_ffmpeg(frames);

  const double copy_ms = copy_s * 1000 / frames;
  const double scale_ms = scale_s * 1000 / frames;
  const double encode_ms = encode_s * 1000 / frames;
  std::printf("mode: in-process, %d frames 1920x1080 BGRx -> 1280x720 H.264 (libx264 ultrafast/zerolatency)\n",
              frames);
  std::printf("threads after encoding: %zu (x264's workers included: cpu is counted process-wide)\n",
              thread_count());
  std::printf("cpu per delivered frame: copy %.2f ms, scale %.2f ms, encode %.2f ms, total %.2f ms\n", copy_ms,
              scale_ms, encode_ms, copy_ms + scale_ms + encode_ms);
  std::printf("packets %llu, %.1f kB per frame\n", static_cast<unsigned long long>(stats.packets_emitted),
              static_cast<double>(packet_bytes) / 1000.0 / frames);
  std::printf("peak rss: %ld KiB\n", rss);
  if (ffmpeg.ok) {
    std::printf("ffmpeg cli (read + scale + encode): %.2f ms per frame, peak rss %ld KiB\n",
                ffmpeg.cpu_per_frame_ms, ffmpeg.peak_rss_kib);
    std::printf("ratio ours/ffmpeg: scale+encode %.2f, copy+scale+encode %.2f\n",
                (scale_ms + encode_ms) / ffmpeg.cpu_per_frame_ms,
                (copy_ms + scale_ms + encode_ms) / ffmpeg.cpu_per_frame_ms);
  } else {
    std::printf("ffmpeg cli: failed\n");
  }
  return 0;
}

// The producer's node id, from the first line it prints.
std::uint32_t start_producer(const std::string& path, pid_t& pid) {
  int output[2];
  if (pipe2(output, O_CLOEXEC) != 0) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  std::vector<std::string> args = {path, "--format", "BGRx", "--size", "1920x1080", "--rate", "60"};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(output[1]);
  if (spawned != 0) {
    close(output[0]);
    pid = -1;
    return 0;
  }
  std::string line;
  char c;
  while (read(output[0], &c, 1) == 1 && c != '\n') line += c;
  close(output[0]);
  return static_cast<std::uint32_t>(std::strtoul(line.c_str(), nullptr, 10));
}

int run_pipewire(const std::string& producer, int seconds) {
  pid_t producer_pid = -1;
  const std::uint32_t node_id = start_producer(producer, producer_pid);
  if (node_id == 0) {
    std::fprintf(stderr, "producer did not start\n");
    if (producer_pid > 0) {
      kill(producer_pid, SIGTERM);
      waitpid(producer_pid, nullptr, 0);
    }
    return 1;
  }

  const zel::EncoderConfig config = bench_config();
  zel::H264Encoder encoder;
  zel::MediaClock clock;
  encoder.set_media_clock(&clock);
  const std::vector<long> tasks_before_init = task_ids();
  if (!encoder.init(config)) return 1;
  // x264's worker threads appear with the codec; their CPU is the encoder's.
  std::vector<long> x264_tasks;
  for (long tid : task_ids()) {
    if (std::find(tasks_before_init.begin(), tasks_before_init.end(), tid) == tasks_before_init.end()) {
      x264_tasks.push_back(tid);
    }
  }
  std::atomic<std::uint64_t> packet_bytes{0};
  encoder.set_packet_callback([&](const unsigned char*, std::size_t size, std::int64_t, std::int64_t, bool) {
    packet_bytes += size;
  });

  // The encoder's share is the callback's own thread CPU time (scale, and
  // handing the frame to x264) plus x264's workers; the rest of the process's
  // CPU time is the consumer's (PipeWire loop, copies, gate, pacer).
  std::atomic<std::uint64_t> delivered{0};
  std::atomic<std::uint64_t> encoder_ns{0};
  zel::PipewireConsumer consumer;
  consumer.set_target_fps(config.fps);
  consumer.set_frame_callback([&](const void* data, std::size_t size, std::size_t stride,
                                  const zel::VideoFormat& format) {
    if (format.width == 0 || format.height == 0) return;
    const double t0 = thread_cpu_seconds();
    if (encoder.configure_input(format.spa_format, static_cast<int>(format.width), static_cast<int>(format.height))) {
      encoder.encode(data, size, stride);
    }
    encoder_ns += static_cast<std::uint64_t>((thread_cpu_seconds() - t0) * 1e9);
    ++delivered;
  });
  if (!consumer.connect_default(node_id)) return 1;

  // Measure a steady window after the first frames.
  for (int waited = 0; delivered.load() < 5 && waited < 100; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::uint64_t delivered_start = delivered.load();
  const std::uint64_t encoder_ns_start = encoder_ns.load();
  const zel::ConsumerStats received_start = consumer.stats();
  const std::uint64_t x264_ns_start = tasks_cpu_ns(x264_tasks);
  const double cpu_start = process_cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu_total = process_cpu_seconds() - cpu_start;
  const std::uint64_t x264_ns = tasks_cpu_ns(x264_tasks) - x264_ns_start;
  const std::uint64_t frames = delivered.load() - delivered_start;
  const double encoder_s = static_cast<double>(encoder_ns.load() - encoder_ns_start + x264_ns) / 1e9;
  const zel::ConsumerStats received = consumer.stats();
  consumer.stop();
  encoder.flush();
  kill(producer_pid, SIGTERM);
  waitpid(producer_pid, nullptr, 0);
  if (frames == 0) {
    std::fprintf(stderr, "no frames delivered\n");
    return 1;
  }

  const long rss = peak_rss_kib();
  const Yardstick ffmpeg = run_ffmpeg(static_cast<int>(frames));
  const double consumer_ms = (cpu_total - encoder_s) * 1000 / static_cast<double>(frames);
  const double encoder_ms = encoder_s * 1000 / static_cast<double>(frames);
  std::printf("mode: PipeWire graph, producer 60 fps BGRx 1920x1080 -> consumer fps 10 -> encoder 1280x720\n");
  std::printf("window %d s: %llu frames received, %llu delivered (%.1f fps)\n", seconds,
              static_cast<unsigned long long>(received.frames_received - received_start.frames_received),
              static_cast<unsigned long long>(frames), static_cast<double>(frames) / seconds);
  std::printf("cpu per delivered frame: consumer (receive + copies + gate) %.2f ms, scale+encode %.2f ms, "
              "total %.2f ms\n", consumer_ms, encoder_ms, consumer_ms + encoder_ms);
  std::printf("cpu load: %.1f %% of one core; x264 worker threads: %zu\n", cpu_total * 100 / seconds,
              x264_tasks.size());
  std::printf("peak rss: %ld KiB\n", rss);
  if (ffmpeg.ok) {
    std::printf("ffmpeg cli (read + scale + encode), same frame count: %.2f ms per frame, peak rss %ld KiB\n",
                ffmpeg.cpu_per_frame_ms, ffmpeg.peak_rss_kib);
    std::printf("ratio ours/ffmpeg: scale+encode %.2f, whole path %.2f\n", encoder_ms / ffmpeg.cpu_per_frame_ms,
                (consumer_ms + encoder_ms) / ffmpeg.cpu_per_frame_ms);
  } else {
    std::printf("ffmpeg cli: failed\n");
  }
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: frame_path_bench inproc [--frames N]\n"
               "       frame_path_bench pipewire --producer PATH [--seconds S]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  int frames = 200;
  int seconds = 20;
  std::string producer;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--frames") frames = std::atoi(argv[i + 1]);
    else if (option == "--seconds") seconds = std::atoi(argv[i + 1]);
    else if (option == "--producer") producer = argv[i + 1];
    else return usage();
  }
  if (frames < 1 || seconds < 1) return usage();
  std::signal(SIGPIPE, SIG_IGN);
  if (mode == "inproc") return run_inproc(frames);
  if (mode == "pipewire" && !producer.empty()) return run_pipewire(producer, seconds);
  return usage();
}
