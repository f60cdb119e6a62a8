// Writes the repeat of an unchanged picture as an H.264 P picture of skipped
// macroblocks, without the encoder. x264 takes about 1.4 ms to find that
// every macroblock of a 1280x720 repeat is skipped; this picture costs a few
// microseconds and decodes to the same pixels (a skip with a zero motion
// vector copies the reference, and the filter leaves skipped edges alone).
//
// The pictures are reference pictures, so frame_num counts them: the
// encoder's own later slices are renumbered past them, up to its next IDR,
// where both start again from 0. That is sound only for the streams this
// learns from the encoder's parameter sets: CAVLC, one slice group, no
// weighted prediction, frame_num-derived picture order (type 2) and one
// reference frame, so that the decoder's only reference is always the same
// picture the encoder predicts from. Anything else leaves it unready, and
// repeats go to the encoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zel {

class H264RepeatPicture {
 public:
  // Every Annex-B access unit the encoder produced, in order: learns the
  // parameter sets and renumbers its slices past the repeats written since
  // its last IDR. The bytes to send instead, valid until the next call.
  std::span<const std::uint8_t> pass(const std::uint8_t* data, std::size_t size);

  // Whether `repeat` can be used: an IDR of a stream of the kind above has
  // passed, and nothing since has made it unsound.
  bool ready() const noexcept { return ready_; }

  // The access unit (delimiter and one slice) of a repeat of the picture
  // before it. Only when ready; valid until the next call.
  std::span<const std::uint8_t> repeat();

  // Once: a slice of the encoder's could not be renumbered after repeats
  // went out, so the pictures up to its next IDR decode wrongly; the caller
  // forces one.
  bool take_keyframe_request() noexcept;

  // The encoder was reopened or drained: nothing holds until its next IDR.
  void reset() noexcept;

 private:
  struct Sps {
    bool usable = false;
    int log2_max_frame_num = 0;
    std::uint32_t mbs = 0;
  };
  struct Pps {
    bool usable = false;
    std::uint32_t sps_id = 0;
    bool deblocking_control = false;
  };

  void learn_sps(std::span<const std::uint8_t> rbsp);
  void learn_pps(std::span<const std::uint8_t> rbsp);
  struct FrameNum {
    std::size_t bit;  // where it starts in the slice's RBSP
    std::uint32_t value;
  };
  // A reference slice's frame_num (NAL unit with its header byte); empty
  // when the header cannot be read.
  std::optional<FrameNum> read_frame_num(std::span<const std::uint8_t> nal) const;
  // Appends the slice with a start code and `frame_num` in place of its own.
  void append_renumbered(std::span<const std::uint8_t> nal, std::uint32_t frame_num,
                         std::vector<std::uint8_t>& out) const;
  std::uint32_t max_frame_num() const noexcept { return std::uint32_t{1} << sps_.log2_max_frame_num; }

  Sps sps_;
  std::uint32_t sps_id_ = 0;
  Pps pps_;
  std::uint32_t pps_id_ = 0;
  bool have_sps_ = false;
  bool have_pps_ = false;
  bool ready_ = false;
  bool keyframe_needed_ = false;
  // Repeats written since the encoder's last IDR, and the frame_num of the
  // last reference picture sent.
  std::uint32_t repeats_since_idr_ = 0;
  std::uint32_t last_frame_num_ = 0;
  std::vector<std::uint8_t> out_;
};

}  // namespace zel
