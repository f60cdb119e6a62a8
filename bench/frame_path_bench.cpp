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
//   frame_path_bench threads [--frames N]
//       x264 through H264Encoder at output sizes from 1280x720 to 3840x2160
//       and several thread counts: CPU and wall time per frame, so that the
//       encoder's default thread count for each size can be chosen.
//   frame_path_bench floor --source WxH --output WxH [--fps N] [--frames N]
//       the floor of the frame path: one copy of a BGRx source frame, the
//       fastest libyuv conversion and scale to I420 at the output size, and
//       x264 alone with the encoder's settings on one thread. The first line
//       is `floor_ms_per_frame=<number>` (CPU ms per frame); parts follow.
//
// inproc and pipewire end with the ffmpeg yardstick on the same frames.
// Figures go to standard output; the components' events to standard error.
#include <fcntl.h>
#include <libyuv/convert.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include "encode/frame_converter.h"
#include "encode/h264_encoder.h"
#include "encode/media_clock.h"
#include "tests/video/test_pattern.h"
#include "video/pipewire_consumer.h"

// The environment handed to both spawned programs; posix_spawnp also searches the PATH of this
// process for ffmpeg.
extern char** environ;

namespace {

// Source geometry of the inproc mode and of run_ffmpeg. With 4 bytes a pixel a row is 1920 * 4 =
// 7680 bytes and a frame 7680 * 1080 = 8294400 bytes, with no padding between rows, which is what
// ffmpeg's rawvideo input expects. start_producer asks for the same size in its own argument list,
// so the two must change together.
constexpr int kSourceWidth = 1920;
constexpr int kSourceHeight = 1080;
constexpr std::size_t kStride = kSourceWidth * 4;
constexpr std::size_t kFrameBytes = kStride * kSourceHeight;
// SPA's code for BGRx, the same value as kSpaBgrx in base/video_formats.h. configure_input takes
// SPA codes, not libav pixel formats.
constexpr std::uint32_t kBgrx = 8;

// CPU time of all threads of this process together, so work that x264 does on its own threads
// between two readings is counted. Time spent asleep is not.
double process_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// CPU time of the calling thread alone. Both readings of an interval must come from the same
// thread; run_pipewire takes them inside the frame callback, where the other threads' work must
// stay out.
double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Highest resident size of this process so far, which Linux gives in KiB. The mark never falls, so
// both callers read it before run_ffmpeg, whose own frame buffer could otherwise raise it.
long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Peak resident size of another process, from the VmHWM line of its status file. Returns -1 if the
// file cannot be opened or has no such line, as for a process that has already exited, so the
// caller must ask while the process still runs.
long vm_hwm_kib(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  FILE* status = std::fopen(path.c_str(), "r");
  if (status == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    // strtol skips the blanks after the colon and stops before the unit, so a line such as "VmHWM:
    // 51200 kB" gives 51200.
    if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::strtol(line + 6, nullptr, 10);
  }
  std::fclose(status);
  return kib;
}

// Ids of the threads alive right now: /proc/self/task has one directory per thread, named by its
// id. run_pipewire takes the list before and after the encoder's init and treats the difference as
// x264's workers.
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
  // The first field of schedstat is the time spent running, in nanoseconds. A thread whose file is
  // gone or unreadable counts as 0, so a difference of two readings means something only while the
  // thread lives through both.
  if (std::fscanf(stat, "%llu", &ns) != 1) ns = 0;
  std::fclose(stat);
  return ns;
}

// Sum over a fixed list of threads; threads started after the list was taken are not in it.
std::uint64_t tasks_cpu_ns(const std::vector<long>& tids) {
  std::uint64_t total = 0;
  for (long tid : tids) total += task_cpu_ns(tid);
  return total;
}

// Threads alive at the moment of the call, the main thread included, so a process without workers
// gives 1.
std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Draws picture number `n` into a buffer that must already hold kFrameBytes. run_inproc and
// run_ffmpeg both count n from 0, which gives the encoder and the yardstick the same sequence of
// pictures.
void draw_frame(std::vector<std::uint8_t>& frame, std::uint32_t n) {
  zel::test::draw_pattern(frame.data(), kStride, kStride, kSourceHeight, n);
}

