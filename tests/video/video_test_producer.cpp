// video_test_producer: a PipeWire video source node for the tests, standing in
// for a portal or Mutter screen-cast node. It drives its own graph, allocates
// its buffers itself as MemFd (like the compositors do without a GPU) and
// offers one fixed format with a variable frame rate (0/1) and a maximum rate.
// Unlike the compositors it ignores the maximum a consumer agrees on and
// sends at --rate whatever was negotiated.
//
// Usage:
//   video_test_producer [--format BGRx|BGRA|RGBA|NV12|RGBx] [--size WxH]
//                       [--rate FPS] [--pad BYTES] [--frames N]
//                       [--burst N --pause MS] [--resize-after N --resize WxH]
//                       [--still] [--chunk-size BYTES] [--name NODE_NAME]
//                       [--buffers N] [--fixed-max]
//
//   --format        pixel format offered (default BGRx). NV12 is one block,
//                   chroma at stride*height. RGBx is for "no common format".
//   --size          frame size (default 1920x1080).
//   --rate          frames per second (default 30); also the offered maximum.
//   --pad           extra bytes at the end of every row (stride = row + pad).
//   --frames        stop sending after N frames; 0 = never stop (default).
//                   --frames 1 sends one frame and then nothing, like a still
//                   screen.
//   --burst/--pause send N frames at --rate, then nothing for MS ms, repeat.
//   --resize-after  after N frames offer --resize instead: the consumer sees
//                   a new format mid-stream.
//   --still         every frame has the same content (no motion).
//   --chunk-size    claim this chunk size instead of the real one (a faulty
//                   producer).
//   --name          node.name (default "zel-test-video-source").
//   --buffers       offer exactly N buffers (default: 2 to 16, 4 preferred).
//   --fixed-max     offer the maximum rate as one fixed value instead of a
//                   range from 1/1 up to it.
//
// Prints its node id and a line feed on stdout once the node is registered
// and can be linked to; frames flow once a consumer links. Frame contents are
// tests/video/test_pattern.h. Exits 0 on SIGINT or SIGTERM, 2 on bad usage.

#include <fcntl.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "tests/video/test_pattern.h"

namespace {

struct Options {
  spa_video_format format = SPA_VIDEO_FORMAT_BGRx;
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  std::uint32_t rate = 30;
  std::uint32_t pad = 0;
  std::uint64_t frames = 0;
  std::uint64_t burst = 0;
  std::uint64_t pause_ms = 0;
  std::uint64_t resize_after = 0;
  std::uint32_t resize_width = 0;
  std::uint32_t resize_height = 0;
  bool still = false;
  bool fixed_max = false;
  long long chunk_size = -1;
  std::uint32_t buffers = 0;  // 0: a range
  std::string name = "zel-test-video-source";
};

bool parse_size(const char* text, std::uint32_t& width, std::uint32_t& height) {
  unsigned w = 0;
  unsigned h = 0;
  char tail = 0;
  if (std::sscanf(text, "%ux%u%c", &w, &h, &tail) != 2 || w == 0 || h == 0 || w > 8192 || h > 8192) return false;
  width = w;
  height = h;
  return true;
}

bool parse_number(const char* text, std::uint64_t& out) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0') return false;
  out = value;
  return true;
}

