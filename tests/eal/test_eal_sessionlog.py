"""Session logs without a device: masking across reads, streams, paths."""
import io
import pathlib

import pytest

from tarvix.core.errors import ConnectionError
from tarvix.eal.sessionlog import MASK, open_session_log, rp_path
from tarvix.eal.spawn import Spawn, command_secrets
from tarvix.plugins.generic.dialect import DIALECT as GENERIC

SECRET = "pa55-word"


@pytest.mark.parametrize("pieces", [
    ["login ok pa55-word done\n"],
    ["login ok pa5", "5-wo", "rd done\n"],
    ["pa55-wor", "d", "pa55-word", "pa"],
    ["x" * 3, "pa55-", "word"],
])
def test_secrets_are_masked_also_when_split_over_reads(pieces):
    stream = io.StringIO()
    log = open_session_log(stream, {SECRET, "word"})
    for piece in pieces:
        log.received(piece)
    log.sent("show run\n")
    log.sent_secret("\n")
    log.close()
    written = stream.getvalue()
    assert SECRET not in written and "word" not in written
    assert written == "".join(pieces).replace(SECRET, MASK).replace("word", MASK) + "show run\n" + MASK + "\n"
    assert not stream.closed


def test_a_dialects_secret_lines_are_masked_whole_across_reads():
    stream = io.StringIO()
    log = open_session_log(stream)
    log.secret_lines = GENERIC.config_secrets
    for piece in ["r1#show run\r\nline vty 0 4\r\n pass", "word Vty-P", "w\r\nend\r\nr1#"]:
        log.received(piece)
    log.sent("enable secret En-Pw\r")
    log.close()
    assert stream.getvalue() == "r1#show run\r\nline vty 0 4\r\n password ****\r\nend\r\nr1#enable secret ****\r"


@pytest.mark.parametrize("sent, replies, written", [
    # An echo, whole or in pieces, stands for the line sent.
    ("show clock", ["show clock\r\n12:00\r\nr1#"], "r1#show clock\r\n12:00\r\nr1#"),
    ("show clock", ["sh", "ow clo", "ck\r\n12:00\r\nr1#"], "r1#show clock\r\n12:00\r\nr1#"),
    ("a " + SECRET, ["a pa55", "-word\r\nr1#"], "r1#a %s\r\nr1#" % MASK),
    # No echo, or one cut short: what was sent is written first.
    ("show clock", ["12:00\r\nr1#"], "r1#show clock\n12:00\r\nr1#"),
    ("show clock", ["show c"], "r1#show clock\nshow c"),
    ("a " + SECRET, ["a pa55-w0rd\r\nr1#"], "r1#a %s\na pa55-w0rd\r\nr1#" % MASK),
])
def test_a_command_the_device_echoes_is_recorded_once(sent, replies, written):
    stream = io.StringIO()
    log = open_session_log(stream, {SECRET})
    log.received("r1#")
    log.sent(sent + "\n")
    for reply in replies:
        log.received(reply)
    log.close()
    assert stream.getvalue() == written


@pytest.mark.parametrize("stream", [io.BytesIO(), io.StringIO()])
def test_caller_streams_get_their_own_type_and_stay_open(stream):
    log = open_session_log(stream)
    log.received("r1# \u00e9")
    log.sent("exit\n")
    log.close()
    value = stream.getvalue()
    assert (value.decode("utf-8") if isinstance(value, bytes) else value) == "r1# \u00e9exit\n"
    assert not stream.closed


def test_a_path_is_appended_to_and_closed(tmp_path):
    path = tmp_path / "r1.log"
    path.write_text("before\n")
    log = open_session_log(path)
    log.received("after\n")
    log.close()
    assert log.stream.closed and path.read_text() == "before\nafter\n"


@pytest.mark.parametrize("path, rp, expected", [
    ("logs/r1.log", "a", "logs/r1.a.log"),
    ("r1", "b", "r1.b"),
    (pathlib.Path("/tmp/x/r1.lab.txt"), "a", "/tmp/x/r1.lab.a.txt"),
])
def test_rp_paths(path, rp, expected):
    assert rp_path(path, rp) == expected


@pytest.mark.parametrize("command, secrets", [
    ("sshpass -p 'top secret' ssh admin@r1", {"top secret"}),
    ("client --password=s3cret secret=t0k telnet://u:pw9@ts1", {"s3cret", "t0k", "pw9"}),
    ("telnet ts1 2001", set()),
])
def test_passwords_in_start_commands(command, secrets):
    assert command_secrets(command) == secrets


def test_not_a_log_target(tmp_path):
    with pytest.raises(ValueError, match="session_log is a path or a writable file object"):
        open_session_log(42)
    with pytest.raises(ConnectionError, match="dev1: cannot open the session log .*/none/x.log: No such file"):
        Spawn("no-such-program-x", "dev1", session_log=str(tmp_path / "none" / "x.log"))