// The encoder's defaults, used for our encoder and for ffmpeg's command line alike. A setting
// changed here reaches ffmpeg only if run_ffmpeg builds an argument from it; the profile and level
// are written out there.
zel::EncoderConfig bench_config() {
  zel::EncoderConfig config;  // 1280x720, 10 fps, 1200 kbit/s, libx264 ultrafast/zerolatency
  return config;
}

// One ffmpeg run's result. The figures may be used only when `ok` is set: an early return leaves
// the time at 0, and the callers divide by it.
struct Yardstick {
  double cpu_per_frame_ms = 0;
  long peak_rss_kib = 0;
  bool ok = false;
};

// ffmpeg with the encoder's settings, fed the same frames through a pipe.
Yardstick run_ffmpeg(int frames) {
  const zel::EncoderConfig config = bench_config();
  const std::string size = std::to_string(kSourceWidth) + "x" + std::to_string(kSourceHeight);
  const std::string scale =
      "scale=" + std::to_string(config.width) + ":" + std::to_string(config.height) + ":flags=bilinear,format=yuv420p";
  const std::string rate = std::to_string(config.bitrate_kbps) + "k";
  // The keyframe interval is configured in seconds but passed in frames: at 10 fps, a gop_seconds
  // of 2 would give 20.
  const std::string gop = std::to_string(config.gop_seconds * config.fps);
  // Fixed keyframe spacing, with scene-cut detection off so that picture content does not add
  // keyframes of its own. open_x264 builds the same string, and the two have to stay alike for the
  // figures to be comparable.
  const std::string x264 =
      "keyint=" + gop + ":min-keyint=" + std::to_string(config.fps) + ":scenecut=0:repeat-headers=1:annexb=1:aud=1";
  // The input is declared as bgr0 at exactly the size draw_frame produces, because raw video has
  // no header to read it from. The output goes to /dev/null, so no disk work enters the CPU time.
  std::vector<std::string> args = {"ffmpeg",
                                   "-nostdin",
                                   "-hide_banner",
                                   "-loglevel",
                                   "error",
                                   "-f",
                                   "rawvideo",
                                   "-pix_fmt",
                                   "bgr0",
                                   "-s",
                                   size,
                                   "-r",
                                   std::to_string(config.fps),
                                   "-i",
                                   "pipe:0",
                                   "-vf",
                                   scale,
                                   "-c:v",
                                   "libx264",
                                   "-preset",
                                   config.preset,
                                   "-tune",
                                   config.tune,
                                   "-profile:v",
                                   "baseline",
                                   "-level",
                                   "3.1",
                                   "-b:v",
                                   rate,
                                   "-maxrate",
                                   rate,
                                   "-bufsize",
                                   rate,
                                   "-g",
                                   gop,
                                   "-bf",
                                   "0",
                                   "-refs",
                                   std::to_string(config.refs),
                                   "-x264-params",
                                   x264,
                                   "-f",
                                   "h264",
                                   "-y",
                                   "/dev/null"};
  // The pointers lead into the strings of `args`, which therefore must not change or go away
  // before the spawn. The closing null pointer marks the end of the list.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int input[2];
  // Close-on-exec keeps ffmpeg from inheriting the pipe's write end. With a copy of it open in
  // ffmpeg itself, its standard input would never reach end of file. The dup2 action gives it the
  // read end as descriptor 0, which stays open across the exec.
  if (pipe2(input, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Only ffmpeg may hold the read end from here on. Were it open here too, a write after ffmpeg's
  // death would fill the pipe and block instead of failing.
  close(input[0]);
  if (spawned != 0) {
    close(input[1]);
    return {};
  }
  std::vector<std::uint8_t> frame(kFrameBytes);
  bool written = true;
  // Drawing costs CPU in this process only, so it does not enter ffmpeg's figure. The loop ends
  // early once a write fails.
  for (int n = 0; n < frames && written; ++n) {
    draw_frame(frame, static_cast<std::uint32_t>(n));
    std::size_t done = 0;
    // A frame of 8294400 bytes is far larger than the pipe, so write may take it in pieces; `done`
    // is the offset of the first byte not yet taken.
    while (done < frame.size()) {
      const ssize_t w = write(input[1], frame.data() + done, frame.size() - done);
      // When ffmpeg has exited, write fails with EPIPE rather than ending this process, because
      // main ignores SIGPIPE. The run then counts as failed.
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
  // Closing the write end is ffmpeg's end of input. It has to come before wait4, which would
  // otherwise wait for a process that itself waits for more frames.
  close(input[1]);
  int status = 0;
  rusage usage{};
  // wait4 reports the resource use of this one child, so an earlier child such as the PipeWire
  // producer does not enter the sum.
  wait4(pid, &status, 0, &usage);
  Yardstick result;
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  // User and system time together, spread over the frames asked for: 1.6 s for 200 frames gives 8
  // ms. If writing stopped early this divisor is too large, which is why `ok` also requires
  // `written`.
  result.cpu_per_frame_ms = cpu * 1000.0 / frames;
  result.peak_rss_kib = ffmpeg_rss;
  result.ok = written && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

// Lets unique_ptr own an AVFrame. av_frame_free wants the address of a pointer so that it can null
// it; here that is the parameter, a local copy.
struct FrameFree {
  void operator()(AVFrame* frame) const noexcept { av_frame_free(&frame); }
};

// Runs each frame through copy, scale and encode on this thread and times the three steps
// separately. It then measures ffmpeg on as many frames and prints both. Returns 1 if the encoder
// or the converter fails, 0 otherwise, even when only ffmpeg failed.
int run_inproc(int frames) {
  const zel::EncoderConfig config = bench_config();
  zel::H264Encoder encoder;
  zel::MediaClock clock;
  encoder.set_media_clock(&clock);
  if (!encoder.init(config)) return 1;
  std::size_t packet_bytes = 0;
  encoder.set_packet_callback(
      [&](const unsigned char*, std::size_t size, std::int64_t, std::int64_t, bool) { packet_bytes += size; });

  // The conversion on its own, with the encoder's own converter, to split its share.
  zel::FrameConverter converter;
  std::unique_ptr<AVFrame, FrameFree> scaled(av_frame_alloc());
  // Format and size must be set before av_frame_get_buffer, which works out the planes to allocate
  // from them.
  scaled->format = AV_PIX_FMT_YUV420P;
  scaled->width = config.width;
  scaled->height = config.height;
  if (!converter.configure(AV_PIX_FMT_BGR0, kSourceWidth, kSourceHeight, config.width, config.height) ||
      av_frame_get_buffer(scaled.get(), 32) < 0) {
    return 1;
  }

  std::vector<std::uint8_t> buffer(kFrameBytes);  // stands in for the PipeWire buffer
  std::vector<std::uint8_t> slot(kFrameBytes);    // the pacer's copy
  double copy_s = 0, scale_s = 0, encode_s = 0;
  for (int n = 0; n < frames; ++n) {
    // Drawn before the first clock reading, so making the picture is in none of the figures.
    draw_frame(buffer, static_cast<std::uint32_t>(n));
    // Four readings of the process clock bound three steps: t0 to t1 is the copy, t1 to t2 the
    // scale alone, t2 to t3 the whole of encode().
    double t0 = process_cpu_seconds();
    std::memcpy(slot.data(), buffer.data(), kFrameBytes);
    double t1 = process_cpu_seconds();
    converter.convert(slot.data(), slot.size(), kStride, *scaled);
    double t2 = process_cpu_seconds();
    // configure_input is called before each frame, as the frame callback in run_pipewire does, so
    // its cost is part of the encode figure.
    if (!encoder.configure_input(kBgrx, kSourceWidth, kSourceHeight) ||
        !encoder.encode(slot.data(), slot.size(), kStride)) {
      return 1;
    }
    double t3 = process_cpu_seconds();
    copy_s += t1 - t0;
    scale_s += t2 - t1;
    // If the scale alone took 2 ms and encode() 7 ms, the codec's share is 5 ms. The total printed
    // later is then copy + 2 + 5, with the scale counted once although it ran twice.
    encode_s += (t3 - t2) - (t2 - t1);  // encode() scales too: keep only the codec's share
  }
  encoder.flush();
  const zel::EncoderStats stats = encoder.stats();
  // Taken before run_ffmpeg allocates its frame, but after both full-size buffers here, which are
  // therefore part of the figure.
  const long rss = peak_rss_kib();
  const Yardstick ffmpeg = run_ffmpeg(frames);

  const double copy_ms = copy_s * 1000 / frames;
  const double scale_ms = scale_s * 1000 / frames;
  const double encode_ms = encode_s * 1000 / frames;
  std::printf("mode: in-process, %d frames 1920x1080 BGRx -> 1280x720 H.264 (libx264 ultrafast/zerolatency)\n", frames);
  std::printf("source frames converted: %llu\n", static_cast<unsigned long long>(encoder.frames_converted()));
  std::printf("threads after encoding: %zu (x264's workers included: cpu is counted process-wide)\n", thread_count());
  std::printf("cpu per delivered frame: copy %.2f ms, scale %.2f ms, encode %.2f ms, total %.2f ms\n", copy_ms,
              scale_ms, encode_ms, copy_ms + scale_ms + encode_ms);
  std::printf("packets %llu, %.1f kB per frame\n", static_cast<unsigned long long>(stats.packets_emitted),
              static_cast<double>(packet_bytes) / 1000.0 / frames);
  std::printf("peak rss: %ld KiB\n", rss);
  // The ratios divide by ffmpeg's time, which is 0 when it could not be started, so they are
  // printed only for a complete run.
  if (ffmpeg.ok) {
    std::printf("ffmpeg cli (read + scale + encode): %.2f ms per frame, peak rss %ld KiB\n", ffmpeg.cpu_per_frame_ms,
                ffmpeg.peak_rss_kib);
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
  // Close-on-exec closes the pipe's original descriptors in the producer; only the copy on its
  // standard output remains there.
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
  // With this copy of the write end closed, the read loop below sees end of file if the producer
  // exits before it has printed a line.
  close(output[1]);
  if (spawned != 0) {
    close(output[0]);
    // Tells the caller that there is no process to end. It checks for a positive pid because kill
    // with -1 would signal every process it may reach.
    pid = -1;
    return 0;
  }
  std::string line;
  char c;
  while (read(output[0], &c, 1) == 1 && c != '\n') line += c;
  close(output[0]);
  // An empty line or one without a number converts to 0, which the caller takes as a failed start.
  // The producer may still be running then, and `pid` stays set so that the caller can end it.
  return static_cast<std::uint32_t>(std::strtoul(line.c_str(), nullptr, 10));
}

// Measures the live path over a window of `seconds`. The producer must have announced its node
// before the consumer can connect to it, and the encoder is initialised before the consumer
// exists, so that the new threads found after init are not PipeWire's.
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
  // The threads that exist before the codec is opened; whatever init adds to them is taken to be
  // x264's.
  const std::vector<long> tasks_before_init = task_ids();
  if (!encoder.init(config)) return 1;
  // x264's worker threads appear with the codec; their CPU is the encoder's.
  std::vector<long> x264_tasks;
  for (long tid : task_ids()) {
    if (std::find(tasks_before_init.begin(), tasks_before_init.end(), tid) == tasks_before_init.end()) {
      x264_tasks.push_back(tid);
    }
  }
  // Atomic, as are the counters below: the callbacks add to them on the delivering thread while
  // this one sleeps and reads.
  std::atomic<std::uint64_t> packet_bytes{0};
  encoder.set_packet_callback(
      [&](const unsigned char*, std::size_t size, std::int64_t, std::int64_t, bool) { packet_bytes += size; });

  // The encoder's share is the callback's own thread CPU time (scale, and
  // handing the frame to x264) plus x264's workers; the rest of the process's
  // CPU time is the consumer's (PipeWire loop, copies, gate, pacer).
  std::atomic<std::uint64_t> delivered{0};
  std::atomic<std::uint64_t> encoder_ns{0};
  zel::PipewireConsumer consumer(zel::gate_settings());
  consumer.set_target_fps(config.fps);
  consumer.set_frame_callback([&](const void* data, std::size_t size, std::size_t stride,
                                  const zel::VideoFormat& format) {
    // A format without a size cannot be encoded; returning here also keeps such a frame out of
    // `delivered`, the divisor of the per-frame figures.
    if (format.width == 0 || format.height == 0) return;
    const double t0 = thread_cpu_seconds();
    if (encoder.configure_input(format.spa_format, static_cast<int>(format.width), static_cast<int>(format.height))) {
      encoder.encode(data, size, stride);
    }
    // Seconds to nanoseconds, so that the sum can be kept in an atomic integer and added to the
    // workers' nanoseconds later.
    encoder_ns += static_cast<std::uint64_t>((thread_cpu_seconds() - t0) * 1e9);
    ++delivered;
  });
  if (!consumer.connect_default(node_id)) return 1;

  // Measure a steady window after the first frames.
  for (int waited = 0; delivered.load() < 5 && waited < 100; ++waited) {
    // Waits for five delivered frames, but for no more than 100 * 100 ms = 10 s. If none come, the
    // run goes on and ends at the check for zero frames.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // From here on the figures are differences between two readings, which leaves start-up costs
  // out. The process clock is read last before the sleep and first after it, so the work of taking
  // the other readings stays out of cpu_total.
  const std::uint64_t delivered_start = delivered.load();
  const std::uint64_t encoder_ns_start = encoder_ns.load();
  const zel::ConsumerStats received_start = consumer.stats();
  const std::uint64_t x264_ns_start = tasks_cpu_ns(x264_tasks);
  const double cpu_start = process_cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu_total = process_cpu_seconds() - cpu_start;
  const std::uint64_t x264_ns = tasks_cpu_ns(x264_tasks) - x264_ns_start;
  const std::uint64_t frames = delivered.load() - delivered_start;
  // Callback time and worker time do not overlap, since the workers are separate threads; their
  // sum is the encoder's whole CPU time in the window.
  const double encoder_s = static_cast<double>(encoder_ns.load() - encoder_ns_start + x264_ns) / 1e9;
  // Read before stop(), so that the received count belongs to the same window as the delivered
  // one.
  const zel::ConsumerStats received = consumer.stats();
  consumer.stop();
  encoder.flush();
  // Ends the producer only after the consumer has stopped; waitpid then collects it so that no
  // zombie stays behind.
  kill(producer_pid, SIGTERM);
  waitpid(producer_pid, nullptr, 0);
  // Guards the divisions by `frames` below and in run_ffmpeg.
  if (frames == 0) {
    std::fprintf(stderr, "no frames delivered\n");
    return 1;
  }

  const long rss = peak_rss_kib();
  const Yardstick ffmpeg = run_ffmpeg(static_cast<int>(frames));
  // What is left of the process's time after the encoder's share. With cpu_total 1.2 s, encoder_s
  // 0.9 s and 200 frames this gives 1.5 ms for the consumer and 4.5 ms for the encoder; over 20 s
  // the load is 6 % of one core.
  const double consumer_ms = (cpu_total - encoder_s) * 1000 / static_cast<double>(frames);
  const double encoder_ms = encoder_s * 1000 / static_cast<double>(frames);
  std::printf("mode: PipeWire graph, producer 60 fps BGRx 1920x1080 -> consumer fps 10 -> encoder 1280x720\n");
  std::printf("window %d s: %llu frames received, %llu delivered (%.1f fps)\n", seconds,
              static_cast<unsigned long long>(received.frames_received - received_start.frames_received),
              static_cast<unsigned long long>(frames), static_cast<double>(frames) / seconds);
  std::printf(
      "cpu per delivered frame: consumer (receive + copies + gate) %.2f ms, scale+encode %.2f ms, "
      "total %.2f ms\n",
      consumer_ms, encoder_ms, consumer_ms + encoder_ms);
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

// Elapsed time in milliseconds on the steady clock, which adjustments of the system time do not
// move.
double wall_ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The middle value, or the upper of the two middle ones for an even count: of 200 values it takes
// index 100 after sorting. Sorts its own copy, so the caller's order is kept; empty input gives 0.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A width and height in pixels. Zero means not given, which main relies on to notice a missing
// --source or --output.
struct Size {
  int width = 0;
  int height = 0;
};

// Accepts "1280x720" and rejects zero, negative and odd sides. I420 has one chroma sample for
// every two pixels each way, and convert_bgrx halves the width without rounding. `size` may be
// changed even when the result is false.
bool parse_size(const std::string& text, Size& size) {
  return std::sscanf(text.c_str(), "%dx%d", &size.width, &size.height) == 2 && size.width > 0 && size.height > 0 &&
         size.width % 2 == 0 && size.height % 2 == 0;
}

// H264Encoder on BGRx frames of the output size (so the conversion is the
// cheap same-size one, alike for every thread count).
int run_threads(int frames) {
  std::printf("x264 through H264Encoder, BGRx source at the output size, %d frames each, 1200 kbit/s\n", frames);
  std::printf("%-10s %-8s %-14s %-18s %-8s\n", "output", "threads", "cpu ms/frame", "median wall ms", "tasks");
  for (const Size size : {Size{1280, 720}, Size{1920, 1080}, Size{2560, 1440}, Size{3840, 2160}}) {
    const std::size_t stride = static_cast<std::size_t>(size.width) * 4;
    std::vector<std::uint8_t> frame(stride * static_cast<std::size_t>(size.height));
    for (const int threads : {1, 2, 3, 4, 22}) {
      // A fresh encoder for each pair of size and thread count, destroyed at the end of the pass,
      // so that neither its state nor its threads carry over into the next row.
      zel::EncoderConfig config;
      config.width = size.width;
      config.height = size.height;
      config.threads = threads;
      zel::H264Encoder encoder;
      if (!encoder.init(config)) return 1;
      // Counted right after init, while this encoder's workers exist; the main thread is included.
      const std::size_t tasks = thread_count();
      std::vector<double> wall;
      double cpu = 0;
      for (int n = 0; n < frames; ++n) {
        zel::test::draw_pattern(frame.data(), stride, stride, static_cast<std::size_t>(size.height),
                                static_cast<std::uint32_t>(n));
        // The wall interval lies inside the CPU interval. CPU time is summed over all threads, so
        // with several threads it can exceed the wall time of the same frame.
        const double cpu_start = process_cpu_seconds();
        const auto wall_start = std::chrono::steady_clock::now();
        if (!encoder.configure_input(kBgrx, size.width, size.height) ||
            !encoder.encode(frame.data(), frame.size(), stride)) {
          return 1;
        }
        wall.push_back(wall_ms_since(wall_start));
        cpu += process_cpu_seconds() - cpu_start;
      }
      encoder.flush();
      std::printf("%4dx%-5d %-8d %-14.2f %-18.2f %-8zu\n", size.width, size.height, threads, cpu * 1000 / frames,
                  median(wall), tasks);
    }
  }
  return 0;
}

// Deleters like FrameFree: libav's free functions take the address of a pointer, here that of the
// local parameter.
struct CodecFree {
  void operator()(AVCodecContext* context) const noexcept { avcodec_free_context(&context); }
};
struct PacketFree {
  void operator()(AVPacket* packet) const noexcept { av_packet_free(&packet); }
};

// libx264 opened as H264Encoder opens it, on one thread.
std::unique_ptr<AVCodecContext, CodecFree> open_x264(Size output, int fps) {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) return nullptr;
  std::unique_ptr<AVCodecContext, CodecFree> context(avcodec_alloc_context3(codec));
  if (!context) return nullptr;
  const zel::EncoderConfig defaults;
  const int gop = defaults.gop_seconds * fps;
  // Widened to 64 bits before the multiplication, as AVCodecContext holds the rate in bits per
  // second: 1200 kbit/s becomes 1200000.
  const std::int64_t bit_rate = static_cast<std::int64_t>(defaults.bitrate_kbps) * 1000;
  context->width = output.width;
  context->height = output.height;
  // One tick is one frame, so run_floor can use the frame number itself as the timestamp.
  context->time_base = AVRational{1, fps};
  context->framerate = AVRational{fps, 1};
  context->gop_size = gop;
  context->max_b_frames = 0;
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  context->bit_rate = bit_rate;
  context->rc_max_rate = bit_rate;
  // A rate-control buffer of one second at the full rate, like ffmpeg's -bufsize in run_ffmpeg.
  context->rc_buffer_size = static_cast<int>(bit_rate);
  context->refs = defaults.refs;
  context->thread_count = 1;
  const std::string params = "keyint=" + std::to_string(gop) + ":min-keyint=" + std::to_string(fps) +
                             ":scenecut=0:repeat-headers=1:annexb=1:aud=1";
  // These are libx264's private options, which it reads while opening, so they have to be set
  // before avcodec_open2.
  av_opt_set(context->priv_data, "preset", defaults.preset.c_str(), 0);
  av_opt_set(context->priv_data, "tune", defaults.tune.c_str(), 0);
  av_opt_set(context->priv_data, "profile", "baseline", 0);
  av_opt_set(context->priv_data, "level", "3.1", 0);
  av_opt_set(context->priv_data, "x264-params", params.c_str(), 0);
  if (avcodec_open2(context.get(), codec, nullptr) < 0) return nullptr;
  return context;
}

// The ways libyuv can take a BGRx frame to I420 at the output size.
enum class Conversion { convert_then_scale, scale_then_convert };

// Fills `picture` with the source at the output size, by one of the two routes. `staging` holds
// the intermediate picture and must be large enough for either: a full 32-bit picture at the
// output size, or an I420 picture at the source size.
void convert_bgrx(Conversion way, const std::uint8_t* source, Size in, Size out, AVFrame& picture,
                  std::vector<std::uint8_t>& staging) {
  const int in_stride = in.width * 4;
  // With equal sizes there is nothing to scale, so both routes come down to this one conversion.
  // libyuv names ARGB by its little-endian word; in memory that is B, G, R, A, which matches BGRx.
  if (in.width == out.width && in.height == out.height) {
    libyuv::ARGBToI420(source, in_stride, picture.data[0], picture.linesize[0], picture.data[1], picture.linesize[1],
                       picture.data[2], picture.linesize[2], in.width, in.height);
    return;
  }
  if (way == Conversion::scale_then_convert) {
    const int out_stride = out.width * 4;
    libyuv::ARGBScale(source, in_stride, in.width, in.height, staging.data(), out_stride, out.width, out.height,
                      libyuv::kFilterBilinear);
    libyuv::ARGBToI420(staging.data(), out_stride, picture.data[0], picture.linesize[0], picture.data[1],
                       picture.linesize[1], picture.data[2], picture.linesize[2], out.width, out.height);
    return;
  }
  // Lays the three I420 planes out one after another. For 1920x1080 Y takes 2073600 bytes, U
  // starts there and V 518400 bytes later at 2592000; the whole ends at 3110400, well inside a
  // 32-bit frame of that size.
  const auto luma = static_cast<std::size_t>(in.width) * static_cast<std::size_t>(in.height);
  std::uint8_t* y = staging.data();
  std::uint8_t* u = y + luma;
  std::uint8_t* v = u + luma / 4;
  libyuv::ARGBToI420(source, in_stride, y, in.width, u, in.width / 2, v, in.width / 2, in.width, in.height);
  libyuv::I420Scale(y, in.width, u, in.width / 2, v, in.width / 2, in.width, in.height, picture.data[0],
                    picture.linesize[0], picture.data[1], picture.linesize[1], picture.data[2], picture.linesize[2],
                    out.width, out.height, libyuv::kFilterBilinear);
}

// Times the three unavoidable steps on each frame and adds up the cheapest choice. libyuv and x264
// are called directly, without the program's own classes in between, and x264 runs on one thread.
int run_floor(Size source, Size output, int fps, int frames) {
  const std::size_t stride = static_cast<std::size_t>(source.width) * 4;
  const std::size_t frame_bytes = stride * static_cast<std::size_t>(source.height);
  std::vector<std::uint8_t> incoming(frame_bytes);
  std::vector<std::uint8_t> copy(frame_bytes);
  // The larger of a source frame and a 32-bit output frame, so that both routes of convert_bgrx
  // fit, also when the output is larger than the source.
  std::vector<std::uint8_t> staging(
      std::max(frame_bytes, static_cast<std::size_t>(output.width) * 4 * static_cast<std::size_t>(output.height)));
  std::unique_ptr<AVFrame, FrameFree> picture(av_frame_alloc());
  picture->format = AV_PIX_FMT_YUV420P;
  picture->width = output.width;
  picture->height = output.height;
  if (av_frame_get_buffer(picture.get(), 32) < 0) return 1;
  auto codec = open_x264(output, fps);
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  if (!codec || !packet) {
    std::fprintf(stderr, "libx264 did not open\n");
    return 1;
  }

  double copy_s = 0, encode_s = 0;
  double convert_s[2] = {0, 0};
  for (int n = 0; n < frames; ++n) {
    zel::test::draw_pattern(incoming.data(), stride, stride, static_cast<std::size_t>(source.height),
                            static_cast<std::uint32_t>(n));
    double t0 = process_cpu_seconds();
    std::memcpy(copy.data(), incoming.data(), frame_bytes);
    copy_s += process_cpu_seconds() - t0;
    // Both ways on every frame; the picture that is encoded is the last one's.
    if (av_frame_make_writable(picture.get()) < 0) return 1;
    // Each route has its own total, indexed by its enum value, not by its place in this list. The
    // second route overwrites the first's picture, so x264 gets that of convert_then_scale.
    for (const Conversion way : {Conversion::scale_then_convert, Conversion::convert_then_scale}) {
      t0 = process_cpu_seconds();
      convert_bgrx(way, copy.data(), source, output, *picture, staging);
      convert_s[static_cast<int>(way)] += process_cpu_seconds() - t0;
    }
    // Timestamps must rise from frame to frame; in the codec's time base of 1/fps the frame number
    // does so by one tick.
    picture->pts = n;
    t0 = process_cpu_seconds();
    if (avcodec_send_frame(codec.get(), picture.get()) < 0) return 1;
    while (avcodec_receive_packet(codec.get(), packet.get()) >= 0) av_packet_unref(packet.get());
    // Taking the packets out is part of the encoder's cost, and it also empties the encoder's
    // output before the next frame is sent.
    encode_s += process_cpu_seconds() - t0;
  }
  const double copy_ms = copy_s * 1000 / frames;
  const double encode_ms = encode_s * 1000 / frames;
  const double convert_then_scale_ms = convert_s[0] * 1000 / frames;
  const double scale_then_convert_ms = convert_s[1] * 1000 / frames;
  // The faster route over the whole run, not frame by frame. With a copy of 1.0 ms, routes of 2.5
  // and 1.8 ms and an encode of 4.0 ms, the floor is 6.8 ms.
  const double convert_ms = std::min(convert_then_scale_ms, scale_then_convert_ms);
  std::printf("floor_ms_per_frame=%.3f\n", copy_ms + convert_ms + encode_ms);
  std::printf("copy_ms=%.3f convert_ms=%.3f encode_ms=%.3f\n", copy_ms, convert_ms, encode_ms);
  std::printf("convert_then_scale_ms=%.3f scale_then_convert_ms=%.3f\n", convert_then_scale_ms, scale_then_convert_ms);
  std::printf("source=%dx%d output=%dx%d fps=%d frames=%d\n", source.width, source.height, output.width, output.height,
              fps, frames);
  return 0;
}

// Returns the exit status for a wrong command line, 2, so that main can leave with `return
// usage()`; a run that failed gives 1.
int usage() {
  std::fprintf(stderr,
               "usage: frame_path_bench inproc [--frames N]\n"
               "       frame_path_bench pipewire --producer PATH [--seconds S]\n"
               "       frame_path_bench threads [--frames N]\n"
               "       frame_path_bench floor --source WxH --output WxH [--fps N] [--frames N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  int frames = 200;
  int seconds = 20;
  int fps = 10;
  std::string producer;
  Size source, output;
  // Options come in pairs of name and value, hence the step of 2; a name without a value ends in
  // usage. A size that parse_size rejects falls through to the last branch and ends there too.
  for (int i = 2; i < argc; i += 2) {
    if (i + 1 >= argc) return usage();
    const std::string option = argv[i];
    if (option == "--frames")
      frames = std::atoi(argv[i + 1]);
    else if (option == "--seconds")
      seconds = std::atoi(argv[i + 1]);
    else if (option == "--fps")
      fps = std::atoi(argv[i + 1]);
    else if (option == "--producer")
      producer = argv[i + 1];
    else if (option == "--source" && parse_size(argv[i + 1], source))
      continue;
    else if (option == "--output" && parse_size(argv[i + 1], output))
      continue;
    else
      return usage();
  }
  // atoi gives 0 for text that is not a number, so this check catches that as well as zero and
  // negative values. The modes divide by these numbers.
  if (frames < 1 || seconds < 1 || fps < 1) return usage();
  // Lets run_ffmpeg see a failed write when ffmpeg exits early; by default the signal would end
  // the benchmark.
  std::signal(SIGPIPE, SIG_IGN);
  if (mode == "inproc") return run_inproc(frames);
  if (mode == "pipewire" && !producer.empty()) return run_pipewire(producer, seconds);
  if (mode == "threads") return run_threads(frames);
  // Checking the widths is enough: they start at 0, and an accepted size has both sides positive.
  if (mode == "floor" && source.width > 0 && output.width > 0) return run_floor(source, output, fps, frames);
  return usage();
}