bool parse_options(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--still") {
      options.still = true;
      continue;
    }
    if (arg == "--fixed-max") {
      options.fixed_max = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    std::uint64_t number = 0;
    if (arg == "--format") {
      const std::string name = value;
      if (name == "BGRx")
        options.format = SPA_VIDEO_FORMAT_BGRx;
      else if (name == "BGRA")
        options.format = SPA_VIDEO_FORMAT_BGRA;
      else if (name == "RGBA")
        options.format = SPA_VIDEO_FORMAT_RGBA;
      else if (name == "NV12")
        options.format = SPA_VIDEO_FORMAT_NV12;
      else if (name == "RGBx")
        options.format = SPA_VIDEO_FORMAT_RGBx;
      else
        return false;
    } else if (arg == "--size") {
      if (!parse_size(value, options.width, options.height)) return false;
    } else if (arg == "--resize") {
      if (!parse_size(value, options.resize_width, options.resize_height)) return false;
    } else if (arg == "--name") {
      options.name = value;
    } else if (!parse_number(value, number)) {
      return false;
    } else if (arg == "--rate" && number >= 1 && number <= 1000) {
      options.rate = static_cast<std::uint32_t>(number);
    } else if (arg == "--pad" && number <= 4096) {
      options.pad = static_cast<std::uint32_t>(number);
    } else if (arg == "--frames") {
      options.frames = number;
    } else if (arg == "--burst") {
      options.burst = number;
    } else if (arg == "--pause") {
      options.pause_ms = number;
    } else if (arg == "--resize-after") {
      options.resize_after = number;
    } else if (arg == "--buffers" && number >= 1 && number <= 16) {
      options.buffers = static_cast<std::uint32_t>(number);
    } else if (arg == "--chunk-size" && number <= 0x7fffffffULL) {
      options.chunk_size = static_cast<long long>(number);
    } else {
      return false;
    }
  }
  return options.resize_after == 0 || options.resize_width != 0;
}

// One memfd-backed buffer, mapped for writing; unmapped and closed with it.
class MemfdBlock {
 public:
  explicit MemfdBlock(std::size_t size) : size_(size) {
    fd_ = memfd_create("zel-test-video", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd_ < 0) return;
    if (ftruncate(fd_, static_cast<off_t>(size_)) < 0) return;
    void* mapped = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (mapped != MAP_FAILED) data_ = mapped;
  }
  ~MemfdBlock() {
    if (data_ != nullptr) munmap(data_, size_);
    if (fd_ >= 0) close(fd_);
  }
  MemfdBlock(const MemfdBlock&) = delete;
  MemfdBlock& operator=(const MemfdBlock&) = delete;

  bool ok() const { return data_ != nullptr; }
  int fd() const { return fd_; }
  void* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_;
  int fd_ = -1;
  void* data_ = nullptr;
};

struct MainLoopDeleter {
  void operator()(pw_main_loop* loop) const { pw_main_loop_destroy(loop); }
};
struct StreamDeleter {
  void operator()(pw_stream* stream) const { pw_stream_destroy(stream); }
};

class Producer {
 public:
  explicit Producer(const Options& options) : options_(options), width_(options.width), height_(options.height) {}

  ~Producer() {
    stream_.reset();  // its last state change still disarms the timer; remove_buffer frees the blocks
    blocks_.clear();
    if (timer_ != nullptr) pw_loop_destroy_source(pw_main_loop_get_loop(loop_.get()), timer_);
    loop_.reset();
  }

  int run() {
    loop_.reset(pw_main_loop_new(nullptr));
    if (!loop_) return 1;
    pw_loop* loop = pw_main_loop_get_loop(loop_.get());
    pw_loop_add_signal(loop, SIGINT, &Producer::on_quit, this);
    pw_loop_add_signal(loop, SIGTERM, &Producer::on_quit, this);
    timer_ = pw_loop_add_timer(loop, &Producer::on_timer, this);

    events_.version = PW_VERSION_STREAM_EVENTS;
    events_.state_changed = &Producer::on_state_changed;
    events_.param_changed = &Producer::on_param_changed;
    events_.add_buffer = &Producer::on_add_buffer;
    events_.remove_buffer = &Producer::on_remove_buffer;
    events_.process = &Producer::on_process;

    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_NODE_NAME,
                                             options_.name.c_str(), "priority.session", "100", nullptr);
    stream_.reset(pw_stream_new_simple(loop, options_.name.c_str(), props, &events_, this));
    if (!stream_) return 1;

