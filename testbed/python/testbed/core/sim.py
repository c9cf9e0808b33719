"""The simulator: the far end of the preload library.

One thread in the test process serves a Unix SOCK_SEQPACKET socket. Each
simulated netlink socket of a program is one connection; each program process
has one more connection for its ioctl and device requests. Handlers that the
test (or a program-specific module) installs decide the answers; every request
is appended to an ordered log, byte-exact.
"""
import errno as _errno
import os
import select
import selectors
import socket
import struct
import threading
import time
import traceback

from . import wire

# Kernel rule for port ids assigned on bind with 0: the process id when free,
# else negative numbers counting down from -4096.
_ROVER_START = (-4096) & 0xFFFFFFFF
_MAX_PENDING = 4096
_SPIN_SECONDS = 0.0002
_MAX_MESSAGE = 4 << 20
_SO_SNDBUFFORCE, _SO_RCVBUFFORCE = 32, 33


class Request:
    """One entry of the request log.

    kind: "bind", "groups", "send" (netlink datagram from the program),
          "deliver" (datagram to the program), "close" (netlink socket closed),
          "ioctl" (socket ioctl), "switch" (request on the switch device),
          "open" / "switch-close" (the switch device), "drop" (delivery lost:
          the program did not read).
    Common fields: seq, time, pid, comm, proto, port_id. Netlink: data,
    dst_port, dst_groups, src_port, groups. ioctl/switch: code, ifname, u,
    ptr, length, iw_flags, data, raw, words, records, ret, err, writes.
    """

    def __init__(self, kind, **kw):
        self.kind = kind
        self.seq = 0
        self.time = 0.0
        self.pid = 0
        self.comm = ""
        self.proto = None
        self.port_id = None
        self.data = b""
        self.__dict__.update(kw)

    def __repr__(self):
        return "<Request %s>" % self.line()

    def line(self):
        parts = ["#%d" % self.seq, "+%.3fs" % self.time, "%s[%d]" % (self.comm, self.pid), self.kind]
        for k in ("proto", "port_id", "dst_port", "dst_groups", "src_port", "groups"):
            v = getattr(self, k, None)
            if v is not None:
                parts.append("%s=%s" % (k, v))
        if self.kind in ("ioctl", "switch"):
            parts.append("code=0x%x" % self.code)
            if self.kind == "ioctl":
                parts.append("if=%s len=%d" % (self.ifname, self.length))
            else:
                parts.append("words=%s" % ",".join("%d" % w for w in self.words[:6]))
            parts.append("ret=%d" % self.ret)
        if self.kind == "open":
            parts.append("path=%s err=%d" % (self.path, self.err))
        data = self.data or b""
        if data:
            parts.append("len=%d %s%s" % (len(data), data[:64].hex(), "..." if len(data) > 64 else ""))
        return " ".join(parts)


class NetlinkMessage:
    """A datagram a program sent on a simulated netlink socket."""

    def __init__(self, sim, chan, entry):
        self._sim = sim
        self._chan = chan
        self.entry = entry
        self.proto = chan.proto
        self.data = entry.data
        self.port_id = chan.port_id
        self.pid = chan.pid
        self.dst_port = entry.dst_port
        self.dst_groups = entry.dst_groups

    def reply(self, data, src_port=0, groups=0, delay=None):
        """Sends a datagram back to the socket that sent this one."""
        if delay:
            threading.Timer(delay, self._sim._deliver, (self._chan, data, src_port, groups)).start()
            return True
        return self._sim._deliver(self._chan, data, src_port, groups)


