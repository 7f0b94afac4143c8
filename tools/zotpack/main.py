"""The zotpack command: runs the build tool, the package beside this file."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))

from zotpack import cli  # noqa: E402

if __name__ == '__main__':
    sys.exit(cli.command(sys.argv[1:], os.path.abspath(__file__)))