    std::uint8_t pod_buffer[1024];
    const spa_pod* params[1] = {enum_format(pod_buffer, sizeof pod_buffer, width_, height_)};
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_ALLOC_BUFFERS);
    if (pw_stream_connect(stream_.get(), PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) < 0) return 1;
    pw_main_loop_run(loop_.get());
    return 0;
  }

 private:
  const spa_pod* enum_format(std::uint8_t* buffer, std::uint32_t size, std::uint32_t width,
                             std::uint32_t height) const {
    spa_pod_builder b{};
    spa_pod_builder_init(&b, buffer, size);
    spa_pod_frame object{};
    spa_pod_frame choice{};
    spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_prop(&b, SPA_FORMAT_mediaType, 0);
    spa_pod_builder_id(&b, SPA_MEDIA_TYPE_video);
    spa_pod_builder_prop(&b, SPA_FORMAT_mediaSubtype, 0);
    spa_pod_builder_id(&b, SPA_MEDIA_SUBTYPE_raw);
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_format, 0);
    spa_pod_builder_id(&b, options_.format);
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_size, 0);
    spa_pod_builder_rectangle(&b, width, height);
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_framerate, 0);
    spa_pod_builder_fraction(&b, 0, 1);
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_maxFramerate, 0);
    if (options_.fixed_max) {
      spa_pod_builder_fraction(&b, options_.rate, 1);
    } else {
      spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Range, 0);
      spa_pod_builder_fraction(&b, options_.rate, 1);
      spa_pod_builder_fraction(&b, 1, 1);
      spa_pod_builder_fraction(&b, options_.rate, 1);
      spa_pod_builder_pop(&b, &choice);
    }
    return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
  }

  std::size_t row_bytes() const { return zel::test::visible_row_bytes(options_.format, width_); }
  std::size_t stride() const { return row_bytes() + options_.pad; }
  std::size_t rows() const { return zel::test::block_rows(options_.format, height_); }

  void arm_timer(std::uint64_t delay_ns) {
    timespec value{};
    value.tv_sec = static_cast<time_t>(delay_ns / 1000000000u);
    value.tv_nsec = static_cast<long>(delay_ns % 1000000000u);
    if (delay_ns == 0) value.tv_nsec = 1;
    pw_loop_update_timer(pw_main_loop_get_loop(loop_.get()), timer_, &value, nullptr, false);
  }
  void disarm_timer() { pw_loop_update_timer(pw_main_loop_get_loop(loop_.get()), timer_, nullptr, nullptr, false); }

  static void on_quit(void* data, int) { pw_main_loop_quit(static_cast<Producer*>(data)->loop_.get()); }

  static void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char*) {
    auto* self = static_cast<Producer*>(data);
    if (state == PW_STREAM_STATE_PAUSED && !self->announced_) {
      self->announced_ = true;
      std::printf("%u\n", pw_stream_get_node_id(self->stream_.get()));
      std::fflush(stdout);
    }
    if (state == PW_STREAM_STATE_STREAMING)
      self->arm_timer(0);
    else
      self->disarm_timer();
  }

  // Next frame is due: drive one graph cycle, in which on_process fills it.
  static void on_timer(void* data, std::uint64_t) {
    auto* self = static_cast<Producer*>(data);
    const Options& o = self->options_;
    if (o.frames != 0 && self->triggered_ >= o.frames) return;
    if (o.resize_after != 0 && !self->resized_ && self->triggered_ >= o.resize_after) {
      self->resized_ = true;
      std::uint8_t pod_buffer[1024];
      const spa_pod* params[1] = {self->enum_format(pod_buffer, sizeof pod_buffer, o.resize_width, o.resize_height)};
      pw_stream_update_params(self->stream_.get(), params, 1);
    }
    pw_stream_trigger_process(self->stream_.get());
    ++self->triggered_;
    const std::uint64_t period = 1000000000u / o.rate;
    if (o.burst != 0 && self->triggered_ % o.burst == 0)
      self->arm_timer(o.pause_ms * 1000000u + period);
    else
      self->arm_timer(period);
  }

  static void on_param_changed(void* data, std::uint32_t id, const spa_pod* param) {
    auto* self = static_cast<Producer*>(data);
    if (param == nullptr || id != SPA_PARAM_Format) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    self->width_ = info.size.width;
    self->height_ = info.size.height;
    std::uint8_t pod_buffer[512];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, pod_buffer, sizeof pod_buffer);
    spa_pod_frame object{};
    spa_pod_frame choice{};
    spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
    spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_buffers, 0);
    if (self->options_.buffers != 0) {
      spa_pod_builder_int(&b, static_cast<std::int32_t>(self->options_.buffers));
    } else {
      spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Range, 0);
      spa_pod_builder_int(&b, 4);
      spa_pod_builder_int(&b, 2);
      spa_pod_builder_int(&b, 16);
      spa_pod_builder_pop(&b, &choice);
    }
    spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_blocks, 0);
    spa_pod_builder_int(&b, 1);
    spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_size, 0);
    spa_pod_builder_int(&b, static_cast<std::int32_t>(self->stride() * self->rows()));
    spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_stride, 0);
    spa_pod_builder_int(&b, static_cast<std::int32_t>(self->stride()));
    spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_dataType, 0);
    spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Flags, 0);
    spa_pod_builder_int(&b, 1 << SPA_DATA_MemFd);
    spa_pod_builder_pop(&b, &choice);
    const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object))};
    pw_stream_update_params(self->stream_.get(), params, 1);
  }

  static void on_add_buffer(void* data, pw_buffer* buffer) {
    auto* self = static_cast<Producer*>(data);
    spa_data& block = buffer->buffer->datas[0];
    if ((block.type & (1u << SPA_DATA_MemFd)) == 0) return;
    auto memory = std::make_unique<MemfdBlock>(self->stride() * self->rows());
    if (!memory->ok()) return;
    block.type = SPA_DATA_MemFd;
    block.flags = SPA_DATA_FLAG_READWRITE;
    block.fd = memory->fd();
    block.mapoffset = 0;
    block.maxsize = static_cast<std::uint32_t>(memory->size());
    block.data = memory->data();
    self->blocks_[buffer] = std::move(memory);
  }

  static void on_remove_buffer(void* data, pw_buffer* buffer) {
    auto* self = static_cast<Producer*>(data);
    spa_data& block = buffer->buffer->datas[0];
    block.data = nullptr;
    block.fd = -1;
    self->blocks_.erase(buffer);
  }

  static void on_process(void* data) {
    auto* self = static_cast<Producer*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_.get());
    if (buffer == nullptr) return;
    spa_data& block = buffer->buffer->datas[0];
    if (block.data != nullptr) {
      const std::size_t stride = self->stride();
      const std::size_t rows = self->rows();
      const std::size_t size = stride * rows;
      if (size <= block.maxsize) {
        const auto frame = static_cast<std::uint32_t>(self->options_.still ? 0 : self->drawn_);
        zel::test::draw_pattern(static_cast<std::uint8_t*>(block.data), stride, self->row_bytes(), rows, frame);
        block.chunk->offset = 0;
        block.chunk->size = self->options_.chunk_size >= 0 ? static_cast<std::uint32_t>(self->options_.chunk_size)
                                                           : static_cast<std::uint32_t>(size);
        block.chunk->stride = static_cast<std::int32_t>(stride);
        block.chunk->flags = 0;
        ++self->drawn_;
      }
    }
    pw_stream_queue_buffer(self->stream_.get(), buffer);
  }

  Options options_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::unique_ptr<pw_main_loop, MainLoopDeleter> loop_;
  std::unique_ptr<pw_stream, StreamDeleter> stream_;
  pw_stream_events events_{};
  spa_source* timer_ = nullptr;
  std::map<pw_buffer*, std::unique_ptr<MemfdBlock>> blocks_;
  bool announced_ = false;
  bool resized_ = false;
  std::uint64_t triggered_ = 0;
  std::uint64_t drawn_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) {
    std::fprintf(stderr, "usage: see the comment at the top of video_test_producer.cpp\n");
    return 2;
  }
  pw_init(nullptr, nullptr);
  int status = 0;
  {
    Producer producer(options);
    status = producer.run();
  }
  pw_deinit();
  return status;
}