class IoctlCall:
    """A forwarded ioctl. The handler reads the request and sets the answer.

    For socket ioctls (wireless-extensions and driver-private requests) the
    32-byte iwreq is decoded by the preload: `ifname`, `u` (the 16 union
    bytes as stored), and the union taken as a data pointer: `ptr`, `length`,
    `iw_flags`; `data` is what the pointer names (`length` bytes), or None
    when the union does not hold a readable pointer.
    For the switch device, `words` are the 12 request words, `records` maps a
    word index to the record it names (copied in for the known codes), and
    `set_result` stores the driver's result word.
    """

    def __init__(self, sim, chan, io, blocks):
        (_, device, self.code, _, self.sock_family, self.sock_type, ifname, self.u,
         self.ptr, self.length, self.iw_flags, *words) = io
        self._sim = sim
        self._chan = chan
        self.device = "switch" if device == wire.DEV_SWITCH else "socket"
        self.ifname = wire.cstr(ifname)
        self.words = list(words)
        self.pid = chan.pid
        self.comm = chan.comm
        self.ptr_size = chan.ptr_size
        self.raw = b""
        self.data = None
        self.records = {}
        self.addrs = {}
        for addr, tag, b in blocks:
            if tag == wire.TAG_RAW:
                self.raw = b
            elif tag == wire.TAG_POINT:
                self.data = b
            else:
                self.records[tag] = b
                self.addrs[tag] = addr
        self.ret = 0
        self.err = 0
        self._flags = 0
        self._u = self.u
        self._length = self.length
        self._iw_flags = self.iw_flags
        self.writes = []
        self.result = None

    # -- reading program memory
    def read(self, addr, n):
        """Reads n bytes of the program's memory (for records named inside records)."""
        return self._sim._mem_read(self._chan, addr, n)

    # -- answers
    def write(self, addr, data):
        """Writes bytes into the program's memory when the call returns."""
        self.writes.append((addr, bytes(data)))

    def set_u(self, data):
        """Replaces the iwreq union (inline answers): up to 16 bytes, zero-padded."""
        data = bytes(data)
        if len(data) > 16:
            raise ValueError("iwreq union holds 16 bytes")
        self._u = data.ljust(16, b"\0")
        self._flags |= wire.DONE_SET_U

    def set_int(self, value, offset=0, fmt="=i"):
        """Stores one integer in the union at the given offset, keeping the rest."""
        u = bytearray(self._u)
        struct.pack_into(fmt, u, offset, value)
        self.set_u(bytes(u))

    def int_at(self, offset=0, fmt="=i"):
        return struct.unpack_from(fmt, self.u, offset)[0]

    def set_data(self, data, length=None):
        """Fills the buffer the data pointer names and sets the iwreq length.

        More bytes than the caller offered are refused, as a driver would."""
        data = bytes(data)
        if len(data) > self.length:
            raise ValueError("reply of %d bytes for a %d-byte buffer" % (len(data), self.length))
        if data:
            self.write(self.ptr, data)
        self.set_length(len(data) if length is None else length)

    def set_length(self, n):
        self._length = n & 0xFFFF
        self._flags |= wire.DONE_SET_LENGTH

    def set_iw_flags(self, n):
        self._iw_flags = n & 0xFFFF
        self._flags |= wire.DONE_SET_FLAGS

    def set_record(self, word, data):
        """Writes a record back to the address in switch request word `word`."""
        self.write(self.words[word], data)

    def set_result(self, value):
        """Stores the switch request's 32-bit result word."""
        if self.words[1]:
            self.write(self.words[1], struct.pack("=i", value))
        self.result = value

    def fail(self, err=_errno.EINVAL):
        self.ret = -1
        self.err = err

    def passthrough(self):
        """Hands the call to the real kernel."""
        self._flags |= wire.DONE_PASS


class _Chan:
    def __init__(self, sock):
        self.sock = sock
        self.kind = None
        self.pid = 0
        self.comm = ""
        self.proto = None
        self.sock_type = 0
        self.ptr_size = 8
        self.port_id = None
        self.groups = 0
        self.pending = []
        self.closed = False


