"""Times on the command line: nanoseconds, seconds with a fraction, ISO-8601, or seconds after
the recording's start.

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
_ISO = re.compile(
    r"(\d{4})-(\d{2})-(\d{2})"
    r"(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d+))?)?)?"
    r"\s*(Z|[+-]\d{2}(?::?\d{2})?)?",
    re.IGNORECASE,
)

HELP = (
    "nanoseconds (1700000000123456789), seconds with a fraction (1700000000.5), "
    "ISO-8601 (2023-11-14T22:13:20.5Z, UTC when no offset is given) or seconds after the "
    "recording's start (+2.5)"
)


def _fraction_ns(digits: str | None) -> int:
    if not digits:
        return 0
    if len(digits) > 9 and digits[9:].strip("0"):
        raise ValueError("finer than a nanosecond")
    return int(digits[:9].ljust(9, "0"))


def _seconds(text: str) -> int:
    m = _DECIMAL.fullmatch(text)
    if m is None:
        raise ValueError("not a number of seconds")
    whole, frac = (m.group(1), m.group(2)) if m.group(3) is None else ("0", m.group(3))
    return int(whole) * _NS + _fraction_ns(frac)


def parse_time(text: str, start_ns: int | None = None) -> int:
    """Nanoseconds since the epoch for one command-line time.

    ``start_ns`` is the recording's start, which ``+SECONDS`` counts from. Raises ``ValueError``
    with the accepted forms when ``text`` is none of them.
    """
    value = text.strip()
    try:
        if value.startswith("+"):
            if start_ns is None:
                raise ValueError("the recording does not say when it starts")
            return start_ns + _seconds(value[1:])
        if value.isdigit():
            return int(value)
        if _DECIMAL.fullmatch(value):
            return _seconds(value)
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
    except ValueError as e:
        raise ValueError(f"{text!r} is not a time ({e}); give {HELP}") from None


def format_time(ns: int | None) -> str:
    """ISO-8601 in UTC to the nanosecond, or ``-`` for an unknown time."""
    if ns is None:
        return "-"
    seconds, frac = divmod(ns, _NS)
    stamp = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(seconds))
    return f"{stamp}.{frac:09d}Z"
