# The facts the launcher and the build tool share, held equal: the
# launcher's list, printed by build/zot_contract (beside $ZOTPACK) from
# its own constants, one "NAME VALUE" a line, against the build tool's
# (zotpack/contract.py, which takes some from the modules put into every
# package) and against what the tool and those modules do with them.
# `zotpack_contract_test.py GROUP` runs one group; the file runs under 2.7
# and 3.x alike.
#
# A fact missing on either side, one more on either side, or a value that
# differs fails, each named. So does the absence of the program: the
# default build makes it.
import binascii
import os
import struct
import subprocess
import sys
import sysconfig
import unittest
import zlib

import zotkit
from zotkit import AES_MODULE, BUILD_DIR
from zotpack import contract, target
from zotpack.package import package_bytes
from zotpack.runtime import _zotimport
from zotpack.storage import Storer

CONTRACT = os.path.join(BUILD_DIR, 'zot_contract')


def launcher_facts(test):
    """The launcher's list: [(NAME, VALUE)] in its order, from the program's
    output; the test fails when the program is absent or fails."""
    if not os.path.isfile(CONTRACT):
        test.fail('%s is not built: the launcher\'s facts come from it (cmake --build %s)'
                  % (CONTRACT, BUILD_DIR))
    p = subprocess.Popen([CONTRACT], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = p.communicate()
    test.assertEqual((p.returncode, err), (0, b''), '%s failed' % CONTRACT)
    facts = []
    for line in out.decode('ascii').splitlines():
        name, sep, value = line.partition(' ')
        test.assertTrue(sep and name and value, '%s printed a line without NAME VALUE: %r'
                        % (CONTRACT, line))
        facts.append((name, value))
    return facts


def key(name, value):
    """A fact's key: its name, and for a 'version' fact its version too."""
    return name + ' ' + value.split()[0] if name == 'version' else name


def keyed(facts):
    """{key: value} of facts."""
    return dict((key(name, value), value) for name, value in facts)


def repeated(facts):
    """The keys of facts listed more than once."""
    keys = [key(name, value) for name, value in facts]
    return sorted(set(k for k in keys if keys.count(k) > 1))


class ContractTests(unittest.TestCase):
    """The launcher's facts and the build tool's are the same list."""

    longMessage = True

    @classmethod
    def setUpClass(cls):
        cls.tool = contract.facts()

    def setUp(self):
        self.launcher = launcher_facts(self)
        self.facts = keyed(self.launcher)

    def value(self, name):
        self.assertIn(name, self.facts, 'the launcher names no %s' % name)
        return self.facts[name]

    def test_same_facts_with_same_values(self):
        tool, launcher = keyed(self.tool), self.facts
        problems = ['the launcher prints %s more than once' % k for k in repeated(self.launcher)]
        problems += ['the build tool lists %s more than once' % k for k in repeated(self.tool)]
        problems += ['the launcher prints %s %s; the build tool holds no such fact'
                     % (k, launcher[k]) for k in sorted(set(launcher) - set(tool))]
        problems += ['the build tool holds %s %s; the launcher prints no such fact'
                     % (k, tool[k]) for k in sorted(set(tool) - set(launcher))]
        problems += ['%s: the launcher prints %r, the build tool holds %r'
                     % (k, launcher[k], tool[k])
                     for k in sorted(set(tool) & set(launcher)) if tool[k] != launcher[k]]
        self.assertEqual(problems, [])

    def test_supported_versions_in_the_same_order(self):
        self.assertEqual([v for n, v in self.launcher if n == 'version'],
                         [v for n, v in self.tool if n == 'version'])

    def test_package_written_as_the_launcher_reads_it(self):
        # A package with one entry and the cache key, taken apart with the
        # launcher's layout.
        data_type, cache_type = self.value('type.data'), self.value('type.cache_key')
        plain = int(self.value('form.plain'))
        package = package_bytes([(data_type, 'a/b.txt', b'xyz', 3, plain)], cache=True)
        cookie_size, toc_fixed = int(self.value('cookie.size')), int(self.value('toc.fixed'))
        magic, plen, toc, toclen, pyvers = struct.unpack('>8sIIII', package[-cookie_size:])
        self.assertEqual(binascii.hexlify(magic).decode('ascii'), self.value('cookie.magic'))
        self.assertEqual((plen, toc), (len(package), 3))
        version = '%d.%d' % sys.version_info[:2]
        self.assertEqual(str(pyvers), self.value('version ' + version).split()[1])
        records = []
        at = toc
        while at < toc + toclen:
            slen, pos, ln, uln, form, typcd = struct.unpack('>IIIIBB', package[at:at + toc_fixed])
            name = package[at + toc_fixed:at + slen]
            records.append((chr(typcd), name[:-1], pos, ln, uln, form, name[-1:]))
            at += slen
        self.assertEqual(records[0], (data_type, b'a/b.txt', 0, 3, 3, plain, b'\0'))
        self.assertEqual([r[0] for r in records], [data_type, cache_type])

    def test_running_interpreter_as_the_launcher_names_it(self):
        version = '%d.%d' % sys.version_info[:2]
        fields = self.value('version ' + version).split()
        self.assertEqual(fields[1:], [str(target.pyvers()), target.library_name(),
                                      str(target.header_size())])
        # The library a build of this interpreter carries.
        self.assertEqual(sysconfig.get_config_var('INSTSONAME'), fields[2])
        self.assertEqual(len(target.pyc_header()), int(fields[3]))


class RuntimeContractTests(unittest.TestCase):
    """The modules run inside a program use the launcher's values: the
    importer reads the sys.path item the launcher writes and the storage
    forms, with the key length, that the launcher reads."""

    def setUp(self):
        self.facts = keyed(launcher_facts(self))

    def test_archive_item(self):
        separator = self.facts['archive.item_separator']
        item = '/app/prog' + separator + '4096'
        self.assertEqual(_zotimport._split_item(item), ('/app/prog', 4096, ''))
        self.assertEqual(_zotimport._split_item(item + '/pkg/sub'), ('/app/prog', 4096, 'pkg/sub'))
        self.assertEqual(_zotimport.absolute_item(item + '/pkg/'), item + '/pkg')

    def test_storage_forms(self):
        data = b'the bytes of an item ' * 40
        plain, zlib_form = int(self.facts['form.plain']), int(self.facts['form.zlib'])
        self.assertEqual(_zotimport.decode(data, plain, len(data)), data)
        self.assertEqual(_zotimport.decode(zlib.compress(data), zlib_form, len(data)), data)
        unknown = max(int(self.facts[f]) for f in ('form.plain', 'form.zlib', 'form.aes')) + 1
        self.assertRaises(ValueError, _zotimport.decode, data, unknown, len(data))

    def test_encrypted_form_and_key_length(self):
        self.assertTrue(os.path.isfile(AES_MODULE), '%s is not built' % AES_MODULE)
        storer = Storer(True, AES_MODULE)
        data = b'a secret module ' * 40
        stored, form = storer.store(data, secret=True)
        self.assertEqual(form, int(self.facts['form.aes']))
        key_length = int(self.facts['key.length'])
        self.assertEqual(len(stored) - len(storer.deflate(data, False)), key_length)
        # The key, then the cipher text of a zlib stream (zero IV).
        cipher = storer.aes.new(stored[:key_length], storer.aes.MODE_CFB, b'\0' * 16)
        self.assertEqual(zlib.decompress(cipher.decrypt(stored[key_length:])), data)
        self.assertEqual(_zotimport.decode(stored, form, len(data)), data)


if __name__ == '__main__':
    zotkit.main()