class Simulator:
    """Serves the preload library. Use as a context manager or call close()."""

    def __init__(self, workdir):
        self.dir = os.path.join(str(workdir), "sim")
        os.makedirs(self.dir, exist_ok=True)
        self.path = os.path.join(self.dir, "sim.sock")
        self.log = []
        self.errors = []
        self.switch_open_errno = 0
        self._nl_handlers = {}
        self._ioctl_handlers = {}
        self._switch_handlers = {}
        self._switch_default = None
        self._ports = {}
        self._chans = set()
        self._lock = threading.RLock()
        self._cond = threading.Condition(self._lock)
        self._t0 = time.monotonic()
        self._rbuf = bytearray(_MAX_MESSAGE)
        self._rview = memoryview(self._rbuf)
        self._listen = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        if os.path.exists(self.path):
            os.unlink(self.path)
        self._listen.bind(self.path)
        self._listen.listen(64)
        self._listen.setblocking(False)
        self._wake_r, self._wake_w = os.pipe()
        os.set_blocking(self._wake_r, False)
        self._sel = selectors.DefaultSelector()
        self._sel.register(self._listen, selectors.EVENT_READ, None)
        self._sel.register(self._wake_r, selectors.EVENT_READ, "wake")
        self._running = True
        self._thread = threading.Thread(target=self._loop, name="tb-sim", daemon=True)
        self._thread.start()

    # ------------------------------------------------------------ test API
    def on_netlink(self, proto, handler):
        """handler(msg: NetlinkMessage) runs for every datagram a program sends
        on protocol `proto`; it answers with msg.reply() or stays silent."""
        self._nl_handlers[proto] = handler

    def on_ioctl(self, codes, handler):
        """handler(call: IoctlCall) answers socket ioctls with these codes.
        Codes without a handler go to the real kernel."""
        for c in ([codes] if isinstance(codes, int) else codes):
            self._ioctl_handlers[c] = handler

    def on_switch(self, handler, codes=None):
        """handler(call: IoctlCall) answers switch requests (all, or the given
        request codes in word 0). Unhandled requests succeed with result 0."""
        if codes is None:
            self._switch_default = handler
        else:
            for c in ([codes] if isinstance(codes, int) else codes):
                self._switch_handlers[c] = handler

    def push(self, proto, port_id, data, src_port=0, groups=0):
        """Delivers an unsolicited datagram to the socket bound to port_id.
        Returns False when no such socket exists."""
        with self._lock:
            chan = self._ports.get((proto, port_id & 0xFFFFFFFF))
        if chan is None:
            return False
        return self._deliver(chan, data, src_port, groups)

    def broadcast(self, proto, group_mask, data, src_port=0):
        """Delivers a datagram to every socket of `proto` bound to one of the groups."""
        with self._lock:
            chans = [c for (p, _), c in self._ports.items() if p == proto and c.groups & group_mask]
        for c in chans:
            self._deliver(c, data, src_port, group_mask)
        return len(chans)

    def port_ids(self, proto):
        with self._lock:
            return sorted(pid for (p, pid) in self._ports if p == proto)

    def requests(self, kind=None, proto=None, code=None, pid=None):
        """The log entries matching all given fields, in order."""
        with self._lock:
            out = list(self.log)
        return [r for r in out
                if (kind is None or r.kind == kind) and (proto is None or r.proto == proto)
                and (code is None or getattr(r, "code", None) == code)
                and (pid is None or r.pid == pid)]

    def wait_for(self, match, timeout=5.0, start=0):
        """Waits for a log entry (from index `start`) for which match(entry) is
        true and returns it; raises AssertionError with the log on timeout."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for r in self.log[start:]:
                    if match(r):
                        return r
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no matching request within %.1fs; log:\n%s" % (timeout, self.dump()))
                self._cond.wait(left)

    def wait_port(self, proto, port_id, timeout=5.0):
        """Waits until a socket of `proto` is bound to port_id."""
        return self.wait_for(lambda r: r.kind == "bind" and r.proto == proto
                             and r.port_id == port_id & 0xFFFFFFFF, timeout)

    def dump(self):
        with self._lock:
            return "\n".join(r.line() for r in self.log)

    def write_log(self, path):
        """Writes the whole log, every byte in hex, to a file."""
        with self._lock, open(path, "w") as f:
            for r in self.log:
                f.write(r.line() + "\n")
                for k in ("data", "raw"):
                    v = getattr(r, k, None)
                    if v and len(v) > 64 or (k == "raw" and v):
                        f.write("    %s: %s\n" % (k, v.hex()))
                for w, b in sorted(getattr(r, "records", {}).items()):
                    f.write("    record[%d]: %s\n" % (w, b.hex()))
            for e in self.errors:
                f.write("HANDLER ERROR: %s\n" % e)

    def check(self):
        """Raises if a handler failed (its traceback is in the message)."""
        if self.errors:
            raise AssertionError("simulator handler failed:\n" + "\n".join(self.errors))

    def close(self):
        if not self._running:
            return
        self._running = False
        os.write(self._wake_w, b"x")
        self._thread.join(5)
        with self._lock:
            for c in list(self._chans):
                c.sock.close()
            self._chans.clear()
            self._ports.clear()
        self._listen.close()
        os.close(self._wake_r)
        os.close(self._wake_w)
        try:
            os.unlink(self.path)
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # ------------------------------------------------------------ internals
    def _record(self, kind, chan, **kw):
        r = Request(kind, pid=chan.pid, comm=chan.comm, proto=chan.proto, **kw)
        with self._cond:
            r.seq = len(self.log)
            r.time = time.monotonic() - self._t0
            self.log.append(r)
            self._cond.notify_all()
        return r

    def _handler_error(self, what):
        self.errors.append("%s\n%s" % (what, traceback.format_exc()))

    def _loop(self):
        while self._running:
            for key, ev in self._sel.select(0.5):
                if key.data is None:
                    self._accept()
                elif key.data == "wake":
                    try:
                        os.read(self._wake_r, 4096)
                    except BlockingIOError:
                        pass
                    self._update_write_interest()
                else:
                    chan = key.data
                    if ev & selectors.EVENT_WRITE:
                        self._flush(chan)
                    if ev & selectors.EVENT_READ and not chan.closed:
                        self._serve(chan)

    def _accept(self):
        try:
            s, _ = self._listen.accept()
        except (BlockingIOError, InterruptedError):
            return
        for force, opt in ((_SO_SNDBUFFORCE, socket.SO_SNDBUF), (_SO_RCVBUFFORCE, socket.SO_RCVBUF)):
            try:
                s.setsockopt(socket.SOL_SOCKET, force, _MAX_MESSAGE)
            except OSError:
                s.setsockopt(socket.SOL_SOCKET, opt, _MAX_MESSAGE)
        chan = _Chan(s)
        with self._lock:
            self._chans.add(chan)
        self._sel.register(s, selectors.EVENT_READ, chan)

    def _update_write_interest(self):
        with self._lock:
            chans = [c for c in self._chans if not c.closed]
        for c in chans:
            mask = selectors.EVENT_READ | (selectors.EVENT_WRITE if c.pending else 0)
            try:
                self._sel.modify(c.sock, mask, c)
            except (KeyError, ValueError):
                pass

    def _drop_chan(self, chan):
        if chan.closed:
            return
        chan.closed = True
        try:
            self._sel.unregister(chan.sock)
        except (KeyError, ValueError):
            pass
        with self._lock:
            self._chans.discard(chan)
            if chan.port_id is not None and self._ports.get((chan.proto, chan.port_id)) is chan:
                del self._ports[(chan.proto, chan.port_id)]
        if chan.kind == wire.KIND_NETLINK:
            self._record("close", chan, port_id=chan.port_id)
        chan.sock.close()

    def _recv(self, chan, flags=0):
        # One reusable buffer: allocating room for the largest message on
        # every receive costs more than the rest of a request.
        n = chan.sock.recv_into(self._rbuf, len(self._rbuf), flags)
        return bytes(self._rview[:n])

    def _serve(self, chan):
        try:
            msg = self._recv(chan)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            msg = b""
        while msg:
            try:
                self._serve_one(chan, msg)
            except Exception:
                # A malformed message ends that connection, not the simulator.
                self._handler_error("message %s from %s[%d]" % (msg[:32].hex(), chan.comm, chan.pid))
                self._drop_chan(chan)
                return
            if chan.closed or chan.kind != wire.KIND_CONTROL:
                return
            # A program usually sends its next request at once: wait for it
            # briefly here rather than through a full trip around the loop.
            msg = None
            deadline = time.perf_counter() + _SPIN_SECONDS
            while msg is None and time.perf_counter() < deadline:
                try:
                    msg = self._recv(chan, socket.MSG_DONTWAIT)
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    msg = b""
            if msg is None:
                return
        self._drop_chan(chan)

    def _serve_one(self, chan, msg):
        op = struct.unpack_from("=I", msg)[0]
        if op == wire.OP_HELLO:
            _, chan.kind, chan.pid, proto, chan.sock_type, chan.ptr_size, comm = wire.HELLO.unpack_from(msg)
            chan.comm = wire.cstr(comm)
            chan.proto = proto if chan.kind == wire.KIND_NETLINK else None
        elif op == wire.OP_BIND:
            self._bind(chan, *wire.NLFRAME.unpack_from(msg)[1:3])
        elif op == wire.OP_GROUPS:
            chan.groups = wire.NLFRAME.unpack_from(msg)[2]
            self._record("groups", chan, port_id=chan.port_id, groups=chan.groups)
        elif op == wire.OP_SEND:
            self._nl_send(chan, msg)
        elif op == wire.OP_IOCTL:
            self._ioctl(chan, msg)
        elif op == wire.OP_OPEN:
            _, flags, _, _, path = wire.OPEN.unpack_from(msg)
            err = self.switch_open_errno
            self._record("open", chan, path=wire.cstr(path), flags=flags, err=err)
            self._send_ctl(chan, wire.OPENACK.pack(wire.OP_OPEN_ACK, err))
        elif op == wire.OP_CLOSE:
            _, _, fd, _, path = wire.OPEN.unpack_from(msg)
            self._record("switch-close", chan, path=wire.cstr(path), fd=fd)

    def _end_hung_up(self, proto, port=None):
        """The kernel frees a port id at the close of the last reference to
        its socket, so a program may close one and bind the same id (or bind
        with 0 and expect its process id) at once. The simulator would see the
        old connection end only when its turn to be read comes; a connection
        whose every holder has closed it shows POLLHUP at once, so the sockets
        of `proto` (only the one on `port` when given) that show it are read
        to their end now, before the bind looks at the taken ids. A socket a
        forked child still holds shows no hang-up and keeps its id, as in the
        kernel."""
        with self._lock:
            chans = [c for (p, pid), c in self._ports.items()
                     if p == proto and (port is None or pid == port) and not c.closed]
        if not chans:
            return
        poller = select.poll()
        for c in chans:
            poller.register(c.sock, select.POLLIN | select.POLLHUP | select.POLLRDHUP)
        hung = {fd for fd, ev in poller.poll(0) if ev & (select.POLLHUP | select.POLLRDHUP)}
        for c in chans:
            if c.sock.fileno() not in hung:
                continue
            for _ in range(1 << 16):   # what it sent before the close, then its end
                if c.closed:
                    break
                self._serve(c)

    def _bind(self, chan, want, groups):
        self._end_hung_up(chan.proto, want or None)
        with self._lock:
            taken = {pid for (p, pid) in self._ports if p == chan.proto}
            err = 0
            if want:
                port = want
                if port in taken:
                    err = _errno.EADDRINUSE
            else:
                port = chan.pid
                rover = _ROVER_START
                while port in taken or port == 0:
                    port = rover
                    rover = (rover - 1) & 0xFFFFFFFF
            if not err:
                chan.port_id = port
                chan.groups = groups
                self._ports[(chan.proto, port)] = chan
            # The acknowledgement goes out before the port can be pushed to
            # and before the log shows the bind: a datagram ahead of it would
            # make the program's bind() fail.
            self._send_ctl(chan, wire.NLFRAME.pack(wire.OP_BIND_ACK, port if not err else 0, groups, err))
            self._record("bind", chan, port_id=port, groups=groups, err=err)

    def _nl_send(self, chan, msg):
        _, dst, dgroups, _ = wire.NLFRAME.unpack_from(msg)
        entry = self._record("send", chan, port_id=chan.port_id, dst_port=dst, dst_groups=dgroups,
                             data=msg[wire.NLFRAME.size:])
        handler = self._nl_handlers.get(chan.proto)
        if handler is None:
            return
        try:
            handler(NetlinkMessage(self, chan, entry))
        except Exception:
            self._handler_error("netlink %d handler on %s" % (chan.proto, entry.line()))

    def _deliver(self, chan, data, src_port=0, groups=0):
        frame = wire.NLFRAME.pack(wire.OP_DELIVER, src_port & 0xFFFFFFFF, groups, 0) + bytes(data)
        with self._lock:
            if chan.closed:
                return False
            self._record("deliver", chan, port_id=chan.port_id, src_port=src_port, groups=groups,
                         data=bytes(data))
            if not chan.pending:
                try:
                    chan.sock.send(frame, socket.MSG_DONTWAIT)
                    return True
                except BlockingIOError:
                    pass
                except OSError:
                    return False
            if len(chan.pending) >= _MAX_PENDING:
                self._record("drop", chan, port_id=chan.port_id, data=bytes(data))
                return False
            chan.pending.append(frame)
        os.write(self._wake_w, b"w")
        return True

    def _flush(self, chan):
        with self._lock:
            while chan.pending:
                try:
                    chan.sock.send(chan.pending[0], socket.MSG_DONTWAIT)
                except BlockingIOError:
                    break
                except OSError:
                    chan.pending.clear()
                    break
                chan.pending.pop(0)
        if not chan.pending:
            self._update_write_interest()

    def _send_ctl(self, chan, data):
        try:
            chan.sock.send(data)
        except OSError:
            self._drop_chan(chan)

    def _mem_read(self, chan, addr, n):
        chan.sock.setblocking(True)
        chan.sock.send(wire.MEMREAD.pack(wire.OP_MEM_READ, n, addr))
        msg = chan.sock.recv(n + wire.MEMDATA.size + 64)
        _, err, ln, _ = wire.MEMDATA.unpack_from(msg)
        if err:
            raise OSError(err, "program memory at 0x%x unreadable" % addr)
        return msg[wire.MEMDATA.size:wire.MEMDATA.size + ln]

    def _ioctl(self, chan, msg):
        io = wire.IOCTL.unpack_from(msg)
        blocks = []
        off = wire.IOCTL.size
        for _ in range(io[3]):
            addr, ln, tag = wire.BLOCK.unpack_from(msg, off)
            off += wire.BLOCK.size
            blocks.append((addr, tag, msg[off:off + ln]))
            off += wire.pad8(ln)
        call = IoctlCall(self, chan, io, blocks)
        if call.device == "switch":
            handler = self._switch_handlers.get(call.words[0], self._switch_default)
        else:
            handler = self._ioctl_handlers.get(call.code)
            if handler is None:
                call.passthrough()
        if handler is not None:
            try:
                handler(call)
            except Exception:
                self._handler_error("ioctl handler for 0x%x (words %s)" % (call.code, call.words[:4]))
                call.fail(_errno.EIO)
        if call.device == "switch" and call.result is None and call.ret == 0:
            call.set_result(0)  # the driver always stores a result
        kind = "switch" if call.device == "switch" else "ioctl"
        self._record(kind, chan, code=call.code, ifname=call.ifname, u=call.u, ptr=call.ptr,
                     length=call.length, iw_flags=call.iw_flags, data=call.data or b"", raw=call.raw,
                     words=call.words, records=call.records, ret=call.ret, err=call.err,
                     writes=call.writes, passed=bool(call._flags & wire.DONE_PASS),
                     result=call.result)
        parts = [wire.DONE.pack(wire.OP_DONE, call.ret, call.err, call._flags, call._u, call._length,
                                call._iw_flags, len(call.writes), 0)]
        for addr, data in call.writes:
            parts.append(wire.BLOCK.pack(addr, len(data), 0))
            parts.append(data.ljust(wire.pad8(len(data)), b"\0"))
        self._send_ctl(chan, b"".join(parts))
