# The fast rows of the table of real programs (tests/realworld/rows.py,
# those marked fast: pure-Python packages, seconds each), run by
# tests/realworld/run.py as `make realworld` runs every row: each program
# frozen with no option for Debian's python3.11, run with every Python
# installation hidden and compared with its run under the plain
# interpreter. Skipped, saying why, on a machine without Debian's
# python3.11 or the packages of those rows (`make realworld` installs
# them); ctest shows it skipped (status 77).
import os
import sys

import zotkit

sys.path.insert(0, os.path.join(zotkit.SOURCE_DIR, 'tests', 'realworld'))
import run as realworld  # noqa: E402

# The status ctest takes for a skipped test (SKIP_RETURN_CODE).
SKIPPED = 77


def missing():
    """Why the fast rows cannot run here, or None."""
    if not os.path.isfile(realworld.PYTHON):
        return '%s is not installed' % realworld.PYTHON
    absent = sorted(set(d for r in realworld.table.ROWS if r.fast
                        for d in realworld.missing_debs(r)))
    if absent:
        return 'Debian packages not installed: %s (make realworld installs them)' % ' '.join(absent)
    return None


class RealWorld(zotkit.Fixture):
    """Each fast row behaves frozen as under the plain interpreter."""

    def test_fast_rows(self):
        args = realworld.parse_args(['--fast', '--zotpack', zotkit.ZOTPACK,
                                     '--cache', os.path.join(self.tmp, 'cache')])
        rows = realworld.selected(args)
        self.assertTrue(rows)
        said = []
        results = realworld.run_rows(rows, args, said.append)
        failed = [r for r in results if r['status'] not in ('ok', 'needs-option')]
        self.assertEqual(failed, [], '\n'.join(said))


if __name__ == '__main__':
    reason = missing()
    if reason:
        sys.stdout.write('skipped: %s\n' % reason)
        sys.exit(SKIPPED)
    zotkit.main()
