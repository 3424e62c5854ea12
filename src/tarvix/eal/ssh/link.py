"""Device links over SSH inside this process: libssh2 (through ssh2-python),
one socket and one non-blocking session per link, no program started.

A start URL asks for one: ``ssh://[user@]host[:port]``.  Options
(``Connection(..., ssh={...})``):

- ``host_key_checking``: "accept-new" (True, the default: a new host's key
  is recorded, a known host must show the recorded key), "yes" (the host
  must be in the known hosts file already) or "off" (False: keys are
  neither checked nor recorded), as the system ssh's StrictHostKeyChecking.
- ``known_hosts``: the known hosts file, in place of the configuration's
  (default ~/.ssh/known_hosts; the system's files are read too).
- ``key_file`` (and ``passphrase``): a private key tried before passwords;
  ``agent``: whether the keys of the running ssh-agent are tried (True when
  $SSH_AUTH_SOCK is set).
- ``keepalive``: seconds between keepalive requests while the link is read
  (0: none); ``connect_timeout``: seconds for the whole connect, TCP, key
  exchange, authentication and shell (the connection's timeout by default),
  the jump hosts or the ProxyCommand included.
- ``config``, ``jump``, ``proxy_command``, ``identities_only``, ``kex``,
  ``hostkeys``, ``ciphers``, ``macs``: the user's ssh configuration (read
  as the system ssh reads it), jump hosts, algorithms: see tarvix.eal.ssh.route.

Their values are checked before anything connects (tarvix.eal.ssh.options);
the known hosts file is read and written by tarvix.eal.ssh.knownhosts; the way
to the device (its socket) is made by tarvix.eal.ssh.hops, and the steps of
a connecting session run by tarvix.eal.ssh.session.

The passwords of the connection's credentials answer the server's password
(or keyboard-interactive) authentication; the shell then runs on a
pseudo-terminal as over the system ssh, and the login dialog still answers
a device that asks again.  Without ssh2-python the link is unavailable
(``AVAILABLE`` is False, ``UNAVAILABLE`` says why) and ``system_command``
gives the system ssh's command line for the same URL.
"""
import base64
import codecs
import math
import os
import re
import shlex
import socket
import sys
import threading
import time

import pexpect

from tarvix.core.errors import LinkClosedError, LinkTimeoutError, LoginError, link_message
from tarvix.eal import fdlimit, waits
from tarvix.eal.ssh import hops as sshhops, route as sshroute
from tarvix.eal.ssh.knownhosts import KnownHostsError, host_name
# Offered here too: the known hosts file is read and written through this module.
from tarvix.eal.ssh.knownhosts import known_keys, record_key  # noqa: F401
from tarvix.eal.ssh.session import Pending as _Pending, Steps as _Steps, release as _release, \
    session_error as _session_error, words as _words
from tarvix.eal.spawn import READ_SIZE, Spawn  # READ_SIZE: most bytes gathered into one read
# Offered here too: the link's options are checked through this module.
from tarvix.eal.ssh.options import OPTIONS, POLICIES, check_options, option_secrets  # noqa: F401
from tarvix.eal.ssh.options import login_password, masked_login

try:
    from ssh2 import exceptions as _ssh2_errors
    from ssh2.error_codes import LIBSSH2_ERROR_EAGAIN
    from ssh2.session import (LIBSSH2_HOSTKEY_TYPE_DSS, LIBSSH2_HOSTKEY_TYPE_ECDSA_256,
                              LIBSSH2_HOSTKEY_TYPE_ECDSA_384, LIBSSH2_HOSTKEY_TYPE_ECDSA_521,
                              LIBSSH2_HOSTKEY_TYPE_ED25519, LIBSSH2_HOSTKEY_TYPE_RSA, LIBSSH2_SESSION_BLOCK_INBOUND,
                              LIBSSH2_SESSION_BLOCK_OUTBOUND, Session)
