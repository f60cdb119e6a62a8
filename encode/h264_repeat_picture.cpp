/*
 * Reads H.264 headers bit by bit to learn whether skipped pictures can be slipped into the
 * encoder's stream, writes those pictures and shifts the frame_num of later slices past them. An
 * access unit goes through pass, which stores parameter sets, judges readiness at an IDR and works
 * out last_frame_num_; it copies the unit into out_ only when a number has to change. repeat
 * builds a slice from the same learned state and advances last_frame_num_ and repeats_since_idr_,
 * the offset that pass adds next. Both must be called in stream order.
 */
#include "encode/h264_repeat_picture.h"

#include <algorithm>
#include <optional>

namespace zel {
namespace {

constexpr std::uint8_t kNalSlice = 1;
constexpr std::uint8_t kNalIdr = 5;
constexpr std::uint8_t kNalSps = 7;
constexpr std::uint8_t kNalPps = 8;
// Access unit delimiter allowing any slice type, as the encoder writes it.
constexpr std::uint8_t kDelimiter[] = {0x00, 0x00, 0x00, 0x01, 0x09, 0xf0};
constexpr std::uint8_t kStartCode[] = {0x00, 0x00, 0x00, 0x01};
// A P slice of a reference picture (nal_ref_idc 2, as x264 marks its own).
constexpr std::uint8_t kReferenceSliceHeader = 0x41;

// Exp-Golomb and fixed-width fields of an RBSP; reads past the end fail.
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  // Takes the most significant bit first. A count of 0 yields 0 without reading, which ue needs
  // for the one-bit code of 0.
  std::optional<std::uint32_t> bits(int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
      if (position_ >= bytes_.size() * 8) return std::nullopt;
      value = (value << 1) | ((bytes_[position_ / 8] >> (7 - position_ % 8)) & 1u);
      ++position_;
    }
    return value;
  }
  // Counts n leading zeros, then reads n bits after the 1; the value is 2^n - 1 plus those bits.
  // For 00101, n is 2 and the rest is 01, so 3 + 1 = 4.
  std::optional<std::uint32_t> ue() {
    int zeros = 0;
    for (;;) {
      const auto bit = bits(1);
      if (!bit) return std::nullopt;
      if (*bit == 1) break;
      // 32 or more zeros would mean a value beyond 32 bits, so the code is refused instead of
      // wrapping.
      if (++zeros > 31) return std::nullopt;
    }
    const auto rest = bits(zeros);
    if (!rest) return std::nullopt;
    return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + *rest);
  }
  // Signed codes have the same layout as unsigned ones, so reading one as ue moves past it
  // exactly.
  bool skip_se() { return ue().has_value(); }
  std::size_t position() const noexcept { return position_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

class BitWriter {
 public:
  void bits(std::uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) bit((value >> i) & 1u);
  }
  // Writes value + 1 in binary after one zero fewer than it has digits: 3600 becomes 3601, 12
  // digits behind 11 zeros. The 64-bit sum keeps the largest value from wrapping to 0.
  void ue(std::uint32_t value) {
    const std::uint64_t coded = std::uint64_t{value} + 1;
    int length = 0;
    while ((coded >> length) > 1) ++length;
    bits(0, length);
    for (int i = length; i >= 0; --i) bit(static_cast<std::uint32_t>((coded >> i) & 1u));
  }
  // rbsp_trailing_bits: the stop bit, then zeros to the byte boundary.
  std::vector<std::uint8_t> finish() {
    bit(1);
    while (used_ != 0) bit(0);
    return std::move(bytes_);
  }

 private:
  void bit(std::uint32_t value) {
    // A byte is opened only when a bit is about to go into it, so finish adds no spare byte when
    // the stop bit fills the last one.
    if (used_ == 0) bytes_.push_back(0);
    if (value != 0) bytes_.back() |= static_cast<std::uint8_t>(0x80u >> used_);
    used_ = (used_ + 1) % 8;
  }
  std::vector<std::uint8_t> bytes_;
  int used_ = 0;
};

