"""The bridge from the core's log records to Python logging: records follow level changes made
after the first record, arrive while a cursor step runs without the interpreter lock, survive a
re-import of the extension module, and reach the logging of the interpreter that made the call."""

import io
import logging
import os
import subprocess
import sys
import textwrap

import pytest

import lorvex

UNRESOLVED = b"struct S { Missing gone; @final long kept; };"
WARNING_TEXT = "IDL: skipping unresolved member 'gone' in 'S'"
IDL_LOGGER = "dravik.decode.schema.idl"


class Records(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.seen = []

    def emit(self, record):
        self.seen.append((record.name, record.levelno, record.getMessage()))

    def take(self):
        seen, self.seen = self.seen, []
        return seen


@pytest.fixture
def records():
    """A handler on the `dravik` logger; the levels of the loggers touched are put back after."""
    root = logging.getLogger("dravik")
    idl = logging.getLogger(IDL_LOGGER)
    saved = root.level, idl.level, root.propagate
    handler = Records()
    root.addHandler(handler)
    root.propagate = False  # keep pytest's capture out of the count
    yield handler
    root.removeHandler(handler)
    root.setLevel(saved[0])
    idl.setLevel(saved[1])
    root.propagate = saved[2]


def build_unresolved():
    """Logs the one warning; the struct lost a member, so the build is then refused."""
    with pytest.raises(lorvex.CodecError, match="field 'gone' of 'S'"):
        lorvex.RosCdrCodec("omgidl", "cdr", UNRESOLVED, "S")


def test_level_changes_after_the_first_record_are_followed(records):
    logging.getLogger("dravik").setLevel(logging.DEBUG)
    idl = logging.getLogger(IDL_LOGGER)
    expected = [(IDL_LOGGER, logging.WARNING, WARNING_TEXT)]
    # Table of (level set on the IDL logger, records one schema build then gives).
    for level, want in [(logging.WARNING, expected), (logging.ERROR, []),
                        (logging.WARNING, expected), (logging.CRITICAL, []),
                        (logging.NOTSET, expected)]:
        idl.setLevel(level)
        build_unresolved()
        assert records.take() == want, logging.getLevelName(level)
    # A parent's level counts as well, as logging's own effective level does.
    logging.getLogger("dravik").setLevel(logging.ERROR)
    build_unresolved()
    assert records.take() == []
    logging.getLogger("dravik").setLevel(logging.WARNING)
    build_unresolved()
    assert records.take() == expected


def test_records_keep_an_exception_being_handled_intact(records):
    logging.getLogger("dravik").setLevel(logging.DEBUG)
    try:
        raise KeyError("outer")
    except KeyError as outer:
        build_unresolved()
        assert sys.exc_info()[1] is outer
    assert [text for _, _, text in records.take()] == [WARNING_TEXT]


def test_record_emitted_during_a_cursor_step_reaches_logging(records):
    """Schemas are parsed while the cursor steps with the interpreter lock released; the record
    takes the lock back for its length, and the cursor then reports the schema's refusal."""
    pytest.importorskip("pyarrow")
    writer_module = pytest.importorskip("mcap.writer")
    out = io.BytesIO()
    writer = writer_module.Writer(out)
    writer.start("ros2", "lorvex-tests")
    schema = writer.register_schema("S", "omgidl", UNRESOLVED)
    channel = writer.register_channel("/s", "cdr", schema)
    for i in range(3):
        writer.add_message(channel, 10 + i, b"\x00\x01\x00\x00" + i.to_bytes(4, "little"), 10 + i)
    writer.finish()
    data = out.getvalue()
    logging.getLogger("dravik").setLevel(logging.DEBUG)
    with pytest.raises(lorvex.CodecError, match="field 'gone' of 'S'"):
        lorvex.open_mcap_file(lambda offset, length: data[offset:offset + length], len(data),
                              timestamp=lorvex.TimestampSource("message_log_time"))
    seen = records.take()
    assert seen and set(seen) == {(IDL_LOGGER, logging.WARNING, WARNING_TEXT)}


def run_python(code):
    """Runs `code` in a fresh interpreter of this Python; returns its stdout, failing on an error."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=120, env=dict(os.environ))
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_a_failed_import_keeps_the_real_exception():
    out = run_python("""
    import sys
    sys.modules["logging"] = None
    try:
        import lorvex
    except ImportError as e:
        print(str(e), "|", type(e.__cause__).__name__)
    """)
    assert out.strip() == "Failed to initialize python logging | ModuleNotFoundError"


RECORDING = """
    import logging
    seen = []
    class Records(logging.Handler):
        def emit(self, record):
            seen.append(record.getMessage())
    logging.getLogger("dravik").addHandler(Records())
    logging.getLogger("dravik").setLevel(logging.DEBUG)
"""


def test_reimported_module_still_logs_and_the_old_one_keeps_working():
    out = run_python(RECORDING + f"""
    import importlib, sys
    import lorvex._native as first
    del sys.modules["lorvex._native"]
    second = importlib.import_module("lorvex._native")
    assert second is not first
    for module in (second, first):
        try:
            module.RosCdrCodec("omgidl", "cdr", {UNRESOLVED!r}, "S")
        except module.CodecError:
            pass
        codec = module.RosCdrCodec("omgidl", "cdr", b"struct S {{ long kept; }};", "S")
        assert codec.decode(b"\\x00\\x01\\x00\\x00\\x03\\x00\\x00\\x00") == {{"kept": 3}}
    print(seen)
    """)
    assert out.strip() == repr([WARNING_TEXT, WARNING_TEXT])


@pytest.mark.skipif(sys.version_info < (3, 12), reason="isolated interpreters arrived in 3.12")
def test_records_reach_the_logging_of_the_calling_interpreter():
    """The module declares per-interpreter GIL support: it imports into an isolated interpreter,
    and a record made there goes to that interpreter's logging, not the main one's."""
    inner = RECORDING + f"""
    import lorvex
    try:
        lorvex.RosCdrCodec("omgidl", "cdr", {UNRESOLVED!r}, "S")
    except lorvex.CodecError:
        pass
    assert seen == [{WARNING_TEXT!r}], seen
    """
    out = run_python(RECORDING + f"""
    try:
        import _interpreters as interpreters
    except ImportError:
        import _xxsubinterpreters as interpreters
    import lorvex
    interp = interpreters.create()
    failure = interpreters.run_string(interp, {textwrap.dedent(inner)!r})
    assert failure is None, failure
    interpreters.destroy(interp)
    try:
        lorvex.RosCdrCodec("omgidl", "cdr", {UNRESOLVED!r}, "S")
    except lorvex.CodecError:
        pass
    print(seen)
    """)
    assert out.strip() == repr([WARNING_TEXT])
