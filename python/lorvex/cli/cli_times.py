"""Times on the command line: nanoseconds, seconds with a fraction, a number with a unit (``s``,
``ms``, ``us``, ``ns``), ISO-8601, or a time after the recording's start (``+2.5``, ``+10s``).

Everything is parsed to integer nanoseconds since the epoch without passing through a float or a
``datetime`` on the way, so a time given to the nanosecond selects exactly that nanosecond.
"""

from __future__ import annotations

import calendar
import datetime
import re
import time

__all__ = ["parse_time", "format_time"]

_NS = 1_000_000_000
_DECIMAL = re.compile(r"(\d+)(?:\.(\d*))?|\.(\d+)")
_UNITS = {"s": _NS, "ms": 1_000_000, "us": 1_000, "ns": 1}  # nanoseconds in each
_WITH_UNIT = re.compile(r"(.*?)\s*(s|ms|us|ns)", re.IGNORECASE)
# A bare integer this far before the recording's start is not a nanosecond time people meant:
# epoch seconds (1749315330) read as nanoseconds land in January 1970.
_IMPLAUSIBLY_EARLY_NS = 20 * 365 * 86_400 * _NS
_ISO = re.compile(
    r"(\d{4})-(\d{2})-(\d{2})"
    r"(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d+))?)?)?"
    r"\s*(Z|[+-]\d{2}(?::?\d{2})?)?",
    re.IGNORECASE,
)

HELP = (
    "nanoseconds (1700000000123456789 or 1700000000123456789ns), seconds with a fraction "
    "(1700000000.5) or a unit (1700000000s, 1700000000500ms), ISO-8601 "
    "(2023-11-14T22:13:20.5Z, UTC when no offset is given) or a time after the recording's "
    "start (+2.5, +10s, +250ms)"
)


def _fraction_ns(digits: str | None) -> int:
    if not digits:
        return 0
    if len(digits) > 9 and digits[9:].strip("0"):
        raise ValueError("finer than a nanosecond")
    return int(digits[:9].ljust(9, "0"))


def _seconds(text: str, unit_ns: int = _NS) -> int:
    """Nanoseconds in ``text``, a decimal number of seconds (or of units of ``unit_ns``)."""
    m = _DECIMAL.fullmatch(text)
    if m is None:
        raise ValueError("not a number of seconds")
    whole, frac = (m.group(1), m.group(2)) if m.group(3) is None else ("0", m.group(3))
    digits = (frac or "").rstrip("0")
    part, rest = divmod(int(digits or "0") * unit_ns, int(10 ** len(digits)))
    if rest:
        raise ValueError("finer than a nanosecond")
    return int(whole) * unit_ns + part


def _amount(text: str) -> int:
    """Nanoseconds in a number of seconds, bare or with a unit."""
    m = _WITH_UNIT.fullmatch(text)
    if m is None:
        return _seconds(text)
    return _seconds(m.group(1), _UNITS[m.group(2).lower()])


def _implausible(text: str, value: int, start_ns: int) -> str:
    seconds = format_time(value * _NS) if value < 10**11 else None
    suggestion = f"{text}s for epoch seconds ({seconds}), " if seconds else ""
    return (
        f"{text!r} read as nanoseconds is {format_time(value)}, decades before the recording "
        f"(which starts at {format_time(start_ns)}); write {suggestion}{text}ns to mean "
        f"nanoseconds, an ISO-8601 time or a time after the start (+10s)"
    )


class _Implausible(ValueError):
    """A time that parses but cannot be what was meant; its message says what to write."""


def parse_time(text: str, start_ns: int | None = None) -> int:
    """Nanoseconds since the epoch for one command-line time.

    ``start_ns`` is the recording's start, which ``+SECONDS`` counts from. Raises ``ValueError``
    with the accepted forms when ``text`` is none of them, or when it is a bare integer decades
    before the start (epoch seconds typed without a unit, read as nanoseconds).
    """
    value = text.strip()
    try:
        if value.startswith("+"):
            if start_ns is None:
                raise ValueError("the recording does not say when it starts")
            return start_ns + _amount(value[1:])
        if value.isdigit():
            if start_ns is not None and int(value) < start_ns - _IMPLAUSIBLY_EARLY_NS:
                raise _Implausible(_implausible(value, int(value), start_ns))
            return int(value)
        if _DECIMAL.fullmatch(value) or _WITH_UNIT.fullmatch(value):
            return _amount(value)
        m = _ISO.fullmatch(value)
        if m is None:
            raise ValueError("unrecognised form")
        year, month, day, hour, minute, second, frac, zone = m.groups()
        # datetime refuses month 13 or second 61, which timegm would quietly roll over.
        fields = datetime.datetime(
            int(year), int(month), int(day), int(hour or 0), int(minute or 0), int(second or 0)
        )
        epoch = calendar.timegm(fields.timetuple())
        ns = epoch * _NS + _fraction_ns(frac)
        if zone and zone.upper() != "Z":
            sign = 1 if zone[0] == "+" else -1
            digits = zone[1:].replace(":", "")
            offset = int(digits[:2]) * 3600 + int(digits[2:4] or 0) * 60
            ns -= sign * offset * _NS
        return ns
    except _Implausible:
        raise
    except ValueError as e:
        raise ValueError(f"{text!r} is not a time ({e}); give {HELP}") from None


def format_time(ns: int | None) -> str:
    """ISO-8601 in UTC to the nanosecond, or ``-`` for an unknown time."""
    if ns is None:
        return "-"
    seconds, frac = divmod(ns, _NS)
    stamp = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(seconds))
    return f"{stamp}.{frac:09d}Z"
