"""``python -m lorvex``: the command line."""

import sys

from lorvex.cli import main

sys.exit(main())
