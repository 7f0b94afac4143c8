# The extraction cache seen from the build tool: `zotpack --cache` writes a
# package that asks for it (a 'c' entry named by the build hash), the
# frozen program runs from the user's cache as it runs without it and as
# the plain interpreter runs it, and `zotpack --clear-cache` removes the
# cache. The launcher's own handling of the cache (damage, other users,
# noexec, concurrent first runs) is tested in tests/cache_test.cpp.
import hashlib
import os
import re
import shutil
import subprocess

import zotkit
from zotkit import Fixture, Package, write, zotpack

# Starts, says so, and uses its extracted files only after a line on its
# standard input: datetime is an extension module, loaded from the cache.
WAITER = '''
    import sys
    sys.stdout.write('ready\\n')
    sys.stdout.flush()
    sys.stdin.readline()
    import datetime
    sys.stdout.write(datetime.date(2000, 1, 2).isoformat() + '\\n')
'''

PROG = '''
    import json, sys, zlib
    print json.dumps({'crc': zlib.crc32('zot'), 'args': sys.argv[1:]}, sort_keys=True)
    sys.exit(4 if 'fail' in sys.argv else 0)
'''


class CacheTests(Fixture):
    """Built with --cache, a program fills the user's cache once and runs
    from it; built without, it never touches the cache."""

    @classmethod
    def prepare(cls):
        write(os.path.join(cls.tmp, 'prog.py'), PROG)
        write(os.path.join(cls.tmp, 'waiter.py'), WAITER)
        cls.freeze('-q', '--cache', '-o', 'waiter/waiter', 'waiter.py')
        cls.freeze('-q', '--cache', '-o', 'cached/prog', 'prog.py')
        cls.freeze('-q', '-o', 'plain/prog', 'prog.py')

    def setUp(self):
        self.home = os.path.join(self.tmp, 'home-' + self.id().split('.')[-1])
        os.mkdir(self.home)
        self.env = {'XDG_CACHE_HOME': os.path.join(self.home, 'cache'), 'HOME': self.home}
        self.root = os.path.join(self.home, 'cache', 'zot')

    def tearDown(self):
        shutil.rmtree(self.home)

    def key_of(self, path):
        return Package(os.path.join(self.tmp, path)).names('c')

    def test_the_request_is_one_entry_named_by_the_build_hash(self):
        plain, cached = (Package(os.path.join(self.tmp, p)) for p in ('plain/prog',
                                                                      'cached/prog'))
        self.assertEqual(self.key_of('plain/prog'), [])
        key = self.key_of('cached/prog')
        self.assertEqual(len(key), 1)
        self.assertTrue(re.match(r'^[0-9a-f]{40}$', key[0]), key)
        # The last entry, without data; the others as without --cache.
        self.assertEqual(cached.entries[-1][:4], ('c', 0, 0, 0))
        self.assertEqual([e[:4] + e[5:] for e in cached.entries[:-1]],
                         [e[:4] + e[5:] for e in plain.entries])
        # The hash is the package's without the request: the plain package.
        self.assertEqual(key[0], hashlib.sha256(plain.data[plain.start:]).hexdigest()[:40])

    def test_runs_from_the_cache_as_the_plain_interpreter_runs_it(self):
        key = self.key_of('cached/prog')[0]
        expected = self.run_plain(os.path.join(self.tmp, 'prog.py'), ['a', 'fail'])
        self.assertEqual(expected[0], 4)
        for _ in range(2):
            got = self.run_frozen(os.path.join(self.tmp, 'cached/prog'), ['a', 'fail'],
                                  env=self.env)
            self.assertEqual(got, expected)
            self.assertEqual(os.listdir(self.root), [key])
            self.assertEqual(os.stat(os.path.join(self.root, key)).st_mode & 0o7777, 0o700)
            self.assertTrue(os.path.isfile(os.path.join(self.root, key, 'libpython2.7.so.1.0')))
        # Without the request, the same program leaves the cache alone.
        shutil.rmtree(self.root)
        got = self.run_frozen(os.path.join(self.tmp, 'plain/prog'), ['a', 'fail'], env=self.env)
        self.assertEqual(got, expected)
        self.assertFalse(os.path.exists(self.root))

    def test_clear_cache_removes_it(self):
        self.run_frozen(os.path.join(self.tmp, 'cached/prog'), env=self.env)
        self.assertTrue(os.listdir(self.root))
        status, out, err = zotpack(['--clear-cache'], self.tmp, self.env)
        self.assertEqual((status, out, err),
                         (0, '', 'zotpack: removed the extraction cache %s\n' % self.root))
        self.assertEqual(os.listdir(os.path.dirname(self.root)), [])
        self.assertEqual(zotpack(['--clear-cache'], self.tmp, self.env),
                         (0, '', 'zotpack: no extraction cache at %s\n' % self.root))
        # A link in the cache's place is removed, never followed.
        target = os.path.join(self.home, 'target')
        write(os.path.join(target, 'kept'), 'kept')
        os.symlink(target, self.root)
        self.assertEqual(zotpack(['--clear-cache'], self.tmp, self.env)[0], 0)
        self.assertFalse(os.path.lexists(self.root))
        self.assertEqual(os.listdir(target), ['kept'])
        # Without XDG_CACHE_HOME, the cache is in HOME.
        env = {'HOME': self.home, 'XDG_CACHE_HOME': ''}
        self.run_frozen(os.path.join(self.tmp, 'cached/prog'), env=env)
        home_root = os.path.join(self.home, '.cache', 'zot')
        self.assertEqual(os.listdir(home_root), self.key_of('cached/prog'))
        self.assertEqual(zotpack(['--clear-cache'], self.tmp, env),
                         (0, '', 'zotpack: removed the extraction cache %s\n' % home_root))

    def test_clear_cache_leaves_what_a_running_program_uses(self):
        # Clearing while a program runs from the cache removes the rest and
        # leaves its directory, so that its later imports still load.
        exe = os.path.join(self.tmp, 'waiter/waiter')
        expected = zotkit.run([self.python or zotkit.PYTHON, os.path.join(self.tmp, 'waiter.py')],
                              self.elsewhere, stdin='\n')
        self.run_frozen(os.path.join(self.tmp, 'cached/prog'), env=self.env)
        p = subprocess.Popen(zotkit.hidden(self.empty, self.hidden_prefix()) + [exe],
                             cwd=self.elsewhere, env=zotkit.environment(self.env),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            self.assertEqual(p.stdout.readline(), b'ready\n')
            key = self.key_of('waiter/waiter')[0]
            status, out, err = zotpack(['--clear-cache'], self.tmp, self.env)
            self.assertEqual((status, out), (0, ''))
            self.assertEqual(err, 'zotpack: removed the extraction cache %s but for 1 directory '
                             'that running programs use: %s\n' % (self.root, key))
            self.assertEqual(os.listdir(self.root), [key])
        finally:
            out, err = p.communicate(b'\n')
        self.assertEqual((p.returncode, 'ready\n' + zotkit.text(out), zotkit.text(err)),
                         expected)
        # Once it has ended, its directory goes too.
        self.assertEqual(zotpack(['--clear-cache'], self.tmp, self.env),
                         (0, '', 'zotpack: removed the extraction cache %s\n' % self.root))
        self.assertFalse(os.path.exists(self.root))


if __name__ == '__main__':
    zotkit.main()
