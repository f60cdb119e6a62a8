"""CLOCK_MONOTONIC stamps of function calls and returns in another process,
from the kernel's uprobes through perf_event_open(2): no debugfs or tracefs
mount, no probe left behind (the probes live as long as the descriptors),
and no change to the traced program. A probe hit costs the traced thread a
breakpoint trap, some 10 to 20 microseconds here.

    stamps = UprobeStamps(pid, [("dequeued", LIBPIPEWIRE, "pw_stream_dequeue_buffer", True), ...])
    ...                      # the process runs
    hits = stamps.collect()  # [(name, monotonic_seconds, tid, return_value), ...]
    stamps.close()

Each probe is (name, ELF file, symbol, on_return). Only the threads that
exist when UprobeStamps is made are traced: make it once the process is
streaming. On a return probe return_value is the function's result (rax),
otherwise None.
"""
import ctypes
import mmap
import os
import struct

PERF_EVENT_OPEN = 298  # x86-64
PERF_SAMPLE_TID = 1 << 1
PERF_SAMPLE_TIME = 1 << 2
PERF_SAMPLE_REGS_USER = 1 << 12
PERF_SAMPLE_IDENTIFIER = 1 << 16
PERF_RECORD_SAMPLE = 9
PERF_RECORD_LOST = 2
PERF_REG_X86_AX = 0
CLOCK_MONOTONIC = 1
FLAG_EXCLUDE_KERNEL = 1 << 5
FLAG_EXCLUDE_HV = 1 << 6
FLAG_USE_CLOCKID = 1 << 25
IOC_ENABLE = 0x2400
IOC_DISABLE = 0x2401
IOC_SET_OUTPUT = 0x2405
IOC_ID = 0x80082407
RING_PAGES = 64  # per thread, a power of two: about 6000 hits

libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long


class PerfEventAttr(ctypes.Structure):
    _fields_ = [("type", ctypes.c_uint32), ("size", ctypes.c_uint32), ("config", ctypes.c_uint64),
                ("sample_period", ctypes.c_uint64), ("sample_type", ctypes.c_uint64),
                ("read_format", ctypes.c_uint64), ("flags", ctypes.c_uint64), ("wakeup_events", ctypes.c_uint32),
                ("bp_type", ctypes.c_uint32), ("config1", ctypes.c_uint64), ("config2", ctypes.c_uint64),
                ("branch_sample_type", ctypes.c_uint64), ("sample_regs_user", ctypes.c_uint64),
                ("sample_stack_user", ctypes.c_uint32), ("clockid", ctypes.c_int32),
                ("sample_regs_intr", ctypes.c_uint64), ("aux_watermark", ctypes.c_uint32),
                ("sample_max_stack", ctypes.c_uint16), ("reserved", ctypes.c_uint16)]


def file_offset(path, symbol):
    """The file offset of `symbol` (uprobes want it, not the address)."""
    with open(path, "rb") as elf:
        data = elf.read()
    if data[:5] != b"\x7fELF\x02":
        raise RuntimeError("%s: not a 64-bit ELF file" % path)
    phoff, shoff = struct.unpack_from("<QQ", data, 0x20)
    phentsize, phnum, shentsize, shnum = struct.unpack_from("<HHHH", data, 0x36)
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
    address = None
    for _name, kind, _flags, _addr, offset, size, link, _info, _align, entsize in sections:
        if kind not in (2, 11):  # SHT_SYMTAB, SHT_DYNSYM
            continue
        strings = sections[link][4]
        for start in range(offset, offset + size, entsize):
            name_at, _info, _other, shndx, value, _size = struct.unpack_from("<IBBHQQ", data, start)
            end = data.index(b"\0", strings + name_at)
            if shndx != 0 and value and data[strings + name_at:end].decode() == symbol:
                address = value
                break
        if address is not None:
            break
    if address is None:
        raise RuntimeError("%s: no symbol %s" % (path, symbol))
    for i in range(phnum):
        kind, _flags, offset, vaddr, _paddr, filesz, _memsz, _align = struct.unpack_from("<IIQQQQQQ", data,
                                                                                         phoff + i * phentsize)
        if kind == 1 and vaddr <= address < vaddr + filesz:  # PT_LOAD
            return address - vaddr + offset
    raise RuntimeError("%s: %s is in no loaded segment" % (path, symbol))


def uprobe_pmu():
    with open("/sys/bus/event_source/devices/uprobe/type") as f:
        kind = int(f.read())
    with open("/sys/bus/event_source/devices/uprobe/format/retprobe") as f:
        retprobe_bit = int(f.read().strip().split(":")[1])
    return kind, retprobe_bit


