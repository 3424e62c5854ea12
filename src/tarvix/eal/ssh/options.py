"""The options of an in-process SSH link (see tarvix.eal.ssh.link), checked
before anything connects: an unknown option or a value it cannot take is a
ValueError of one line that names the option, and the host when given.
The jump hosts of the ``jump`` option are read here too (``hop_specs``), and
the secrets the options hold found (``option_secrets``)."""
import math
import numbers
import os
import re

from tarvix.eal.secrets import MASK, command_secrets
from tarvix.eal.ssh.algos import OPTIONS as ALGORITHM_OPTIONS

POLICIES = {True: "accept-new", "accept-new": "accept-new", "yes": "yes", "strict": "yes",
            False: "off", "off": "off", "no": "off"}
OPTIONS = frozenset(["host_key_checking", "known_hosts", "key_file", "passphrase", "agent", "keepalive",
                     "connect_timeout", "config", "jump", "proxy_command", "identities_only"]) | ALGORITHM_OPTIONS
DEFAULT_PORT = 22
# A jump host's fields, when it is given as a mapping.
HOP_FIELDS = frozenset(["host", "port", "user", "key_file", "passphrase", "password"])
_HOP = re.compile(r"^(?:ssh://)?(?:(\S+)@)?(\[[^\]\s]+\]|[^:/@\s\[\]]+)(?::(\d+))?/?$")
# The most seconds a timeout or a keepalive interval takes (libssh2 counts
# milliseconds in a C long).
MOST_SECONDS = 2 ** 31 // 1000


def _shown(value):
    if isinstance(value, (str, bytes, numbers.Number)) and not isinstance(value, bool):
        return repr(value)
    return "true" if value is True else "false" if value is False else "a %s" % type(value).__name__


def _path(value):
    if isinstance(value, str) and value.strip():
        return value, None
    if hasattr(value, "__fspath__") and isinstance(os.fspath(value), str):
        return os.fspath(value), None
    return value, "a file's path belongs there, not %s" % _shown(value)


def _seconds(value, least):
    if isinstance(value, str):
        # A number written as text ("15", as an environment or a CLI gives it) is taken as before.
        try:
            value = float(value)
        except ValueError:
            pass
    if isinstance(value, numbers.Real) and not isinstance(value, bool) and math.isfinite(value) \
            and (value > 0 if least == "above 0" else value >= 0) and value <= MOST_SECONDS:
        return value, None
    return value, "a number of seconds %s (at most %d) belongs there, not %s" % (least, MOST_SECONDS, _shown(value))


def _policy(value):
    policy = value.lower() if isinstance(value, str) else value
    if isinstance(policy, (bool, str)) and policy in POLICIES:
        return POLICIES[policy], None
    return value, "accept-new (true), yes or off (false) belongs there, not %s" % _shown(value)


def _text(value):
    if isinstance(value, (str, bytes)):
        return value, None
    return value, "text belongs there (in quotes), not %s" % type(value).__name__


def _flag(value):
    if isinstance(value, bool):
        return value, None
    return value, "true or false belongs there, not %s" % _shown(value)


def _config(value):
    if isinstance(value, bool):
        return value, None
    value, problem = _path(value)
    return value, problem and "true, false or a file's path belongs there, not %s" % _shown(value)


def _command(value):
    if isinstance(value, str) and value.strip():
        return value, None
    return value, "a command line belongs there, not %s" % _shown(value)


def _algorithms(value):
    names = value.split(",") if isinstance(value, str) else value
    if isinstance(names, (list, tuple)) and names and \
            all(isinstance(n, str) and n.strip() and " " not in n.strip() for n in names):
        return value, None
    return value, "a list of algorithm names belongs there, not %s" % _shown(value)


def _jump(value):
    try:
        hop_specs(value)
    except ValueError as error:
        return value, str(error)
    return value, None


def login_password(login):
    """The password written into "user:password" (the text after the
    user's first colon), or None."""
    user, colon, password = login.partition(":") if isinstance(login, str) else ("", "", "")
    return password if colon else None


def masked_login(text):
    """``text`` ("[scheme://]user:password@host...") with the password masked."""
    lead, at, rest = text.rpartition("@") if isinstance(text, str) else ("", "", "")
    scheme = re.match(r"^\s*\w+://", lead)
    head = scheme.group(0) if scheme else ""
    user, colon, password = lead[len(head):].partition(":")
    return head + user + colon + MASK + at + rest if password else text


def parse_hop(given, read_by_ssh=False):
    """(user or None, host, port or None) of "[user@]host[:port]".  A
    password written into it ("user:password@host") is refused, but where
    ``read_by_ssh`` (the ssh configuration's ProxyJump: the system ssh takes
    "user:password" as the user's name there, and so does the link)."""
    found = _HOP.match(given.strip()) if isinstance(given, str) else None
    if not found or not 0 < int(found.group(3) or DEFAULT_PORT) < 65536:
        raise ValueError("a jump host is [user@]host[:port], not %s" % _shown(masked_login(given)))
    host = found.group(2)
    if host.startswith("["):
        host = host[1:-1]
    if not read_by_ssh and login_password(found.group(1)) is not None:
        raise ValueError("a jump host's password does not belong in %r: give it as {\"host\": \"%s\", \"user\": "
                         "\"%s\", \"password\": ...}" % (masked_login(given.strip()), host,
                                                       found.group(1).partition(":")[0]))
    return found.group(1), host, int(found.group(3)) if found.group(3) else None


