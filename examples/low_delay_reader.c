/*
 * A reader of the helper's FIFO that decodes each frame as soon as its last
 * byte has arrived (libavformat + libavcodec, nothing else).
 *
 *   low_delay_reader [--format h264|mpegts] [--frames N] INPUT
 *
 * INPUT is the FIFO (or any file; "-" is standard input). For each decoded
 * frame one line goes to standard output, flushed at once:
 *
 *   frame=INDEX pts=PTS luma=MEAN
 *
 * PTS is the frame's timestamp in its stream's time base ("-" when the raw
 * form gives none) and MEAN the mean luma of a sparse grid of samples (a
 * cheap way for a caller to tell pictures apart). A summary line goes to
 * standard error at the end. Exit status 0 when at least one frame was
 * decoded and the input ended cleanly, 1 otherwise.
 *
 * What keeps the delay out:
 *   - no avformat_find_stream_info(): it reads ahead to guess parameters
 *     that the stream's own SPS gives the decoder anyway;
 *   - "fflags=nobuffer", "probesize=32", "analyzeduration=0";
 *   - raw form: libavformat's H.264 parser splits the byte stream into
 *     access units. It ends one only when it sees the next one's first
 *     bytes; the helper ends each write with the next access unit's
 *     delimiter, so that moment is the end of the write;
 *   - MPEG-TS: the demuxer hands a PES packet on as soon as its declared
 *     length is complete (the helper writes the length except for a frame
 *     over 65535 bytes), and "fflags=noparse+nofillin" keeps the H.264
 *     parser, which would wait for the next frame, out of the way. Each of
 *     the helper's PES packets is one whole access unit;
 *   - a decoder with one thread (frame threads hold frames back) and
 *     AV_CODEC_FLAG_LOW_DELAY (the stream has no B frames).
 */
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct reader {
  AVFormatContext* format;
  AVCodecContext* decoder;
  AVPacket* packet;
  AVFrame* frame;
  int video_stream;
  long long frames_decoded;
  long long frames_wanted; /* 0: until the input ends */
  long long decode_errors;
};

static void reader_close(struct reader* r) {
  av_frame_free(&r->frame);
  av_packet_free(&r->packet);
  avcodec_free_context(&r->decoder);
  avformat_close_input(&r->format);
}

static double mean_luma(const AVFrame* frame) {
  /* Every 16th sample of every 16th row: enough to tell pictures apart. */
  unsigned long long sum = 0;
  unsigned long long count = 0;
  for (int y = 0; y < frame->height; y += 16) {
    const uint8_t* row = frame->data[0] + (ptrdiff_t)y * frame->linesize[0];
    for (int x = 0; x < frame->width; x += 16) {
      sum += row[x];
      ++count;
    }
  }
  return count ? (double)sum / (double)count : 0.0;
}

static int open_decoder(struct reader* r, const AVStream* stream) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!codec) {
    fprintf(stderr, "low_delay_reader: no H.264 decoder\n");
    return -1;
  }
  r->decoder = avcodec_alloc_context3(codec);
  if (!r->decoder) return -1;
  if (avcodec_parameters_to_context(r->decoder, stream->codecpar) < 0) return -1;
  r->decoder->thread_count = 1;
  r->decoder->flags |= AV_CODEC_FLAG_LOW_DELAY;
  r->decoder->pkt_timebase = stream->time_base;
  if (avcodec_open2(r->decoder, codec, NULL) < 0) {
    fprintf(stderr, "low_delay_reader: cannot open the H.264 decoder\n");
    return -1;
  }
  r->video_stream = stream->index;
  return 0;
}

/* Puts out every frame the decoder has ready. 1 when enough frames were
 * decoded, 0 to go on, -1 on a fatal error. */
static int receive_frames(struct reader* r) {
  for (;;) {
    const int result = avcodec_receive_frame(r->decoder, r->frame);
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return 0;
    if (result < 0) {
      ++r->decode_errors;
      return 0;
    }
    if (r->frame->pts == AV_NOPTS_VALUE) {
      printf("frame=%lld pts=- luma=%.1f\n", r->frames_decoded, mean_luma(r->frame));
    } else {
      printf("frame=%lld pts=%lld luma=%.1f\n", r->frames_decoded, (long long)r->frame->pts, mean_luma(r->frame));
    }
    fflush(stdout);
    av_frame_unref(r->frame);
    ++r->frames_decoded;
    if (r->frames_wanted > 0 && r->frames_decoded >= r->frames_wanted) return 1;
  }
}