// Drops the emulation prevention bytes: 00 00 03 01 becomes 00 00 01. The zero run restarts after
// a dropped byte, so 00 00 03 00 00 03 loses both.
std::vector<std::uint8_t> unescape(std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> rbsp;
  rbsp.reserve(payload.size());
  int zeros = 0;
  for (const std::uint8_t byte : payload) {
    if (zeros >= 2 && byte == 0x03) {
      zeros = 0;
      continue;
    }
    rbsp.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  return rbsp;
}

// The inverse of unescape: 00 00 01 goes out as 00 00 03 01, so the payload cannot be mistaken for
// a start code.
void append_escaped(std::span<const std::uint8_t> rbsp, std::vector<std::uint8_t>& out) {
  int zeros = 0;
  for (const std::uint8_t byte : rbsp) {
    if (zeros >= 2 && byte <= 0x03) {
      out.push_back(0x03);
      zeros = 0;
    }
    out.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
}

// The NAL units of an Annex-B access unit, each without its start code.
template <typename Visit>
void for_each_nal(const std::uint8_t* data, std::size_t size, Visit&& visit) {
  auto start_after = [&](std::size_t from) -> std::size_t {
    for (std::size_t i = from; i + 3 <= size; ++i) {
      if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i + 3;
    }
    return size;
  };
  std::size_t begin = start_after(0);
  while (begin < size) {
    std::size_t next = start_after(begin);
    std::size_t end = next == size ? size : next - 3;
    while (end > begin && data[end - 1] == 0) --end;  // the next start code's leading zero
    // Empty units are skipped, so a visitor may read nal[0] without checking.
    if (end > begin) visit(std::span<const std::uint8_t>(data + begin, end - begin));
    begin = next;
  }
}

}  // namespace

// Clearing sps_ first means that an early return leaves it unusable. Fields have no markers, so
// each one must be read in order, even when its value is not used.
void H264RepeatPicture::learn_sps(std::span<const std::uint8_t> rbsp) {
  have_sps_ = true;
  sps_ = {};
  BitReader r(rbsp);
  const auto profile = r.bits(8);
  if (!profile || !r.bits(16)) return;
  const auto id = r.ue();
  if (!id) return;
  sps_id_ = *id;
  // In these profiles the chroma, bit depth and scaling fields come before the frame_num length;
  // in others they are absent.
  static constexpr std::uint32_t kHighProfiles[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
  if (std::find(std::begin(kHighProfiles), std::end(kHighProfiles), *profile) != std::end(kHighProfiles)) {
    const auto chroma_format = r.ue();
    if (!chroma_format || *chroma_format == 3) return;  // a separate colour plane adds a slice field
    const auto depth_luma = r.ue();
    const auto depth_chroma = r.ue();
    const auto bypass = r.bits(1);
    const auto scaling = r.bits(1);
    if (!depth_luma || !depth_chroma || !bypass || !scaling || *scaling != 0) return;
  }
  const auto log2_max_frame_num = r.ue();
  const auto poc_type = r.ue();
  // The field holds the bit length minus 4, so the accepted 0 to 12 mean a frame_num of 4 to 16
  // bits.
  if (!log2_max_frame_num || *log2_max_frame_num > 12 || !poc_type || *poc_type != 2) return;
  const auto max_refs = r.ue();
  const auto gaps = r.bits(1);
  const auto width_mbs = r.ue();
  const auto height_map_units = r.ue();
  const auto frame_mbs_only = r.bits(1);
  if (!max_refs || !gaps || !width_mbs || !height_map_units || !frame_mbs_only) return;
  sps_.usable = *max_refs == 1 && *frame_mbs_only == 1;
  sps_.log2_max_frame_num = static_cast<int>(*log2_max_frame_num) + 4;
  // Both fields hold the size minus one: 1280x720 gives 79 and 44, so 80 * 45 = 3600. Map units
  // equal macroblock rows only with frame_mbs_only set, which usable demands.
  sps_.mbs = (*width_mbs + 1) * (*height_map_units + 1);
}

void H264RepeatPicture::learn_pps(std::span<const std::uint8_t> rbsp) {
  BitReader r(rbsp);
  Pps pps;
  const auto id = r.ue();
  const auto sps_id = r.ue();
  const auto cabac = r.bits(1);
  const auto bottom_field_order = r.bits(1);
  const auto slice_groups = r.ue();
  if (!id || !sps_id || !cabac || !bottom_field_order || !slice_groups) return;
  pps_id_ = *id;
  have_pps_ = true;
  // Stored as unusable before the feature checks, so an unsupported PPS replaces a usable one.
  pps_ = pps;
  if (*cabac != 0 || *slice_groups != 0) return;
  const auto refs_l0 = r.ue();
  const auto refs_l1 = r.ue();
  const auto weighted = r.bits(1);
  const auto weighted_bi = r.bits(2);
  if (!refs_l0 || !refs_l1 || !weighted || !weighted_bi || *weighted != 0) return;
  if (!r.skip_se() || !r.skip_se() || !r.skip_se()) return;  // initial qp, qs, chroma offset
  const auto deblocking_control = r.bits(1);
  const auto constrained_intra = r.bits(1);
  const auto redundant_count = r.bits(1);
  // A redundant picture count would add a slice header field that repeat does not write.
  if (!deblocking_control || !constrained_intra || !redundant_count || *redundant_count != 0) return;
  pps.usable = true;
  pps.sps_id = *sps_id;
  pps.deblocking_control = *deblocking_control != 0;
  pps_ = pps;
}

// The offset returned counts unescaped bits, so it fits only a buffer that has been through
// unescape.
std::optional<H264RepeatPicture::FrameNum> H264RepeatPicture::read_frame_num(std::span<const std::uint8_t> nal) const {
  if ((nal[0] & 0x60) == 0) return std::nullopt;  // not a reference picture
  // The fields up to frame_num fit well within the first bytes.
  const std::vector<std::uint8_t> header = unescape(nal.subspan(1, std::min<std::size_t>(nal.size() - 1, 64)));
  BitReader r(header);
  const auto first_mb = r.ue();
  const auto slice_type = r.ue();
  const auto pps_id = r.ue();
  // Only the latest PPS is kept, so a slice that names another cannot be read.
  if (!first_mb || !slice_type || !pps_id || *pps_id != pps_id_) return std::nullopt;
  const std::size_t at = r.position();
  const auto value = r.bits(sps_.log2_max_frame_num);
  if (!value) return std::nullopt;
  return FrameNum{at, *value};
}

// Overwrites the number in place; its width is fixed, so no later bit moves. Escaping is redone
// because new bits can create or remove a 00 00 run. With 4 bits at offset 7, the first lands on
// mask 0x01 of byte 0 and the others on 0x80, 0x40 and 0x20 of byte 1.
void H264RepeatPicture::append_renumbered(std::span<const std::uint8_t> nal, std::uint32_t frame_num,
                                          std::vector<std::uint8_t>& out) const {
  std::vector<std::uint8_t> rbsp = unescape(nal.subspan(1));
  const std::size_t at = read_frame_num(nal)->bit;  // pass has read it: the header is readable
  for (int i = 0; i < sps_.log2_max_frame_num; ++i) {
    const std::size_t bit = at + static_cast<std::size_t>(i);
    const auto mask = static_cast<std::uint8_t>(0x80u >> (bit % 8));
    const bool set = ((frame_num >> (sps_.log2_max_frame_num - 1 - i)) & 1u) != 0;
    rbsp[bit / 8] = static_cast<std::uint8_t>(set ? (rbsp[bit / 8] | mask) : (rbsp[bit / 8] & ~mask));
  }
  out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
  out.push_back(nal[0]);
  append_escaped(rbsp, out);
}

// The first walk decides and the second rewrites, so one unreadable slice sends the whole unit
// unchanged. The result may be `data` itself, which must then outlive the span, and `data` must
// not point into out_.
std::span<const std::uint8_t> H264RepeatPicture::pass(const std::uint8_t* data, std::size_t size) {
  bool idr_seen = false;
  bool unreadable = false;
  bool renumber = false;
  // Parameter sets come before the slices that use them.
  for_each_nal(data, size, [&](std::span<const std::uint8_t> nal) {
    const std::uint8_t type = nal[0] & 0x1f;
    if (type == kNalSps) learn_sps(unescape(nal.subspan(1)));
    if (type == kNalPps) learn_pps(unescape(nal.subspan(1)));
    if (type != kNalSlice && type != kNalIdr) return;
    // Runs once for an IDR of several slices. This is the only place where ready_ can become true.
    if (type == kNalIdr && !idr_seen) {
      idr_seen = true;
      repeats_since_idr_ = 0;
      ready_ = have_sps_ && have_pps_ && sps_.usable && pps_.usable && pps_.sps_id == sps_id_;
    }
    if (!ready_ || unreadable) return;
    const auto frame_num = read_frame_num(nal);
    if (!frame_num) {
      unreadable = true;
      return;
    }
    // Every slice of a picture carries the same number.
    last_frame_num_ = (frame_num->value + repeats_since_idr_) % max_frame_num();
    // With a 4-bit frame_num, the encoder's 14 after 3 repeats becomes 17 % 16 = 1.
    renumber = renumber || last_frame_num_ != frame_num->value;
  });
  if (unreadable) {
    // The encoder's stream alone again; since a repeat went out before it,
    // its numbering is off until the next IDR, which the caller asks for.
    ready_ = false;
    keyframe_needed_ = repeats_since_idr_ > 0;
    return {data, size};
  }
  if (!renumber) return {data, size};

  out_.clear();
  for_each_nal(data, size, [&](std::span<const std::uint8_t> nal) {
    const std::uint8_t type = nal[0] & 0x1f;
    // IDR slices are copied as they are: the repeat count is 0 from the IDR on, so their number
    // already fits.
    if (type == kNalSlice) {
      append_renumbered(nal, last_frame_num_, out_);
      return;
    }
    out_.insert(out_.end(), std::begin(kStartCode), std::end(kStartCode));
    out_.insert(out_.end(), nal.begin(), nal.end());
  });
  return out_;
}

std::span<const std::uint8_t> H264RepeatPicture::repeat() {
  out_.clear();
  if (!ready_) return {};
  // If the encoder's last picture was 3, this one is 4, and the encoder's own 4 later goes out as
  // 5.
  const std::uint32_t frame_num = (last_frame_num_ + 1) % max_frame_num();
  BitWriter w;
  w.ue(0);                                     // first_mb_in_slice
  w.ue(0);                                     // slice_type: P
  w.ue(pps_id_);                               // pic_parameter_set_id
  w.bits(frame_num, sps_.log2_max_frame_num);  // frame_num
  // learn_pps accepts any default reference count, so the slice states its own.
  w.bits(1, 1);                                // num_ref_idx_active_override_flag
  w.ue(0);                                     //   one reference
  w.bits(0, 1);                                // ref_pic_list_modification_flag_l0
  w.bits(0, 1);                                // adaptive_ref_pic_marking_mode_flag: sliding window
  w.ue(0);                                     // slice_qp_delta (se 0)
  // The field exists only when the PPS announces it; 1 turns the filter off, so no filter offsets
  // follow.
  if (pps_.deblocking_control) w.ue(1);        // disable_deblocking_filter_idc
  w.ue(sps_.mbs);                              // mb_skip_run: every macroblock
  const std::vector<std::uint8_t> rbsp = w.finish();

  out_.insert(out_.end(), std::begin(kDelimiter), std::end(kDelimiter));
  out_.insert(out_.end(), std::begin(kStartCode), std::end(kStartCode));
  out_.push_back(kReferenceSliceHeader);
  append_escaped(rbsp, out_);
  // The picture counts as sent from here on, so the caller must send what it gets.
  ++repeats_since_idr_;
  last_frame_num_ = frame_num;
  return out_;
}

bool H264RepeatPicture::take_keyframe_request() noexcept {
  const bool needed = keyframe_needed_;
  keyframe_needed_ = false;
  return needed;
}

// The learned parameter sets stay, so an IDR that arrives without new ones can still restore
// readiness.
void H264RepeatPicture::reset() noexcept {
  ready_ = false;
  keyframe_needed_ = false;
  repeats_since_idr_ = 0;
  last_frame_num_ = 0;
}

}  // namespace zel