def _hop(given, read_by_ssh=False):
    if not isinstance(given, dict):
        user, host, port = parse_hop(given, read_by_ssh)
        return {"host": host, "user": user, "port": port}
    unknown = sorted(set(given) - HOP_FIELDS, key=str)
    if unknown or not isinstance(given.get("host"), str):
        raise ValueError("a jump host's fields are %s (host required), not %s"
                         % (", ".join(sorted(HOP_FIELDS)), ", ".join(map(str, unknown)) or "without host"))
    user, host, port = parse_hop(given["host"])
    hop = dict(given, host=host, user=given.get("user", user), port=given.get("port", port))
    if hop["port"] is not None and not (isinstance(hop["port"], int) and not isinstance(hop["port"], bool)
                                        and 0 < hop["port"] < 65536):
        raise ValueError("a jump host's port is 1 to 65535, not %s" % _shown(hop["port"]))
    for name in ("user", "password", "passphrase"):
        if hop.get(name) is not None and not isinstance(hop[name], str):
            raise ValueError("a jump host's %s is text, not %s" % (name, type(hop[name]).__name__))
    if hop.get("key_file") is not None and _path(hop["key_file"])[1]:
        raise ValueError("a jump host's key_file is a file's path, not %s" % _shown(hop["key_file"]))
    return hop


def hop_specs(value, read_by_ssh=False):
    """The jump hosts of the ``jump`` option (or, ``read_by_ssh``, of the
    ssh configuration's ProxyJump), first to last: {"host", "user",
    "port"...} each (user and port None where not given), [] for none; None
    when the option is not given.  ValueError for another value."""
    if value is None:
        return None
    if isinstance(value, str):
        value = [] if value.strip().lower() == "none" else [v for v in value.split(",") if v.strip()]
    if isinstance(value, dict):
        value = [value]
    if not isinstance(value, (list, tuple)):
        raise ValueError("a list of jump hosts belongs there, not %s" % _shown(value))
    return [_hop(given, read_by_ssh) for given in value]


def option_secrets(options):
    """The secrets the options hold, to be masked as passwords are: the
    key's passphrase, each jump host's password and passphrase (those
    written into "user:password@host" too, refused as they are), the
    passwords written into the ProxyCommand; also before the options are
    checked: an inventory's are gathered first."""
    found = [options.get("passphrase")]
    jump = options.get("jump")
    if isinstance(jump, str):
        jump = jump.split(",")
    for hop in [jump] if isinstance(jump, dict) else jump if isinstance(jump, (list, tuple)) else ():
        if isinstance(hop, dict):
            found += [hop.get("password"), hop.get("passphrase")]
            hop = hop.get("host")
        if isinstance(hop, str) and "@" in hop:
            found.append(login_password(re.sub(r"^\s*ssh://", "", hop).rpartition("@")[0]))
    command = options.get("proxy_command")
    found.extend(command_secrets(command) if isinstance(command, str) else ())
    return [secret for secret in found if isinstance(secret, str) and secret.strip()]


_CHECKS = {"host_key_checking": _policy, "known_hosts": _path, "key_file": _path, "passphrase": _text,
           "agent": _flag, "keepalive": lambda value: _seconds(value, "from 0"),
           "connect_timeout": lambda value: _seconds(value, "above 0"), "config": _config, "jump": _jump,
           "proxy_command": _command, "identities_only": _flag}
_CHECKS.update((name, _algorithms) for name in ALGORITHM_OPTIONS)


def check_options(options, host=None):
    """The SSH options with the host key policy spelled out (accept-new by
    default); ValueError for something else than a mapping, an unknown
    option or a value that an option cannot take.  None stands for an
    option's default.  ``host`` leads the error's message."""
    lead = "%s: " % host if host else ""
    if options is None:
        options = {}
    if not hasattr(options, "items"):
        raise ValueError("%sthe ssh options are a mapping of option to value, not %s" % (lead, _shown(options)))
    options = dict(options)
    unknown = sorted(set(options) - OPTIONS, key=str)
    if unknown:
        raise ValueError("%sunknown ssh option(s) %s; known: %s"
                         % (lead, ", ".join(map(str, unknown)), ", ".join(sorted(OPTIONS))))
    if options.get("host_key_checking") is None:
        options["host_key_checking"] = True
    for name, value in sorted(options.items()):
        # (An option with no check of its own is taken as it is.)
        if value is None or name not in _CHECKS:
            continue
        options[name], problem = _CHECKS[name](value)
        if problem:
            raise ValueError("%sssh option %s: %s" % (lead, name, problem))
    return options
