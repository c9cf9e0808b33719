"""RADIUS servers for end-to-end tests: a real FreeRADIUS instance with its own
generated configuration directory, and a scripted peer for what a real server
never sends.

``FreeRadius(workdir, ns, "127.0.0.1", 1812, "secret", users)`` writes a
minimal configuration (one loopback client with the shared secret, the users
given, a vendor dictionary of our own) and ``start()`` runs ``freeradius -f``
inside the namespace ``ns`` (a ``netns.NetNS``); ``stop()`` ends it. The
users: ``RadiusUser(name, password, accept=True, reply_message=None,
number=None, message_authenticator=False, session_timeout=None)``; ``number`` is sent back as the
vendor attribute ``VENDOR_ID``/``VENDOR_ATTR`` (a 32-bit integer);
``message_authenticator`` makes the server sign its reply with one;
``session_timeout`` adds a Session-Timeout to the accept. Names not
listed are rejected. ``logins()`` reads the server's authentication log.
``require_message_authenticator=True`` makes the server drop requests
without a valid Message-Authenticator. ``accounting=True`` adds an accounting
listener on ``acct_port`` (default: the next port) whose detail writer stores
every Accounting-Request; ``detail_records()`` reads them back.
``accept_calling_stations=[...]`` accepts those Calling-Station-Id values
whatever the user name and password. ``status_server=True`` answers
Status-Server on the authentication port.

``radclient(ns, address, port, secret, kind, attrs)`` runs the real
``radclient`` in the namespace ("disconnect", "coa", "status", ...) with the
attributes given as (name, value) pairs and returns (returncode, output).

``ScriptedPeer(ns, "127.0.0.1", port, "secret")`` is a UDP socket in the
namespace: ``receive()`` returns the next Access-Request (``Packet``), and
``reply(request, code, ...)`` answers it with any identifier, Length,
authenticator, attributes, Message-Authenticator (valid, forged or none) or
source socket the test asks for.
"""
import hashlib
import hmac
import os
import select
import socket
import struct
import subprocess

from ..core.waits import wait_until

VENDOR_ID = 64999
VENDOR_ATTR = 5

ACCESS_REQUEST = 1
ACCESS_ACCEPT = 2
ACCESS_REJECT = 3
ACCESS_CHALLENGE = 11

ATTR_USER_NAME = 1
ATTR_USER_PASSWORD = 2
ATTR_NAS_PORT = 5
ATTR_REPLY_MESSAGE = 18
ATTR_VENDOR_SPECIFIC = 26
ATTR_NAS_PORT_TYPE = 61
ATTR_MESSAGE_AUTHENTICATOR = 80


class RadiusUser:
    def __init__(self, name, password, accept=True, reply_message=None, number=None,
                 message_authenticator=False, session_timeout=None):
        self.message_authenticator = message_authenticator
        self.session_timeout = session_timeout
        self.name = name
        self.password = password
        self.accept = accept
        self.reply_message = reply_message
        self.number = number


_RADIUSD_CONF = """\
prefix = /usr
exec_prefix = /usr
sysconfdir = /etc
localstatedir = /var
sbindir = /usr/sbin
confdir = {dir}
raddbdir = {dir}
logdir = {dir}/log
run_dir = {dir}/run
db_dir = {dir}
libdir = /usr/lib/freeradius
pidfile = {dir}/run/radiusd.pid
name = radiusd
max_request_time = 30
cleanup_delay = 0
max_requests = 65536
hostname_lookups = no
log {{
  destination = stdout
  auth = yes
}}
security {{
  max_attributes = 200
  reject_delay = 0
  status_server = {status_server}
}}
thread pool {{
  start_servers = 4
  max_servers = 8
  min_spare_servers = 1
  max_spare_servers = 8
  max_requests_per_server = 0
}}
client loopback {{
  ipaddr = 127.0.0.0/8
  secret = "{secret}"
  require_message_authenticator = {require_ma}
}}
client loopback6 {{
  ipv6addr = ::1
  secret = "{secret}"
  require_message_authenticator = {require_ma}
}}
modules {{
  files {{
    filename = {dir}/users
  }}
  pap {{
  }}
  always ok {{
    rcode = ok
  }}
  detail {{
    filename = {dir}/detail
    header = "%t"
    permissions = 0600
    locking = no
  }}
}}
server default {{
  listen {{
    type = auth
    {address_key} = {address}
    port = {port}
  }}
{acct_listen}
  authorize {{
    files
    pap
    Autz-Type Status-Server {{
      ok
    }}
  }}
  accounting {{
    detail
  }}
  authenticate {{
    Auth-Type PAP {{
      pap
    }}
  }}
  post-auth {{
  }}
}}
"""

