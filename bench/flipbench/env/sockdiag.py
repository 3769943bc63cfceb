"""A server's TCP connections as the kernel's socket diagnostics list them
(NETLINK_SOCK_DIAG, inet_diag), filtered in the kernel by the server's
port, so that a read costs what the server's own connections cost and not
a scan of every socket of the machine (/proc/net/tcp is that scan: 99 ms
with 79 k sockets listed).

Holds watches them while the load runs and tells, for a server that serves
a few connections at a time, how long it holds each one: from the first
sample whose send queue is not empty (the server has begun to write its
answer) to the first sample after the server closed it (FIN_WAIT1 and on),
and what the connection still held unsent then. The two ends of a hold are
seen by samples of the same period, so a hold's mean is unbiased by it;
the period bounds only each hold's own error."""

import socket
import struct
import threading
import time

NETLINK_SOCK_DIAG = 4
SOCK_DIAG_BY_FAMILY = 20
NLM_F_REQUEST, NLM_F_DUMP = 0x1, 0x300
NLMSG_ERROR, NLMSG_DONE = 2, 3
INET_DIAG_REQ_BYTECODE = 1
INET_DIAG_BC_S_GE, INET_DIAG_BC_S_LE = 2, 3

# The kernel's TCP states.
ESTABLISHED, FIN_WAIT1, FIN_WAIT2, CLOSE, CLOSE_WAIT, LAST_ACK, CLOSING, LISTEN = 1, 4, 5, 7, 8, 9, 11, 10
# The states of a connection the server has closed (LAST_ACK: after its
# client did); TIME_WAIT is not listed, its unsent bytes are gone.
CLOSED = frozenset((FIN_WAIT1, FIN_WAIT2, CLOSE, LAST_ACK, CLOSING))
WANTED = (1 << ESTABLISHED) | (1 << CLOSE_WAIT) | sum(1 << s for s in CLOSED)

NLMSGHDR = struct.Struct("=IHHII")
# struct inet_diag_req_v2: family, protocol, extensions, pad, states, then
# struct inet_diag_sockid: ports, addresses, interface, cookie (a dump
# matches by the bytecode, not by these).
REQUEST = struct.Struct("=BBBxIHH16s16sI8s")
# struct inet_diag_msg up to the inode: family, state, timer, retransmits,
# the socket id (its cookie as two host-order words), expires, the receive
# and send queues, uid, inode.
MESSAGE = struct.Struct("=BBBB4x32x4xQIIIII")
# The first word of the socket id's local address, after its two ports.
LOCAL_ADDRESS = struct.Struct("=4x4x4s")
LOOPBACK_OR_ANY = (socket.inet_aton("127.0.0.1"), socket.inet_aton("0.0.0.0"))
RTATTR = struct.Struct("=HH")
BC_OP = struct.Struct("=BBH")


def port_filter(port):
    """Bytecode that keeps the sockets whose local port is port: source port
    >= port and <= port; a failed test jumps past the end, which rejects."""
    ge = BC_OP.pack(INET_DIAG_BC_S_GE, 8, 20) + BC_OP.pack(0, 0, port)
    le = BC_OP.pack(INET_DIAG_BC_S_LE, 8, 12) + BC_OP.pack(0, 0, port)
    return ge + le


def request(port, family=socket.AF_INET, seq=1, states=WANTED):
    """The dump request of the TCP sockets on local port in the states a
    hold goes through, or in the states given (a mask of 1 << state)."""
    bc = port_filter(port)
    body = REQUEST.pack(family, socket.IPPROTO_TCP, 0, states, 0, 0, b"", b"", 0, b"\xff" * 8)
    attr = RTATTR.pack(RTATTR.size + len(bc), INET_DIAG_REQ_BYTECODE) + bc
    return NLMSGHDR.pack(NLMSGHDR.size + len(body) + len(attr), SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST | NLM_F_DUMP, seq,
                         0) + body + attr