except ImportError as _error:
    AVAILABLE = False
    UNAVAILABLE = "in-process SSH is unavailable (%s; pip install ssh2-python)" % _error
else:
    AVAILABLE = True
    UNAVAILABLE = None
    KEY_TYPES = {LIBSSH2_HOSTKEY_TYPE_RSA: "ssh-rsa", LIBSSH2_HOSTKEY_TYPE_DSS: "ssh-dss",
                 LIBSSH2_HOSTKEY_TYPE_ECDSA_256: "ecdsa-sha2-nistp256",
                 LIBSSH2_HOSTKEY_TYPE_ECDSA_384: "ecdsa-sha2-nistp384",
                 LIBSSH2_HOSTKEY_TYPE_ECDSA_521: "ecdsa-sha2-nistp521", LIBSSH2_HOSTKEY_TYPE_ED25519: "ssh-ed25519"}

SCHEME = "ssh://"
DEFAULT_PORT = 22
TERMINAL = "vt100"
# Most bytes asked of libssh2 at once.
PIECE = 1 << 18
# libssh2's LIBSSH2_CHANNEL_EXTENDED_DATA_MERGE: the server's standard error
# read as its output (as on a terminal).
EXTENDED_DATA_MERGE = 2
_URL = re.compile(r"^ssh://(?:(\S+)@)?(\[[^\]\s]+\]|[^:/@\s\[\]]+)(?::(\d+))?/?$")


def is_url(start):
    return isinstance(start, str) and start.strip().lower().startswith(SCHEME)


def parse_url(start):
    """(username or None, host, port) of an ``ssh://[user@]host[:port]``
    start; ValueError for anything else, and for a password written into
    it (``ssh://user:password@host``, never sent as a user's name)."""
    found = _URL.match(start.strip()) if isinstance(start, str) else None
    if not found or not 0 < int(found.group(3) or DEFAULT_PORT) < 65536:
        raise ValueError("an ssh start is ssh://[user@]host[:port], not %r" % (masked_login(start),))
    if login_password(found.group(1)) is not None:
        raise ValueError("an ssh start's password does not belong in its URL (%s): give it in the credentials"
                         % masked_login(start.strip()))
    host = found.group(2)
    if host.startswith("["):
        host = host[1:-1]
    return found.group(1), host, int(found.group(3) or DEFAULT_PORT)


def system_command(start, options=None, username=None, no_passwords=False):
    """The system ssh client's command line for an ssh start URL and its
    options (a password is not part of it: the login dialog answers it);
    with ``no_passwords`` (the ssh configuration keeps them back, see
    tarvix.eal.ssh.route) the client asks for none, by either method."""
    return " ".join(shlex.quote(arg) for arg in system_argv(start, options, username, no_passwords))


def system_argv(start, options=None, username=None, no_passwords=False, program="ssh"):
    """``system_command``'s words, a list; for ``program`` "sftp" (or
    "scp") the port is its ``-P``."""
    user, host, port = parse_url(start)
    options = check_options(options)
    argv = [program]
    if port != DEFAULT_PORT:
        argv += ["-p" if os.path.basename(program) == "ssh" else "-P", str(port)]
    policy = options["host_key_checking"]
    argv += ["-o", "StrictHostKeyChecking=%s" % ("no" if policy == "off" else policy)]
    if policy == "off":
        argv += ["-o", "UserKnownHostsFile=/dev/null"]
    elif options.get("known_hosts"):
        argv += ["-o", "UserKnownHostsFile=%s" % options["known_hosts"]]
    if options.get("key_file"):
        argv += ["-i", options["key_file"]]
    if options.get("keepalive"):
        argv += ["-o", "ServerAliveInterval=%d" % max(1, int(options["keepalive"]))]
    if options.get("connect_timeout"):
        argv += ["-o", "ConnectTimeout=%d" % max(1, math.ceil(options["connect_timeout"]))]
    argv += sshroute.system_args(options)
    if no_passwords:
        argv += ["-o", "PasswordAuthentication=no", "-o", "KbdInteractiveAuthentication=no"]
    user = user or username
    argv.append("%s@%s" % (user, host) if user else host)
    return argv