static int decode_packet(struct reader* r, const AVPacket* packet) {
  const int sent = avcodec_send_packet(r->decoder, packet);
  if (sent < 0 && sent != AVERROR_EOF) ++r->decode_errors; /* a damaged unit; go on with the next */
  return receive_frames(r);
}

static int open_input(struct reader* r, const char* input, const char* format_name) {
  const AVInputFormat* format = av_find_input_format(format_name);
  if (!format) {
    fprintf(stderr, "low_delay_reader: unknown format %s\n", format_name);
    return -1;
  }
  AVDictionary* options = NULL;
  const int is_ts = strcmp(format_name, "mpegts") == 0;
  /* Without the parser the raw demuxer would hand on 1024-byte chunks, not
   * access units: noparse only for MPEG-TS, whose PES packets are units. */
  av_dict_set(&options, "fflags", is_ts ? "nobuffer+noparse+nofillin" : "nobuffer", 0);
  av_dict_set(&options, "probesize", "32", 0);
  av_dict_set(&options, "analyzeduration", "0", 0);
  const char* url = strcmp(input, "-") == 0 ? "pipe:0" : input;
  /* The file protocol opens without O_NONBLOCK: on a FIFO the open waits
   * for the helper to open its end, and reads block until bytes come. */
  const int opened = avformat_open_input(&r->format, url, format, &options);
  av_dict_free(&options);
  if (opened < 0) {
    fprintf(stderr, "low_delay_reader: cannot open %s: %s\n", input, av_err2str(opened));
    return -1;
  }
  return 0;
}

/* The H.264 stream; MPEG-TS adds its streams as the PMT comes in, so this
 * is asked again for each packet until one is found. */
static const AVStream* video_stream_of(const struct reader* r, int index) {
  const AVStream* stream = r->format->streams[index];
  return stream->codecpar->codec_id == AV_CODEC_ID_H264 ? stream : NULL;
}

static int run(struct reader* r, const char* input, const char* format_name) {
  if (open_input(r, input, format_name) < 0) return -1;
  r->packet = av_packet_alloc();
  r->frame = av_frame_alloc();
  if (!r->packet || !r->frame) return -1;
  for (;;) {
    const int result = av_read_frame(r->format, r->packet);
    if (result == AVERROR_EOF) break;
    if (result < 0) {
      fprintf(stderr, "low_delay_reader: read failed: %s\n", av_err2str(result));
      return -1;
    }
    if (r->decoder == NULL) {
      const AVStream* stream = video_stream_of(r, r->packet->stream_index);
      if (stream && open_decoder(r, stream) < 0) {
        av_packet_unref(r->packet);
        return -1;
      }
    }
    int done = 0;
    if (r->decoder && r->packet->stream_index == r->video_stream) done = decode_packet(r, r->packet);
    av_packet_unref(r->packet);
    if (done) return 0;
  }
  if (r->decoder) decode_packet(r, NULL); /* drain */
  return 0;
}

static int usage(void) {
  fprintf(stderr, "usage: low_delay_reader [--format h264|mpegts] [--frames N] INPUT\n");
  return 1;
}

int main(int argc, char** argv) {
  const char* format_name = "h264";
  const char* input = NULL;
  struct reader r;
  memset(&r, 0, sizeof r);
  r.video_stream = -1;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--format") == 0 && i + 1 < argc) {
      format_name = argv[++i];
    } else if (strcmp(argv[i], "--frames") == 0 && i + 1 < argc) {
      char* end = NULL;
      r.frames_wanted = strtoll(argv[++i], &end, 10);
      if (*end != '\0' || r.frames_wanted < 0) return usage();
    } else if (argv[i][0] == '-' && argv[i][1] == '-') {
      return usage();
    } else if (input == NULL) {
      input = argv[i];
    } else {
      return usage();
    }
  }
  if (input == NULL) return usage();
  if (strcmp(format_name, "h264") != 0 && strcmp(format_name, "mpegts") != 0) return usage();
  av_log_set_level(AV_LOG_ERROR);

  const int failed = run(&r, input, format_name) < 0;
  fprintf(stderr, "low_delay_reader: %lld frames decoded, %lld decode errors\n", r.frames_decoded, r.decode_errors);
  reader_close(&r);
  return failed || r.frames_decoded == 0 ? 1 : 0;
}
