// Ways to turn a recorded BGRx screen into I420 at a smaller size, on the
// very same frames: CPU ms per frame (this thread) and the PSNR of each plane
// against a reference scaling of the same frames (libswscale's Lanczos with
// accurate rounding, BGRx straight to I420), so that a faster way can be
// weighed against the picture it gives.
//
//   scaler_bench --source FILE --input WxH --output WxH [--rounds N]
//
// FILE holds packed BGRx frames of the input size back to back (see
// scaling.sh). "converter" is the helper's own FrameConverter; the others are
// candidates.
#include <libyuv/convert.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>
#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "encode/frame_converter.h"

namespace {

// Counts the CPU time of the calling thread alone, so time spent waiting or running other
// processes stays out, and so would work a library handed to threads of its own. Only differences
// between two calls mean anything: 2 s and 500000000 ns read as 2500 ms.
double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// An I420 picture in one block, with plane pointers into its own `bytes`. Moving one keeps the
// heap block, so the pointers stay valid when a vector of pictures grows; a copy would still point
// into the picture it was copied from.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bytes;
  std::uint8_t* planes[3] = {};
  int strides[3] = {};

  // Lays Y, U and V out back to back without row padding. At 1280x720 the strides are 1280, 640
  // and 640, U starts at byte 921600 and V 640 * 360 bytes later, at 1152000.
  Picture(int w, int h) : width(w), height(h), bytes(static_cast<std::size_t>(w) * h * 3 / 2 + 64) {
    strides[0] = w;
    strides[1] = strides[2] = (w + 1) / 2;
    planes[0] = bytes.data();
    planes[1] = planes[0] + static_cast<std::size_t>(w) * h;
    planes[2] = planes[1] + static_cast<std::size_t>(strides[1]) * ((h + 1) / 2);
  }
  // Chroma sizes round up, so that an odd last column or row still has its sample: a width of 5
  // gives 3.
  int plane_width(int i) const { return i == 0 ? width : (width + 1) / 2; }
  int plane_height(int i) const { return i == 0 ? height : (height + 1) / 2; }
};

// Mean squared difference of one plane. The loop bounds come from `a` alone, so both pictures must
// have the same size; each is walked by its own stride.
double plane_mse(const Picture& a, const Picture& b, int plane) {
  double sum = 0;
  for (int y = 0; y < a.plane_height(plane); ++y) {
    const std::uint8_t* ra = a.planes[plane] + static_cast<std::size_t>(a.strides[plane]) * y;
    const std::uint8_t* rb = b.planes[plane] + static_cast<std::size_t>(b.strides[plane]) * y;
    for (int x = 0; x < a.plane_width(plane); ++x) {
      const double d = static_cast<double>(ra[x]) - rb[x];
      sum += d * d;
    }
  }
  return sum / (static_cast<double>(a.plane_width(plane)) * a.plane_height(plane));
}

// Decibels for 8-bit samples: a mean squared error of 65.025 gives 10 * log10(1000) = 30 dB.
// Identical planes would divide by zero, so they are shown as 99.
double psnr(double mse) { return mse <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse); }

using Scaler = std::function<bool(const std::uint8_t* frame, Picture& out)>;

}  // namespace

