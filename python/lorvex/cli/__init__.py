"""The ``lorvex`` command line: look into recordings, print and export their topics, check them
and plot their fields, for local paths and URLs alike.

Built only on the public Python API (``lorvex.open`` and ``McapFile``); Click and rich come from
the ``cli`` extra, matplotlib from the ``plot`` extra.
"""

from __future__ import annotations

import sys

try:
    import click
except ImportError as e:  # pragma: no cover - depends on the install
    raise ImportError(
        "the lorvex command line needs Click and rich; install them with "
        "`pip install 'orvane-lorvex[cli]'`"
    ) from e

from lorvex.cli.cli_common import LorvexGroup
from lorvex.cli.cmd_attachments import attachments
from lorvex.cli.cmd_cat import cat
from lorvex.cli.cmd_doctor import doctor
from lorvex.cli.cmd_export import export
from lorvex.cli.cmd_filter import filter_command
from lorvex.cli.cmd_info import info
from lorvex.cli.cmd_metadata import metadata
from lorvex.cli.cmd_plot import plot
from lorvex.cli.cmd_rewrite import compress_command, merge_command, recover_command
from lorvex.cli.cmd_schema import schema

__all__ = ["cli", "main"]


@click.group(
    cls=LorvexGroup,
    context_settings={"help_option_names": ["-h", "--help"], "max_content_width": 100},
    epilog="Example: lorvex info run.mcap; lorvex COMMAND --help for each command.",
)
@click.version_option(package_name="orvane-lorvex", prog_name="lorvex")
def cli() -> None:
    """Look into MCAP recordings: list, print, export, check and plot their topics.

    SOURCE is a path or a URL (s3://, gs://, https://, ... through fsspec), with
    --storage-option KEY=VALUE for its file system. Exit codes: 0 success, 1 a problem found or a
    failed read, 2 a usage error.
    """


for _command in (
    info,
    schema,
    cat,
    export,
    filter_command,
    compress_command,
    merge_command,
    recover_command,
    doctor,
    plot,
    attachments,
    metadata,
):
    cli.add_command(_command)


def main(argv: list[str] | None = None) -> int:
    """The console script's entry point."""
    return cli.main(args=argv, prog_name="lorvex") or 0


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