# -- the link ----------------------------------------------------------------

class _Aborted(Exception):
    pass


class SshChannel(object):
    """An SSH shell channel in the shape of the pexpect child that ``Spawn``
    reads and writes: ``read_nonblocking`` (pexpect.TIMEOUT, pexpect.EOF),
    ``send``, ``sendline``, ``linesep``, ``closed``.  ``abort`` may be called
    from any thread; everything else belongs to the link's own thread."""

    linesep = "\n"

    def __init__(self, sock, session, channel, keepalive=0, device="the device"):
        self.device = device
        self.sock = sock
        self.session = session
        self.channel = channel
        self.keepalive = keepalive
        self.closed = False
        self.aborted = False
        self._eof = False
        self.lock = threading.Lock()
        self._decoder = codecs.getincrementaldecoder("utf-8")(errors="replace")

    def _wait(self, until, reading=True):
        """Waits for the socket in the directions libssh2 is blocked on,
        at most until ``until``; returns False when that time came."""
        if self.aborted:
            raise _Aborted()
        directions = self.session.block_directions()
        wait = until - time.monotonic() if until is not None else None
        if self.keepalive and reading:
            wait = min(wait, self.session.keepalive_send()) if wait is not None else self.session.keepalive_send()
        if wait is not None and wait <= 0:
            return False
        waits.ready(self.sock.fileno(), bool(directions & LIBSSH2_SESSION_BLOCK_INBOUND or not directions),
                    bool(directions & LIBSSH2_SESSION_BLOCK_OUTBOUND), wait)
        if self.aborted:
            raise _Aborted()
        return True

    def read_nonblocking(self, size=READ_SIZE, timeout=None):
        """What the device printed, as text: everything at hand up to
        ``size`` bytes, waiting at most ``timeout`` seconds for the first."""
        if self._eof or self.closed or self.aborted:
            raise pexpect.EOF("the SSH channel has ended")
        until = None if timeout is None else time.monotonic() + timeout
        pieces, got = [], 0
        try:
            while got < size:
                rc, data = self.channel.read(min(size - got, PIECE))
                if rc > 0:
                    pieces.append(data)
                    got += rc
                elif rc == 0 and self.channel.eof():
                    self._eof = True
                    break
                elif pieces:
                    break
                elif rc in (0, LIBSSH2_ERROR_EAGAIN):
                    if not self._wait(until):
                        raise pexpect.TIMEOUT("nothing read within %s s" % timeout)
                else:
                    self._eof = True
                    raise pexpect.EOF("the SSH session failed (libssh2 error %d)" % rc)
        except _Aborted:
            raise pexpect.EOF("the link was aborted")
        except _ssh2_errors.SSH2Error as error:
            if not pieces:
                self._eof = True
                raise pexpect.EOF("the SSH session failed: %s" % (_words(error) or type(error).__name__))
        if pieces:
            return self._decoder.decode(b"".join(pieces))
        raise pexpect.EOF("the SSH channel has ended")

    def send(self, text):
        """Writes the text; LinkClosedError once the link has ended (or is
        aborted), LinkTimeoutError when the server takes nothing for 30 s."""
        data = text.encode("utf-8")
        until = time.monotonic() + 30
        try:
            while data:
                if self.aborted or self.closed:
                    raise _Aborted()
                rc, written = self.channel.write(data)
                data = data[written:]
                if rc == LIBSSH2_ERROR_EAGAIN or (data and written == 0):
                    if not self._wait(until, reading=False):
                        raise LinkTimeoutError(link_message(self.device, "the SSH session takes nothing more",
                                                            "timed out sending"))
                elif rc < 0:
                    raise self._ended("the SSH session failed (libssh2 error %d)" % rc)
        except _Aborted:
            raise self._ended("the link was aborted")
        except _ssh2_errors.SSH2Error as error:
            raise self._ended("the link was aborted" if self.aborted else
                              "the SSH session failed: %s" % (_words(error) or type(error).__name__))
        return len(text)

    def _ended(self, words):
        self._eof = True
        return LinkClosedError(link_message(self.device, words, "link closed while sending"))

    def sendline(self, text=""):
        return self.send(text + self.linesep)

    def abort(self):
        """Ends the socket under the session from any thread: a wait in
        progress returns and the link reads its end."""
        with self.lock:
            self.aborted = True
            if not self.closed:
                try:
                    self.sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def close(self):
        """Closes the channel and the session without waiting for the
        server, then the socket."""
        with self.lock:
            if self.closed:
                return
            self.closed = True
        try:
            if not self.aborted:
                if self.channel is not None:
                    self.channel.close()
                self.session.disconnect()
        except _ssh2_errors.SSH2Error:
            pass
        finally:
            # A non-blocking session freed while its socket is still open
            # waits for the server's answers to its close: libssh2 gives up
            # freeing it and it stays in memory for good.
            # (and an SFTP channel a copy opened on the session: see tarvix.files)
            held = [self.__dict__.pop("files_sftp", None), self.channel, self.session]
            self.channel = self.session = None
            _release(self.sock, held)