_DICTIONARY = """\
VENDOR\t\tPelltest\t{vendor}
BEGIN-VENDOR\tPelltest
ATTRIBUTE\tPelltest-Number\t\t{attr}\tinteger
END-VENDOR\tPelltest
"""


def _quote(text):
    if '"' in text or "\\" in text or "\n" in text:
        raise ValueError("keep test names and passwords plain: %r" % text)
    return '"%s"' % text


_ACCT_LISTEN = """\
  listen {{
    type = acct
    {address_key} = {address}
    port = {acct_port}
  }}
"""


class FreeRadius:
    def __init__(self, workdir, ns, address, port, secret, users, debug=False,
                 require_message_authenticator=False, accounting=False, acct_port=None,
                 accept_calling_stations=(), status_server=False):
        self.require_message_authenticator = require_message_authenticator
        self.accounting = accounting
        self.acct_port = acct_port if acct_port is not None else port + 1
        self.accept_calling_stations = list(accept_calling_stations)
        self.status_server = status_server
        self.dir = os.path.join(str(workdir), "radius-%s-%d" % (address, port))
        self.ns = ns
        self.address = address
        self.port = port
        self.secret = secret
        self.users = list(users)
        self.debug = debug
        self.proc = None
        self.log_path = os.path.join(self.dir, "radiusd.out")

    def write_config(self):
        for d in ("", "log", "run"):
            os.makedirs(os.path.join(self.dir, d), exist_ok=True)
        with open(os.path.join(self.dir, "radiusd.conf"), "w") as f:
            acct_listen = ""
            # An IPv6 address listens on that address alone.
            address_key = "ipv6addr" if ":" in self.address else "ipaddr"
            if self.accounting:
                acct_listen = _ACCT_LISTEN.format(address_key=address_key, address=self.address,
                                                  acct_port=self.acct_port)
            f.write(_RADIUSD_CONF.format(dir=self.dir, secret=self.secret, address=self.address,
                                         address_key=address_key, port=self.port, acct_listen=acct_listen,
                                         status_server="yes" if self.status_server else "no",
                                         require_ma="yes" if self.require_message_authenticator else "no"))
        with open(os.path.join(self.dir, "dictionary"), "w") as f:
            f.write(_DICTIONARY.format(vendor=VENDOR_ID, attr=VENDOR_ATTR))
        lines = []
        # A policy on the station's MAC alone, as operators often write it.
        for station in self.accept_calling_stations:
            lines.append("DEFAULT Calling-Station-Id == %s, Auth-Type := Accept" % _quote(station))
        for u in self.users:
            if not u.accept:
                lines.append("%s Auth-Type := Reject" % _quote(u.name))
                replies = []
            else:
                lines.append("%s Cleartext-Password := %s" % (_quote(u.name), _quote(u.password)))
                replies = []
            if u.reply_message is not None:
                replies.append("Reply-Message = %s" % _quote(u.reply_message))
            if u.number is not None and u.accept:
                replies.append("Pelltest-Number = %d" % u.number)
            if u.session_timeout is not None and u.accept:
                replies.append("Session-Timeout = %d" % u.session_timeout)
            if u.message_authenticator:
                # Any value: the server computes the real one when it sends.
                replies.append("Message-Authenticator = 0x00")
            if replies:
                lines.append("\t" + ", ".join(replies))
        lines.append("DEFAULT Auth-Type := Reject")
        with open(os.path.join(self.dir, "users"), "w") as f:
            f.write("\n".join(lines) + "\n")
        # FreeRADIUS refuses configuration files others may write.
        for name in ("radiusd.conf", "dictionary", "users"):
            os.chmod(os.path.join(self.dir, name), 0o640)

    def start(self, timeout=15.0):
        self.write_config()
        argv = self.ns.exec_prefix() + ["freeradius", "-d", self.dir, "-f", "-l", "stdout"]
        if self.debug:
            argv.append("-X")
        self._out = open(self.log_path, "ab")
        self.proc = subprocess.Popen(argv, stdout=self._out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        try:
            wait_until(lambda: self.proc.poll() is not None or "Ready to process requests" in self.log(),
                       timeout, "freeradius to come up")
        except AssertionError:
            self.stop()
            raise RuntimeError("freeradius did not come up:\n%s" % self.log())
        if self.proc.poll() is not None:
            raise RuntimeError("freeradius exited %d:\n%s" % (self.proc.returncode, self.log()))
        return self

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc is not None:
            self._out.close()
        self.proc = None

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def logins(self):
        """(outcome, user) for every authentication the server logged, in
        order; outcome is "ok" or "incorrect"."""
        out = []
        for line in self.log().splitlines():
            if "Login OK: [" in line:
                out.append(("ok", line.split("Login OK: [", 1)[1].split("]", 1)[0].split("/")[0]))
            elif "Login incorrect" in line and "[" in line:
                out.append(("incorrect", line.split("[", 1)[1].split("]", 1)[0].split("/")[0]))
        return out

    def detail_records(self):
        """Every record the detail writer stored, in order, as a dict of
        attribute name to its value text (quotes removed)."""
        try:
            with open(os.path.join(self.dir, "detail"), encoding="utf-8", errors="replace") as f:
                text = f.read()
        except OSError:
            return []
        records = []
        current = None
        for line in text.splitlines():
            if not line.strip():
                current = None
                continue
            if not line.startswith("\t"):
                current = {}
                records.append(current)
                continue
            if current is None or " = " not in line:
                continue
            name, value = line.strip().split(" = ", 1)
            if len(value) >= 2 and value[0] == '"' and value[-1] == '"':
                value = value[1:-1]
            current[name] = value
        return records

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def radclient(ns, address, port, secret, kind, attrs, timeout=3, retries=1):
    """Sends one request with the real radclient from inside the namespace."""
    text = ",".join('%s = "%s"' % (name, value) if isinstance(value, str) else "%s = %s" % (name, value)
                    for name, value in attrs)
    host = "[%s]:%d" % (address, port) if ":" in address else "%s:%d" % (address, port)
    argv = ns.exec_prefix() + ["radclient", "-x", "-t", str(timeout), "-r", str(retries),
                               host, kind, secret]
    proc = subprocess.run(argv, input=text + "\n", capture_output=True, text=True, timeout=60)
    return proc.returncode, proc.stdout + proc.stderr


# -- packets

class Packet:
    """A RADIUS datagram taken apart (attributes as (type, value) pairs)."""

    def __init__(self, data, source=None):
        self.data = bytes(data)
        self.source = source
        self.code, self.identifier, self.length = struct.unpack_from("!BBH", self.data, 0)
        self.authenticator = self.data[4:20]
        self.attributes = []
        off = 20
        while off + 2 <= len(self.data):
            t, l = self.data[off], self.data[off + 1]
            if l < 2 or off + l > len(self.data):
                break
            self.attributes.append((t, self.data[off + 2:off + l]))
            off += l

    def message_authenticator_ok(self, secret):
        """True when the request carries one Message-Authenticator and it
        is the HMAC-MD5 of the datagram with its value zeroed."""
        values = [v for t, v in self.attributes if t == ATTR_MESSAGE_AUTHENTICATOR]
        if len(values) != 1 or len(values[0]) != 16:
            return False
        at = self.data.index(bytes([ATTR_MESSAGE_AUTHENTICATOR, 18]) + values[0]) + 2
        zeroed = self.data[:at] + bytes(16) + self.data[at + 16:]
        return hmac.compare_digest(hmac.new(secret.encode(), zeroed, hashlib.md5).digest(), values[0])

    def attribute(self, type_):
        for t, v in self.attributes:
            if t == type_:
                return v
        return None

    def user_name(self):
        v = self.attribute(ATTR_USER_NAME)
        return v.decode() if v is not None else None

    def password(self, secret):
        """The User-Password value revealed with the shared secret."""
        hidden = self.attribute(ATTR_USER_PASSWORD)
        out = b""
        chain = self.authenticator
        for i in range(0, len(hidden), 16):
            pad = hashlib.md5(secret.encode() + chain).digest()
            block = hidden[i:i + 16]
            out += bytes(a ^ b for a, b in zip(block, pad))
            chain = block
        return out.rstrip(b"\0").decode("latin-1")


def attribute(type_, value):
    return bytes([type_, len(value) + 2]) + value


def vendor_attribute(vendor, vtype, number):
    value = struct.pack("!IBB", vendor, vtype, 6) + struct.pack("!i", number)
    return attribute(ATTR_VENDOR_SPECIFIC, value)


def response(request, code, attrs, secret, identifier=None, length_delta=0, authenticator=None,
             message_authenticator=None):
    """A reply to `request`; the Response Authenticator is computed over what
    is sent unless `authenticator` gives other bytes. `message_authenticator`
    "valid" puts a correct Message-Authenticator first, 16 bytes put those."""
    ident = request.identifier if identifier is None else identifier
    if message_authenticator is not None:
        value = bytes(16) if message_authenticator == "valid" else bytes(message_authenticator)
        attrs = bytes([ATTR_MESSAGE_AUTHENTICATOR, 18]) + value + attrs
        if message_authenticator == "valid":
            head = struct.pack("!BBH", code, ident, (20 + len(attrs)) & 0xFFFF)
            value = hmac.new(secret.encode(), head + request.authenticator + attrs, hashlib.md5).digest()
            attrs = bytes([ATTR_MESSAGE_AUTHENTICATOR, 18]) + value + attrs[18:]
    length = 20 + len(attrs) + length_delta
    head = struct.pack("!BBH", code, ident, length & 0xFFFF)
    if authenticator is None:
        authenticator = hashlib.md5(head + request.authenticator + attrs + secret.encode()).digest()
    return head + authenticator + attrs


class ScriptedPeer:
    def __init__(self, ns, address, port, secret):
        self.ns = ns
        self.address = address
        self.secret = secret
        self.sock = ns.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((address, port))
        self.port = self.sock.getsockname()[1]
        self._others = []

    def receive(self, timeout=10.0):
        """The next datagram that reaches the peer, as a Packet."""
        r, _, _ = select.select([self.sock], [], [], timeout)
        if not r:
            raise AssertionError("no Access-Request reached %s:%d in %.1fs" % (self.address, self.port, timeout))
        data, source = self.sock.recvfrom(4096)
        return Packet(data, source)

    def drain(self):
        out = []
        while select.select([self.sock], [], [], 0)[0]:
            data, source = self.sock.recvfrom(4096)
            out.append(Packet(data, source))
        return out

    def reply(self, request, code, attrs=b"", secret=None, via=None, **kw):
        """Answers `request` (to its source); `via` is another socket to send
        from (see `socket_at`), the rest goes to `response`."""
        data = response(request, code, attrs, self.secret if secret is None else secret, **kw)
        (via or self.sock).sendto(data, request.source)
        return data

    def send_raw(self, request, data, via=None):
        (via or self.sock).sendto(bytes(data), request.source)

    def socket_at(self, address):
        """A UDP socket in the namespace bound to another address, to send
        replies from a third party."""
        s = self.ns.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((address, 0))
        self._others.append(s)
        return s

    def close(self):
        self.sock.close()
        for s in self._others:
            s.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
