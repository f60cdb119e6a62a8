// JPEG snapshots of the encoder's scaled picture: its limited-range planes
// expanded to the full range a JPEG holds, encoded with MJPEG and published
// by rename, so that readers never see a partial file. It has no lock: its
// owner serialises the calls (H264Encoder holds its mutex).
#pragma once

#include <string>

#include "encode/libav_handles.h"

struct AVFrame;

namespace zel {

class JpegSnapshotWriter {
 public:
  // Pictures of width x height; `fps` sets the MJPEG time base (10 below 1).
  JpegSnapshotWriter(int width, int height, int fps) noexcept;
  ~JpegSnapshotWriter();
  JpegSnapshotWriter(const JpegSnapshotWriter&) = delete;
  JpegSnapshotWriter& operator=(const JpegSnapshotWriter&) = delete;

  // Expands `picture` (limited-range YUV420P planes at the size above) to
  // full range, encodes that as a JPEG and replaces the file at `path` with
  // it (path + ".tmp", then rename). The picture is only read. The MJPEG
  // encoder opens at the first call; if it cannot, every call fails from
  // then on without trying again.
  bool write(const std::string& path, const AVFrame& picture);

 private:
  bool ensure_encoder();

  int width_;
  int height_;
  int fps_;
  CodecContextPtr context_;
  // The full-range copy of the picture that MJPEG encodes.
  FramePtr full_range_;
  PacketPtr packet_;
  bool attempted_ = false;
};

}  // namespace zel