int main(int argc, char** argv) {
  std::string source;
  int in_w = 0, in_h = 0, out_w = 0, out_h = 0, rounds = 3;
  // Options are read as name and value pairs: an unknown name is skipped along with its value, and
  // a last name without a value is ignored. A size that does not parse leaves a zero, which the
  // check below turns into the usage text.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--source") source = argv[i + 1];
    if (option == "--input") std::sscanf(argv[i + 1], "%dx%d", &in_w, &in_h);
    if (option == "--output") std::sscanf(argv[i + 1], "%dx%d", &out_w, &out_h);
    if (option == "--rounds") rounds = std::atoi(argv[i + 1]);
  }
  if (source.empty() || in_w <= 0 || in_h <= 0 || out_w <= 0 || out_h <= 0) {
    std::fprintf(stderr, "usage: scaler_bench --source FILE --input WxH --output WxH [--rounds N]\n");
    return 2;
  }
  const std::size_t stride = static_cast<std::size_t>(in_w) * 4;
  const std::size_t frame_bytes = stride * in_h;
  std::ifstream file(source, std::ios::binary);
  std::vector<std::vector<std::uint8_t>> frames;
  for (;;) {
    // The 64 bytes after the picture give libswscale room to read past the last pixel, as the
    // direct candidates hand it this buffer without a padded copy. A partial frame at the end of
    // the file fails the read and is dropped.
    std::vector<std::uint8_t> frame(frame_bytes + 64);
    if (!file.read(reinterpret_cast<char*>(frame.data()), static_cast<std::streamsize>(frame_bytes))) break;
    frames.push_back(std::move(frame));
  }
  if (frames.empty()) {
    std::fprintf(stderr, "no whole frame in %s\n", source.c_str());
    return 1;
  }

  // The reference: each frame scaled once, as well as libswscale can.
  std::vector<Picture> reference;
  SwsContext* lanczos = sws_getContext(in_w, in_h, AV_PIX_FMT_BGR0, out_w, out_h, AV_PIX_FMT_YUV420P,
                                       SWS_LANCZOS | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP, nullptr, nullptr, nullptr);
  // Keeps one reference per frame in the same order, so that reference[f] belongs to frames[f]
  // when the errors are summed.
  for (const auto& frame : frames) {
    reference.emplace_back(out_w, out_h);
    const std::uint8_t* planes[4] = {frame.data(), nullptr, nullptr, nullptr};
    const int strides[4] = {static_cast<int>(stride), 0, 0, 0};
    sws_scale(lanczos, planes, strides, 0, in_h, reference.back().planes, reference.back().strides);
  }
  sws_freeContext(lanczos);

  Picture full(in_w, in_h);  // I420 at the input size, for the convert-then-scale candidates
  // The scaled BGRx picture between the two steps of the scale-then-convert candidates. Like
  // `full`, it is one buffer overwritten at every call, so candidates must run one after another.
  std::vector<std::uint8_t> argb(static_cast<std::size_t>(out_w) * out_h * 4 + 64);

  // The sizes choose the converter's path: 2560x1440 to 1280x720 is converted and halved by libyuv
  // in bands, while 1920x1080 to 1280x720 is converted by libyuv and scaled by libswscale.
  zel::FrameConverter converter;
  AVFrame* picture = av_frame_alloc();
  // av_frame_get_buffer works out the planes from format, width and height, so these must be set
  // first.
  picture->format = AV_PIX_FMT_YUV420P;
  picture->width = out_w;
  picture->height = out_h;
  av_frame_get_buffer(picture, 32);
  if (!converter.configure(AV_PIX_FMT_BGR0, in_w, in_h, out_w, out_h)) return 1;

  // Scales and converts in a single libswscale call. The context is made while the candidate list
  // is built, so its set-up is not part of the measured time.
  auto swscale_one_step = [&](int flags) {
    SwsContext* context =
        sws_getContext(in_w, in_h, AV_PIX_FMT_BGR0, out_w, out_h, AV_PIX_FMT_YUV420P, flags, nullptr, nullptr, nullptr);
    return Scaler([context, stride, in_h](const std::uint8_t* frame, Picture& out) {
      const std::uint8_t* planes[4] = {frame, nullptr, nullptr, nullptr};
      const int strides[4] = {static_cast<int>(stride), 0, 0, 0};
      return sws_scale(context, planes, strides, 0, in_h, out.planes, out.strides) > 0;
    });
  };
  // Converts at the full input size, then scales the three planes. `mode` is captured by value
  // because it is a parameter of this outer lambda and is gone when the scaler runs; what is
  // captured by reference lives in main.
  auto convert_then = [&](libyuv::FilterMode mode) {
    return Scaler([&, mode](const std::uint8_t* frame, Picture& out) {
      libyuv::ARGBToI420(frame, static_cast<int>(stride), full.planes[0], full.strides[0], full.planes[1],
                         full.strides[1], full.planes[2], full.strides[2], in_w, in_h);
      return libyuv::I420Scale(full.planes[0], full.strides[0], full.planes[1], full.strides[1], full.planes[2],
                               full.strides[2], in_w, in_h, out.planes[0], out.strides[0], out.planes[1],
                               out.strides[1], out.planes[2], out.strides[2], out_w, out_h, mode) == 0;
    });
  };
  // Scales all four bytes of each pixel first, so that the conversion sees only the output's
  // pixels: 921600 instead of 3686400 when going from 2560x1440 to 1280x720.
  auto scale_then_convert = [&](libyuv::FilterMode mode) {
    return Scaler([&, mode](const std::uint8_t* frame, Picture& out) {
      if (libyuv::ARGBScale(frame, static_cast<int>(stride), in_w, in_h, argb.data(), out_w * 4, out_w, out_h, mode) !=
          0)
        return false;
      return libyuv::ARGBToI420(argb.data(), out_w * 4, out.planes[0], out.strides[0], out.planes[1], out.strides[1],
                                out.planes[2], out.strides[2], out_w, out_h) == 0;
    });
  };

  struct Candidate {
    const char* name;
    Scaler scale;
  };
  std::vector<Candidate> candidates = {
      {"converter", Scaler([&](const std::uint8_t* frame, Picture& out) {
         // convert returns the number of rows written, or a negative value on failure, so anything
         // below 1 counts as failed.
         if (converter.convert(frame, frame_bytes + 64, stride, *picture) < 1) return false;
         for (int i = 0; i < 3; ++i) {
           // Copied row by row because the AVFrame's rows may be padded while those of `out` are
           // not. The copy runs inside the timed call, so this candidate's ms/frame includes it.
           for (int y = 0; y < out.plane_height(i); ++y) {
             std::memcpy(out.planes[i] + static_cast<std::size_t>(out.strides[i]) * y,
                         picture->data[i] + static_cast<std::size_t>(picture->linesize[i]) * y,
                         static_cast<std::size_t>(out.plane_width(i)));
           }
         }
         return true;
       })},
      {"sws-bilinear-1step", swscale_one_step(SWS_BILINEAR)},
      {"sws-fast-bilinear-1step", swscale_one_step(SWS_FAST_BILINEAR)},
      {"sws-area-1step", swscale_one_step(SWS_AREA)},
      {"i420-box", convert_then(libyuv::kFilterBox)},
      {"i420-bilinear", convert_then(libyuv::kFilterBilinear)},
      {"argb-bilinear-then-i420", scale_then_convert(libyuv::kFilterBilinear)},
      {"argb-box-then-i420", scale_then_convert(libyuv::kFilterBox)},
  };

  std::printf("%zu frames %dx%d -> %dx%d, %d rounds; PSNR against libswscale Lanczos\n", frames.size(), in_w, in_h,
              out_w, out_h, rounds);
  std::printf("%-26s %10s %8s %8s %8s\n", "candidate", "ms/frame", "Y dB", "U dB", "V dB");
  Picture out(out_w, out_h);
  // Starts far above any real time, so that the first round always replaces it.
  std::vector<double> best(candidates.size(), 1e9);
  // Three sums per candidate, at c * 3 + plane: V of the third candidate (c = 2) is at index 8.
  std::vector<double> mse(candidates.size() * 3, 0);
  // Rounds alternate the candidates, so that a busy moment of the machine
  // lands on all of them alike; the fastest round counts.
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t c = 0; c < candidates.size(); ++c) {
      const double start = thread_cpu_ms();
      // Every frame overwrites `out`, so after this loop only the last one is left to look at.
      for (const auto& frame : frames) candidates[c].scale(frame.data(), out);
      const double ms = (thread_cpu_ms() - start) / static_cast<double>(frames.size());
      if (ms < best[c]) best[c] = ms;
      // Quality is measured in the first round only, in a second pass outside the timed stretch,
      // so that comparing planes adds nothing to the CPU time.
      if (round == 0) {
        for (std::size_t f = 0; f < frames.size(); ++f) {
          candidates[c].scale(frames[f].data(), out);
          for (int p = 0; p < 3; ++p)
            mse[c * 3 + p] += plane_mse(out, reference[f], p) / static_cast<double>(frames.size());
        }
      }
    }
  }
  for (std::size_t c = 0; c < candidates.size(); ++c) {
    // The squared errors were averaged over the frames before this turns them into decibels. Two
    // frames with errors of 0 and 130.05 average 65.025 and print 30 dB; averaging their decibels
    // instead would give about 63.
    std::printf("%-26s %10.3f %8.2f %8.2f %8.2f\n", candidates[c].name, best[c], psnr(mse[c * 3]), psnr(mse[c * 3 + 1]),
                psnr(mse[c * 3 + 2]));
  }
  av_frame_free(&picture);
  return 0;
}