class Lister:
    """One netlink socket that lists a port's TCP connections on demand."""

    def __init__(self, port):
        self.sock = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW | socket.SOCK_CLOEXEC, NETLINK_SOCK_DIAG)
        self.sock.bind((0, 0))
        self.port = port
        self.seq = 0
        self.buf = bytearray(1 << 16)

    def close(self):
        self.sock.close()

    def connections(self, states=WANTED):
        """[(cookie, state, bytes in the send queue)] of the port's
        connections now (in the states a hold goes through, or those
        given). Raises OSError when the kernel refuses the dump."""
        return [m[:3] for m in self.sockets(states)]

    def sockets(self, states):
        """[(cookie, state, bytes in the send queue, the first word of the
        local address)] of the port's sockets in states now. Raises
        OSError when the kernel refuses the dump."""
        self.seq += 1
        self.sock.send(request(self.port, seq=self.seq, states=states))
        out = []
        while True:
            n = self.sock.recv_into(self.buf)
            view = memoryview(self.buf)[:n]
            at = 0
            while at + NLMSGHDR.size <= n:
                length, kind, _, seq, _ = NLMSGHDR.unpack_from(view, at)
                if length < NLMSGHDR.size:
                    return out
                if kind == NLMSG_DONE:
                    return out
                if kind == NLMSG_ERROR:
                    err = struct.unpack_from("=i", view, at + NLMSGHDR.size)[0]
                    raise OSError(-err, "socket diagnostics refused the dump")
                if kind == SOCK_DIAG_BY_FAMILY and seq == self.seq:
                    _, state, _, _, cookie, _, _, wqueue, _, _ = MESSAGE.unpack_from(view, at + NLMSGHDR.size)
                    local = LOCAL_ADDRESS.unpack_from(view, at + NLMSGHDR.size)[0]
                    out.append((cookie, state, wqueue, local))
                at += (length + 3) & ~3


def listens(port):
    """Whether some socket listens on port on loopback or every address,
    asked of the kernel for that port alone (a read of /proc/net/tcp lists
    every socket of the machine, and after a run's load that is the
    hundred thousand or more in TIME_WAIT); None when the kernel refuses
    the question."""
    try:
        lister = Lister(port)
    except OSError:
        return None
    try:
        return any(local in LOOPBACK_OR_ANY for _, _, _, local in lister.sockets(1 << LISTEN))
    except OSError:
        return None
    finally:
        lister.close()


class Holds:
    """Watches the connections of a server's port while the load runs (see
    the module's note); figures() gives the mean hold, the holds seen, the
    unsent bytes at close averaged over them and the largest send queue
    seen. A connection already being written to (or closed) when the watch
    began is left out: its start was not seen."""

    def __init__(self, port, period=0.002):
        self.port = port
        self.period = period
        self.conns = {}         # cookie -> [start, end, unsent at close]
        self.before = set()     # the connections already written to at the first look
        self.peak = 0
        self.why = None
        self.stop_flag = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.lister = None

    def look(self, first=False):
        now = time.monotonic()
        for cookie, state, wqueue in self.lister.connections():
            self.peak = max(self.peak, wqueue)
            c = self.conns.get(cookie)
            if c is None:
                if first and (wqueue > 0 or state != ESTABLISHED):
                    self.before.add(cookie)
                c = self.conns[cookie] = [None, None, None]
            if state == ESTABLISHED and wqueue > 0 and c[0] is None and cookie not in self.before:
                c[0] = now
            elif state in CLOSED and c[1] is None:
                c[1], c[2] = now, wqueue

    def run(self):
        while not self.stop_flag.is_set():
            try:
                self.look()
            except OSError as e:
                self.why = "socket diagnostics: %s" % (e.strerror or e)
                return
            self.stop_flag.wait(self.period)

    def __enter__(self):
        try:
            self.lister = Lister(self.port)
            self.look(first=True)
        except OSError as e:
            self.why = "socket diagnostics: %s" % (e.strerror or e)
            return self
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop_flag.set()
        if self.thread.is_alive():
            self.thread.join()
        if self.lister is not None:
            self.lister.close()

    def figures(self):
        """hold_ms, holds, unsent_close_kib and sendq_kib; the first and
        third None when no whole hold was seen."""
        done = [c for c in self.conns.values() if c[0] is not None and c[1] is not None and c[1] >= c[0]]
        return {"hold_ms": sum(c[1] - c[0] for c in done) / len(done) * 1e3 if done else None,
                "holds": len(done),
                "unsent_close_kib": sum(c[2] for c in done) / len(done) / 1024 if done else None,
                "sendq_kib": self.peak / 1024}