class SshSpawn(Spawn):
    """A device link over SSH in this process (see the module's text):
    ``Spawn``'s reading, matching, echo tracking, masking and session log
    over an ``SshChannel`` in place of a program on a pseudo-terminal.
    ``passwords`` are offered to the server in turn, after the key file and
    the agent's keys; ``username`` is used when the URL names none.
    ``started(link)`` is called before connecting begins, so that its
    caller can ``abort`` the link while it connects.

    Connecting happens here: errors lead with the cause (the socket's or the
    server's words) as LinkClosedError, LinkTimeoutError (connect timeout)
    or LoginError (authentication failed)."""

    def __init__(self, command, device, timeout=30, log=None, env=None, dimensions=(24, 200), session_log=None,
                 secrets=(), ssh=None, username=None, passwords=(), started=None):
        if not AVAILABLE:
            raise ImportError(UNAVAILABLE)
        self.url = parse_url(command)
        self.options = check_options(ssh)
        self.username = self.url[0] or username
        self.passwords = [p for p in passwords if isinstance(p, str)]
        # The ssh configuration's setting that keeps the passwords back
        # ("PasswordAuthentication no"; see tarvix.eal.ssh.route), or None.
        self.no_passwords = None
        self.key_files = [os.path.expanduser(self.options["key_file"])] if self.options.get("key_file") else []
        self._channel = None
        self._started = started
        # The passphrases and the jump hosts' passwords are masked as the
        # device's passwords are.
        super(SshSpawn, self).__init__(command, device, timeout=timeout, log=log, env=env, dimensions=dimensions,
                                       session_log=session_log, secrets=list(secrets) + option_secrets(self.options))

    def _start(self, argv, env, dimensions):
        # libssh2 times its steps in whole seconds: the deadline is ours,
        # for the whole way (the configuration's lookup and the hops'
        # sessions included).
        pending = _Pending(float(self.options.get("connect_timeout") or self.timeout))
        # The user's ssh configuration, under the options: the host, the
        # user, the keys, the hops and the options of the link (its
        # ConnectTimeout the connect's limit where the options give none).
        # (ssh -G, and the known hosts files read: on a thread of their own
        # while an event loop waits, unless the answers are kept already.)
        port_given = _URL.match(self.command.strip()).group(3) is not None
        route = sshroute.kept_link_route(self, port_given, pending) if waits.now().elsewhere else None
        if route is None:
            route = waits.call(sshroute.link_route, self, port_given, pending)
        pending.set_limit(float(self.options.get("connect_timeout") or self.timeout))
        host, port = route.target.address()
        known = waits.call(self._known_hosts, host, port) if self.options["host_key_checking"] != "off" else None
        sock = steps = channel = link = None
        self._channel = pending
        if self._started is not None:
            # Called once: not kept (it holds its caller, who holds the link).
            started, self._started = self._started, None
            started(self)
        try:
            sock = self._connect_socket(route, pending)
            steps = _Steps(Session(), sock, pending)
            channel = self._open_shell(steps, route, known)
            keepalive = self.options.get("keepalive") or 0
            if keepalive:
                steps.session.keepalive_config(False, max(1, int(keepalive)))
            link = SshChannel(sock, steps.session, channel, keepalive, self.device)
            with pending.lock:
                if pending.aborted:
                    raise self._fail(LinkClosedError, "the link was aborted", "link closed while connecting")
                self._channel = link
            self.log.debug("%s: SSH session open to %s as %s", self.device, host_name(host, port), self.username)
            return link
        except BaseException:
            with pending.lock:
                pending.closed = True
            if sock is not None:
                # The frames the error passed through hold the session too.
                held = [link, channel, steps]
                link = channel = steps = None
                _release(sock, held, sys.exc_info()[1])
            raise

    def _fail(self, kind, words, awaited, whole=False):
        """``kind`` of error: the device's name, ``words`` (``whole``: not
        cut to a device's last words), what was awaited."""
        if whole:
            return kind("%s: %s\n%s" % (self.device, words, awaited))
        return kind(link_message(self.device, words, awaited))

    def _connect_socket(self, route, pending):
        """The socket to the device: straight, through the jump hosts or
        from the ProxyCommand (tarvix.eal.ssh.hops)."""
        where = route.target.label()
        try:
            sock = sshhops.connect(route, self)
        except socket.timeout:
            raise self._fail(LinkTimeoutError, "connect to host %s: Connection timed out" % where,
                             "timed out after %s s connecting" % pending.limit)
        except OSError as error:
            raise self._fail(LinkClosedError, "connect to host %s: %s" % (where, error.strerror or error),
                             "link closed while connecting")
        with pending.lock:
            if pending.aborted:
                _release(sock)
                raise self._fail(LinkClosedError, "the link was aborted", "link closed while connecting")
            pending.sock = sock
        fdlimit.room_for(sock.fileno(), self.log)
        return sock

    def _open_shell(self, steps, route, known):
        """The key exchange, the host key check, the authentication and
        the shell on its pseudo-terminal: the shell's channel."""
        (host, port), session = route.target.address(), steps.session
        where = route.target.label()
        session.set_blocking(False)
        try:
            sshhops.handshake(self, steps, route.target.algorithms, known,
                              lambda: sshhops.connect(route, self), "%s: %s" % (self.device, where))
            if known is not None:
                waits.call(self._check_host_key, session, host, port, *known)
            self._authenticate(steps)
            return self._open_channel(steps)
        except _ssh2_errors.Timeout:
            raise self._fail(LinkTimeoutError, "%s: the SSH server did not answer" % where,
                             "timed out after %s s connecting" % steps.pending.limit)
        except _ssh2_errors.SSH2Error as error:
            if steps.pending.aborted:
                raise self._fail(LinkClosedError, "the link was aborted", "link closed while connecting")
            raise self._fail(LinkClosedError, "%s: %s%s" % (where, _session_error(session, error),
                                                             sshhops.said(steps.sock)),
                             "link closed while connecting")

    def _open_channel(self, steps):
        """The shell's channel on its pseudo-terminal, on a session that
        has logged in (a link for files only opens none: see
        tarvix.files.sessions)."""
        channel = steps.run(steps.session.open_session)
        channel.handle_extended_data2(EXTENDED_DATA_MERGE)
        steps.run(channel.pty, TERMINAL)
        steps.run(channel.shell)
        return channel

    def _known_hosts(self, host, port):
        """(the endpoint's known hosts files, the keys they hold for the
        host, what they hold for it: see knownhosts.HostKeyFiles.lookup),
        None when host keys are not checked."""
        if self.options["host_key_checking"] == "off":
            return None
        files = self.options["host_keys"]
        try:
            found = files.lookup(host, port)
        except KnownHostsError as error:
            raise self._fail(LinkClosedError, str(error), "host key verification failed", whole=True)
        return files, found.keys, found

    def _check_host_key(self, session, host, port, files, keys, found):
        key, kind = session.hostkey()
        key_type = KEY_TYPES.get(kind)
        try:
            if key_type is None:
                raise KnownHostsError("Host key of unknown type %d from %s" % (kind, found.name))
            added = files.check(found, key_type, base64.b64encode(key).decode("ascii"),
                                self.options["host_key_checking"])
        except KnownHostsError as error:
            raise self._fail(LinkClosedError, str(error), "host key verification failed", whole=True)
        if added:
            self.log.info("%s: permanently added %s (%s) to the known hosts %s", self.device, added, key_type,
                          files.user[0])

    def _authenticate(self, steps):
        session, username = steps.session, self.username or ""
        methods = steps.run(session.userauth_list, username)
        if session.userauth_authenticated():
            return
        methods = set((methods or "").split(",")) if isinstance(methods, str) else set(methods or [])
        tried = []
        for key_file in self.key_files if "publickey" in methods else ():
            tried.append("publickey")
            try:
                steps.run(session.userauth_publickey_fromfile, username, key_file,
                          self.options.get("passphrase") or "")
                return
            except _ssh2_errors.AuthenticationError:
                pass
            except (_ssh2_errors.PublicKeyInitError, _ssh2_errors.FileError) as error:
                # libssh2's words: a file it cannot open, or a wrong passphrase.
                self.log.warning("%s: the key %s cannot be used: %s", self.device, key_file,
                                 _session_error(session, error))
        agent = self.options.get("agent")
        if (agent or (agent is None and os.environ.get("SSH_AUTH_SOCK"))) and "publickey" in methods:
            tried.append("agent")
            try:
                steps.blocking(session.agent_auth, username)
                return
            except (_ssh2_errors.AgentError, _ssh2_errors.AuthenticationError, MemoryError):
                pass
        for method in ("password", "keyboard-interactive"):
            if method not in methods:
                continue
            for password in self.passwords:
                tried.append(method)
                try:
                    steps.run(session.userauth_password if method == "password"
                              else session.userauth_keyboardinteractive, username, password)
                    return
                except (_ssh2_errors.AuthenticationError, _ssh2_errors.PasswordExpiredError):
                    continue
            if self.passwords:
                break
        raise self._fail(LoginError, "Authentication failed for user %r (%s; the server offers %s%s)"
                         % (username, ", ".join(_unique(tried)) or "no method tried",
                            ", ".join(sorted(methods)) or "nothing",
                            "; no password sent: %s" % self.no_passwords if self.no_passwords else ""),
                         "login rejected by the SSH server")

    @property
    def pid(self):
        """None: no program runs for this link."""
        return None

    def isalive(self):
        return not self._channel.closed and not self._channel.aborted and not getattr(self._channel, "_eof", False)

    def abort(self):
        """Ends the link's socket from any thread, also while it connects:
        whoever waits on it gets LinkClosedError at once.  ``close`` still
        has to be called by the link's user."""
        channel = self._channel
        if channel is not None:
            channel.abort()

    def _end(self):
        if self._child is not None:
            self._child.close()

    def __repr__(self):
        return "<SshSpawn %s>" % self


def _unique(items):
    seen = []
    for item in items:
        if item not in seen:
            seen.append(item)
    return seen
