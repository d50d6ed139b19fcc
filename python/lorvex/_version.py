"""The one place lorvex's version is written; the build reads it from here."""

__version__ = "0.1.0"
