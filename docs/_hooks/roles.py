"""MkDocs hook: the docstrings cross-reference in reStructuredText roles (:class:`McapFile`),
which the Markdown renderer leaves as text before the code span; keep the code span alone."""

import re

_ROLE = re.compile(r":(?:func|meth|class|attr|mod|exc|data|obj):(?=<code>)")


def on_page_content(html: str, **_: object) -> str:
    return _ROLE.sub("", html)
