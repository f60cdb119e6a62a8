// libavformat, loaded the first time an MPEG-TS output needs it rather than
// linked: with the libraries it pulls in (Blu-ray, SSH, SRT, ZeroMQ,
// Kerberos, TLS and more, none of them used for a transport stream) it maps
// about 35 libraries that a raw H.264 run would carry for nothing: 1.3 MB
// of relocated pages of their own and 7.7 MB resident.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
}

namespace zel {

// The libavformat calls the muxer makes, with libavformat's own signatures.
struct AvformatLibrary {
  decltype(&avformat_alloc_output_context2) alloc_output_context2;
  decltype(&avformat_free_context) free_context;
  decltype(&avformat_new_stream) new_stream;
  decltype(&avformat_write_header) write_header;
  decltype(&av_interleaved_write_frame) interleaved_write_frame;
  decltype(&av_write_trailer) write_trailer;
  decltype(&avio_alloc_context) alloc_io_context;
  decltype(&avio_context_free) free_io_context;
};

// The library, loaded once for the process and never unloaded (the muxers
// of a run keep using it); null, after one mux.library_unavailable event,
// when it cannot be loaded.
const AvformatLibrary* avformat_library() noexcept;

}  // namespace zel