class UprobeStamps:
    def __init__(self, pid, probes):
        self.fds = []
        self.rings = []
        self.names = {}  # sample id -> (probe name, on_return)
        self.lost = 0
        self.paths = []  # keeps the path strings alive while the kernel may read them
        kind, retprobe_bit = uprobe_pmu()
        offsets = [(name, path, file_offset(path, symbol), on_return) for name, path, symbol, on_return in probes]
        try:
            for tid in sorted(int(t) for t in os.listdir("/proc/%d/task" % pid)):
                ring_fd = None
                for name, path, offset, on_return in offsets:
                    fd = self.open_probe(kind, retprobe_bit, path, offset, on_return, tid)
                    if fd is None:
                        break  # the thread has ended
                    ident = ctypes.c_uint64()
                    if libc.ioctl(fd, IOC_ID, ctypes.byref(ident)) != 0:
                        raise OSError(ctypes.get_errno(), "PERF_EVENT_IOC_ID")
                    self.names[ident.value] = (name, on_return)
                    if ring_fd is None:
                        ring_fd = fd
                        self.rings.append(mmap.mmap(fd, (1 + RING_PAGES) * mmap.PAGESIZE))
                    elif libc.ioctl(fd, IOC_SET_OUTPUT, ring_fd) != 0:
                        raise OSError(ctypes.get_errno(), "PERF_EVENT_IOC_SET_OUTPUT")
            for fd in self.fds:
                libc.ioctl(fd, IOC_ENABLE, 0)
        except BaseException:
            self.close()
            raise

    def open_probe(self, kind, retprobe_bit, path, offset, on_return, tid):
        encoded = ctypes.create_string_buffer(path.encode())
        self.paths.append(encoded)
        attr = PerfEventAttr(type=kind, size=ctypes.sizeof(PerfEventAttr), sample_period=1,
                             config=(1 << retprobe_bit) if on_return else 0,
                             sample_type=PERF_SAMPLE_IDENTIFIER | PERF_SAMPLE_TID | PERF_SAMPLE_TIME
                             | PERF_SAMPLE_REGS_USER, sample_regs_user=1 << PERF_REG_X86_AX,
                             flags=1 | FLAG_EXCLUDE_KERNEL | FLAG_EXCLUDE_HV | FLAG_USE_CLOCKID,
                             clockid=CLOCK_MONOTONIC, config1=ctypes.addressof(encoded), config2=offset)
        fd = libc.syscall(PERF_EVENT_OPEN, ctypes.byref(attr), tid, -1, -1, 0)
        if fd < 0:
            error = ctypes.get_errno()
            if error == 3:  # ESRCH
                return None
            raise OSError(error, "perf_event_open uprobe %s+%#x" % (path, offset))
        self.fds.append(fd)
        return fd

    def collect(self):
        """Every hit so far, in time order."""
        hits = []
        for ring in self.rings:
            hits += self.drain(ring)
        return sorted(hits, key=lambda hit: hit[1])

    def drain(self, ring):
        page = mmap.PAGESIZE
        size = RING_PAGES * page
        head, = struct.unpack_from("<Q", ring, 1024)
        tail, = struct.unpack_from("<Q", ring, 1032)
        hits = []
        while tail < head:
            at = page + tail % size
            # A record may wrap around the end of the ring.
            header = bytes(ring[at:at + 8]) if at + 8 <= page + size else self.wrapped(ring, tail, 8)
            kind, _misc, length = struct.unpack("<IHH", header)
            record = self.wrapped(ring, tail, length)
            if kind == PERF_RECORD_SAMPLE:
                ident, _pid, tid, time_ns, abi = struct.unpack_from("<QIIQQ", record, 8)
                name, on_return = self.names.get(ident, ("?", False))
                value = struct.unpack_from("<q", record, 40)[0] if abi and on_return else None
                hits.append((name, time_ns / 1e9, tid, value))
            elif kind == PERF_RECORD_LOST:
                self.lost += struct.unpack_from("<Q", record, 16)[0]
            tail += length
        struct.pack_into("<Q", ring, 1032, tail)
        return hits

    @staticmethod
    def wrapped(ring, tail, length):
        page = mmap.PAGESIZE
        size = RING_PAGES * page
        start = tail % size
        first = min(length, size - start)
        return bytes(ring[page + start:page + start + first]) + bytes(ring[page:page + length - first])

    def close(self):
        for fd in self.fds:
            libc.ioctl(fd, IOC_DISABLE, 0)
        for ring in self.rings:
            ring.close()
        for fd in self.fds:
            os.close(fd)
        self.fds, self.rings = [], []
