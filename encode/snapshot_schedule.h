// When the capture run refreshes the JPEG snapshot (written by
// H264Encoder::write_snapshot): with the first encoded packet, then every
// interval - 1 packets, so about once a second when the interval is the frame
// rate. Touched only by the video packet callback, so it needs no lock.
#pragma once

namespace zel {

class SnapshotSchedule {
 public:
  explicit SnapshotSchedule(int interval) noexcept : interval_(interval < 1 ? 1 : interval) {}

  // Call once per encoded packet; true when this packet should refresh the snapshot.
  bool due_on_packet() noexcept {
    if (counter_ == 0) {
      counter_ = 1;
      return true;
    }
    ++counter_;
    if (counter_ >= interval_) {
      counter_ = 1;
      return true;
    }
    return false;
  }

 private:
  int interval_;
  int counter_ = 0;
};

}  // namespace zel
