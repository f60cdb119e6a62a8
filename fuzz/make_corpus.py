#!/usr/bin/python3
"""Writes the seed corpora under fuzz/corpus/. Each seed is a realistic
input in the layout its target reads (see fuzz/fuzz_input.h): the fuzzer
starts from these and mutates them. Run again after changing a layout."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def u8(v): return struct.pack('<B', v)
def u16(v): return struct.pack('<H', v)
def i32(v): return struct.pack('<i', v)
def u32(v): return struct.pack('<I', v)
def i64(v): return struct.pack('<q', v)
def text(s):
    b = s.encode() if isinstance(s, str) else s
    assert len(b) < 256
    return u8(len(b)) + b


def write(target, name, data):
    folder = os.path.join(HERE, 'corpus', target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), 'wb') as f:
        f.write(data)


# D-Bus bodies: reply selector, signature, then the values. A variant is one
# byte choosing a shape of kVariantShapes (u i s o b (ii) (uu) a{sv}
# a(ua{sv}) (ua{sv}) a(ii) x as v), an array a count byte, a string a text.
V_U, V_I, V_S, V_O, V_B, V_II, V_UU, V_VARDICT, V_STREAMS = range(9)


def entry(key, shape, value):
    return text(key) + u8(shape) + value


write('dbus_replies', 'create_session', u8(0) + text('ua{sv}') + u32(0) + u8(1) +
      entry('session_handle', V_O, text('org\0freedesktop\0portal\0session\0x')))
write('dbus_replies', 'create_session_string', u8(0) + text('ua{sv}') + u32(0) + u8(1) +
      entry('session_handle', V_S, text('/org/freedesktop/portal/desktop/session/1_42/zel_session_0')))
write('dbus_replies', 'cancelled', u8(0) + text('ua{sv}') + u32(1) + u8(0))
stream = u32(42) + u8(3) + entry('position', V_II, i32(0) + i32(0)) + \
    entry('size', V_II, i32(1280) + i32(720)) + entry('source_type', V_U, u32(1))
write('dbus_replies', 'start', u8(1) + text('ua{sv}') + u32(0) + u8(2) +
      entry('streams', V_STREAMS, u8(2) + stream + stream) +
      entry('restore_token', V_S, text('3b5e4c1a-7f7e-4d8b-9a57-0c2b9e6f1d20')))
write('dbus_replies', 'mutter_version', u8(2) + text('v') + u8(V_I) + i32(4))
write('dbus_replies', 'mutter_version_unsigned', u8(2) + text('v') + u8(V_U) + u32(4))
monitor = text('Meta-0') + text('MetaVendor') + text('MetaVirtualMonitor') + text('0x1')
mode = text('1280x720@60') + i32(1280) + i32(720) + struct.pack('<d', 60.0) + struct.pack('<d', 1.0) + \
    u8(1) + struct.pack('<d', 1.0) + u8(1) + entry('is-current', V_B, u8(1))
write('dbus_replies', 'display_state', u8(3) + text('ua((ssss)a(siiddada{sv})a{sv})') + u32(1) + u8(2) +
      monitor + u8(1) + mode + u8(1) + entry('is-builtin', V_B, u8(0)) +
      text('') + text('v') + text('p') + text('s') + u8(0) + u8(0))
write('dbus_replies', 'stream_parameters', u8(4) + text('v') + u8(V_VARDICT) + u8(3) +
      entry('position', V_II, i32(0) + i32(0)) + entry('size', V_II, i32(-5) + i32(600)) +
      entry('output-name', V_S, text('Meta-0')))
write('dbus_replies', 'stream_added', u8(5) + text('u') + u32(57))
write('dbus_replies', 'stream_added_wrong_type', u8(5) + text('s') + text('57'))

# Token files. "valid" was saved with token_fixture.h's machine id and uid,
# so the fuzzer's mutations of it get through decryption.
VALID_TOKEN_FILE = '''{
  "ciphertext": "LuNp0VjzssZ3cc5rZneoN6uzvW0rW+xcB+E9GCwPNpkEKXw/5CJV2KjFW0tnMo2gutXSzQ==",
  "compositor": "sway",
  "created_at": 1797821154,
  "nonce": "r5bYZqHprcqA28rAlreQcpfQYQNobnL0",
  "version": 1
}'''
write('token_load', 'valid', VALID_TOKEN_FILE.encode())
write('token_load', 'version_2', VALID_TOKEN_FILE.replace('"version": 1', '"version": 2').encode())
write('token_load', 'no_optional_fields',
      b'{"ciphertext":"LuNp0VjzssZ3cc5rZneoN6uzvW0rW+xcB+E9GCwPNpkEKXw/5CJV2KjFW0tnMo2gutXSzQ==",'
      b'"nonce":"r5bYZqHprcqA28rAlreQcpfQYQNobnL0","version":1.0}')
write('token_load', 'short_nonce', b'{"ciphertext":"AAAAAAAAAAAAAAAAAAAAAA==","nonce":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==","version":1}')
write('token_load', 'wrong_types', b'{"ciphertext":5,"nonce":[],"compositor":null,"created_at":"x","version":1e400}')
write('token_load', 'truncated', VALID_TOKEN_FILE[:60].encode())
write('token_load', 'not_an_object', b'["version", 1]')

write('token_roundtrip', 'uuid', text('sway') + b'3b5e4c1a-7f7e-4d8b-9a57-0c2b9e6f1d20')
write('token_roundtrip', 'binary', text('gnome') + bytes(range(256)))
write('token_roundtrip', 'cyrillic_compositor', text('композитор') + b'x')

# Command lines: arguments separated by NUL bytes.
def argv(*args): return b'\0'.join(a.encode() for a in args)
write('cli', 'capture', argv('--fifo', '/run/user/1000/out.h264', '--width=1920', '--height', '1080', '--fps', '30'))
write('cli', 'mpegts_audio', argv('--container', 'mpegts', '--audio-source=spk1.monitor', '--audio-mic', '',
                                  '--audio-bitrate-kbps', '96', '--backend=mutter'))
write('cli', 'modes', argv('--probe-only', '--self-test', 'token-store', '--log-level=debug', '--json-stderr=0'))
write('cli', 'bad_integer', argv('--width', '12abc', '--bitrate-kbps=-5', '--fps', '2147483648'))
write('cli', 'help_after_error', argv('--json-stderr', 'false', '--help'))
write('cli', 'missing_value', argv('--snapshot-path=/tmp/s.jpg', '--encoder', 'libx264', '--vaapi-device', '--fifo'))

# Events: flags (1 JSON, 2 no fields, 4 also log_event), level, name, count,
# then per field a key, a kind (0 text, 1 int, 2 uint, 3 double, 4 object) and the value.
def field_text(key, value): return text(key) + u8(0) + text(value)
write('event_log', 'json_cyrillic', u8(1) + u8(2) + text('mux.reopened') + u8(2) +
      field_text('hint', 'читатель FIFO переподключился') + text('level') + u8(1) + i64(-7) + i64(1797821154000000000))
write('event_log', 'text_nested', u8(0) + u8(1) + text('capture.stats') + u8(3) + text('fps') + u8(3) +
      struct.pack('<d', 29.97) + text('quote') + u8(0) + text('say "hi"\n\t\x01') + text('o') + u8(4) + text('x') +
      i64(0))
write('event_log', 'invalid_utf8', u8(5) + u8(3) + text(b'fifo.\xff') + u8(1) + field_text('path', 'x') + i64(0))
write('event_log', 'invalid_value', u8(1) + u8(0) + text('portal.start.stream') + u8(1) + text('node') + u8(0) +
      text(b'\xc3\x28') + i64(0))

# Muxer: flags (1 audio), fps, audio shape, packet count, then per packet a
# kind (1 audio, 2 key or a 1024-sample duration), payload, pts, shape
# (1 bounded pts, 2 non-negative, 4 no dts, 8 own dts) [, dts] [, duration].
def video(pts, key=True, shape=3): return u8(2 if key else 0) + text(b'\x65\x88\x84\x00') + i64(pts) + u8(shape)
def audio(pts): return u8(3) + text(b'\x21\x10\x05') + i64(pts) + u8(3)
write('ts_muxer', 'video_repeats', u8(0) + u8(10) + u8(0) + u8(5) + video(0) + video(1, False) + video(1, False) +
      video(0, False) + video(3, False))
write('ts_muxer', 'audio_and_video', u8(1) + u8(30) + u8(0) + u8(6) + video(0) + audio(0) + audio(1024) +
      video(1, False) + audio(1024) + video(2, False, shape=7))
write('ts_muxer', 'own_dts', u8(1) + u8(25) + u8(2) + u8(3) + video(5) + u8(0) + text(b'\x41') + i64(4) + u8(9) +
      i64(6) + u8(1) + text(b'\x21') + i64(0) + u8(3) + i64(-1))

# Frames: frame count - 1, then per frame a format choice (index into
# kFormats: I420 YUY2 RGBx BGRx RGBA BGRA NV12, then unknown codes), width,
# height, stride mode (0 none, 1 packed, 2 padded +byte, 3 u32, 4 i32),
# chunk mode (0 empty, 1 rows, 2 rows*3/2, 3 rows*2, 4 u16), short-by
# (negative: cut 1 + byte % 64 bytes), pattern.
def frame(fmt, w, h, stride, chunk, short=b'\x00', pattern=b'\x10\x80\xeb'):
    return u8(fmt) + u8(w) + u8(h) + stride + chunk + short + text(pattern)
write('encoder_intake', 'i420', u8(0) + frame(0, 64, 48, u8(1), u8(2)))
write('encoder_intake', 'bgrx_padded', u8(1) + frame(3, 96, 64, u8(2) + u8(64), u8(1)) + frame(3, 96, 64, u8(2) + u8(64), u8(1)))
write('encoder_intake', 'nv12_then_yuy2', u8(1) + frame(6, 33, 17, u8(1), u8(2)) + frame(1, 31, 9, u8(0), u8(1)))
write('encoder_intake', 'rgba_short', u8(0) + frame(4, 7, 7, u8(1), u8(1), short=b'\x80\x00'))
write('encoder_intake', 'unknown_format', u8(0) + frame(7, 16, 16, u8(1), u8(1)))
