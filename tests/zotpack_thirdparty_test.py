# Third-party packages: the index of installed distributions and the
# entry points a program loads (zotpack/dists.py, in process, on fake
# distributions in the layouts pip, setuptools and Debian leave); a
# program using importlib.metadata on such distributions, frozen and
# plain; and programs over Debian's own python3-* packages, frozen with
# no options for Debian's python3.11 and run with that installation
# hidden (zotkit.debian_hidden), each compared with the plain
# interpreter. `zotpack_thirdparty_test.py GROUP` runs one group.
import os
import shutil
import sys
import textwrap

import zotkit
from zotkit import DEBIAN_PYTHON, PYTHON3, Fixture, Package, run, run_debian_hidden, write
from zotpack import Failure, buildcache, data, dists, finder, rules

# Fake distributions: greetlib (a wheel's dist-info, RECORD and no
# top_level.txt) loads styles from its entry point group greetlib.styles;
# Fancy.Styles (an egg-info directory naming its files in
# installed-files.txt) adds one; srcdist (an egg-info with SOURCES.txt
# alone) fills the group greet.extras, which only the program names;
# lonely_mod's metadata is an .egg-info file. greetlib's console script
# imports a module that does not exist: scripts are programs, never
# collected for another.
SITE = {
    'greetlib/__init__.py': '''
        from importlib import metadata
        def styles():
            eps = metadata.entry_points(group='greetlib.styles')
            return dict((ep.name, ep.load()) for ep in eps)
        ''',
    'greetlib/styles.py': 'def loud(s):\n    return s.upper() + "!"\n',
    'greetlib/cli.py': 'import greetlib_missing_helper\n',
    'greetlib-1.0.dist-info/METADATA': 'Metadata-Version: 2.1\nName: greetlib\nVersion: 1.0\n',
    'greetlib-1.0.dist-info/RECORD': ('greetlib/__init__.py,,\ngreetlib/styles.py,,\n'
                                      'greetlib/cli.py,,\ngreetlib-1.0.dist-info/METADATA,,\n'
                                      '../../bin/greet,,\n'),
    'greetlib-1.0.dist-info/entry_points.txt': ('[greetlib.styles]\n'
                                                'loud = greetlib.styles:loud\n'
                                                '[console_scripts]\n'
                                                'greet = greetlib.cli:main\n'),
    'fancy_styles.py': 'def fancy(s):\n    return "*" + s + "*"\n',
    'Fancy.Styles-0.2-py3.12.egg-info/PKG-INFO': 'Metadata-Version: 1.1\nName: Fancy.Styles\n'
                                                 'Version: 0.2\n',
    'Fancy.Styles-0.2-py3.12.egg-info/installed-files.txt': '../fancy_styles.py\nPKG-INFO\n',
    'Fancy.Styles-0.2-py3.12.egg-info/entry_points.txt': ('[greetlib.styles]\n'
                                                          'fancy = fancy_styles:fancy [extra]\n'),
    'srcpkg/__init__.py': '',
    'srcpkg/plug.py': 'def shout(s):\n    return s * 2\n',
    'srcdist-0.3.egg-info/PKG-INFO': 'Metadata-Version: 1.1\nName: srcdist\nVersion: 0.3\n',
    'srcdist-0.3.egg-info/SOURCES.txt': ('setup.py\nsrc/srcpkg/__init__.py\nsrc/srcpkg/plug.py\n'
                                         'src/srcdist.egg-info/PKG-INFO\n'),
    'srcdist-0.3.egg-info/entry_points.txt': '[greet.extras]\nshout = srcpkg.plug:shout\n',
    'lonely_mod.py': 'LONELY = 1\n',
    'lonely_mod-1.5.egg-info': 'Metadata-Version: 1.1\nName: lonely-mod\nVersion: 1.5\n',
    'unused-9.dist-info/RECORD': 'unused/__init__.py,,\n',
    'unused-9.dist-info/METADATA': 'Metadata-Version: 2.1\nName: unused\nVersion: 9\n',
    'unused-9.dist-info/entry_points.txt': '[console_scripts]\nunused = unused:main\n',
}

PROGRAM = '''
    import importlib.metadata as md
    import greetlib
    import lonely_mod
    for name in ('greetlib', 'Fancy.Styles', 'fancy-styles', 'FANCY_styles', 'srcdist',
                 'Lonely_Mod'):
        d = md.distribution(name)
        print(name, d.metadata['Name'], d.version)
    print(md.version('greetlib'), sorted(str(f) for f in md.files('greetlib')))
    for name, style in sorted(greetlib.styles().items()):
        print(name, style('hi'))
    for ep in md.entry_points(group='greet.extras'):
        print(ep.name, ep.load()('x'))
    found = md.packages_distributions()
    print(sorted((k, v) for k, v in found.items()
                 if k in ('greetlib', 'fancy_styles', 'lonely_mod')))
    try:
        print(md.version('unused'))
    except md.PackageNotFoundError as e:
        print('not shipped:', e)
    '''


# The same through pkg_resources (setuptools' API, which Debian's older
# wrappers use).
PKG_RESOURCES_PROGRAM = '''
    import pkg_resources
    import greetlib
    import lonely_mod
    for name in ('greetlib', 'Fancy.Styles', 'fancy-styles', 'srcdist', 'lonely-mod'):
        d = pkg_resources.get_distribution(name)
        print(name, d.project_name, d.version)
    # resolve(): fancy's entry point names an extra that Fancy.Styles
    # does not declare, which load() would check.
    for ep in sorted(pkg_resources.iter_entry_points('greetlib.styles'), key=lambda e: e.name):
        print(ep.name, ep.resolve()('hi'))
    for ep in pkg_resources.iter_entry_points('greet.extras'):
        print(ep.name, ep.resolve()('x'))
    print(pkg_resources.load_entry_point('greetlib', 'greetlib.styles', 'loud')('x'))
    '''


def write_tree(root, files):
    for rel, body in files.items():
        write(os.path.join(root, rel), textwrap.dedent(body))


class DistributionIndexTests(Fixture):
    """The index of installed distributions, and the modules and
    metadata find_modules takes from it."""

    @classmethod
    def prepare(cls):
        cls.warm()
        cls.site = os.path.join(cls.tmp, 'site')
        write_tree(cls.site, SITE)

    def test_top_level_modules_from_every_layout(self):
        index = dists.Index([self.site])
        got = dict((d.key, (d.entry, sorted(d.tops))) for d in index.dists)
        self.assertEqual(got, {
            'greetlib': ('greetlib-1.0.dist-info', ['greetlib']),
            'fancy_styles': ('Fancy.Styles-0.2-py3.12.egg-info', ['fancy_styles']),
            'srcdist': ('srcdist-0.3.egg-info', ['srcpkg']),
            'lonely_mod': ('lonely_mod-1.5.egg-info', ['lonely_mod']),
            'unused': ('unused-9.dist-info', ['unused'])})
        self.assertEqual(index.named('FANCY-styles').entry_points,
                         [('greetlib.styles', 'fancy', 'fancy_styles')])
        self.assertIsNone(index.named('greet'))

    def test_first_of_a_name_on_the_path_wins(self):
        later = os.path.join(self.tmp, 'later')
        write(os.path.join(later, 'GreetLib-2.0.dist-info', 'top_level.txt'), 'other\n')
        write(os.path.join(later, 'second.egg-info', 'top_level.txt'), 'second\n')
        index = dists.Index([self.site, later])
        self.assertEqual(index.named('greetlib').path,
                         os.path.join(self.site, 'greetlib-1.0.dist-info'))
        self.assertEqual(index.named('second').tops, set(['second']))

    def test_wrapper_scripts_name_their_entry_point(self):
        cases = (
            ("load_entry_point('flake8==5.0.4', 'console_scripts', 'flake8')()",
             [('flake8', 'console_scripts', 'flake8')]),
            ("x = pkg_resources.load_entry_point('My.Dist>=1', 'gui_scripts', 'go')",
             [('My.Dist', 'gui_scripts', 'go')]),
            ("load_entry_point(requirement, 'console_scripts', 'flake8')", []),
            ("print('load_entry_point')", []),
        )
        for source, expected in cases:
            self.assertEqual(dists.wrapper_entry_points(source.encode('ascii')), expected, source)

    def collection(self, name, program, path_extra=True):
        d = os.path.join(self.tmp, name)
        write(os.path.join(d, 'main.py'), textwrap.dedent(program))
        saved = sys.path[:]
        if path_extra:
            sys.path.append(self.site)
        try:
            return finder.find_modules(os.path.join(d, 'main.py'), [], [], True, False,
                                       rules.load(), [], buildcache.Cache.open())
        finally:
            sys.path[:] = saved

    def test_entry_points_of_consumed_groups_are_collected(self):
        coll = self.collection('consumer', '''
            import greetlib, lonely_mod
            GROUP = "greet.extras"
            ''')
        for name in ('greetlib.styles', 'fancy_styles', 'srcpkg.plug'):
            self.assertIn(name, coll.modules)
        for name in ('greetlib.cli', 'unused'):
            self.assertNotIn(name, coll.modules)
        self.assertEqual(coll.distributions, ['fancy_styles', 'greetlib', 'srcdist'])
        shipped = sorted(set(rel.split('/')[0] for rel, _ in data.distribution_files(
            coll, finder.search_path(os.path.join(self.tmp, 'consumer', 'main.py')) +
            [self.site])))
        self.assertEqual(shipped, ['Fancy.Styles-0.2-py3.12.egg-info', 'greetlib-1.0.dist-info',
                                   'lonely_mod-1.5.egg-info', 'srcdist-0.3.egg-info'])

    def test_a_group_nobody_collected_consumes_brings_nothing(self):
        coll = self.collection('bystander', 'import lonely_mod\n')
        for name in ('greetlib', 'greetlib.styles', 'fancy_styles', 'srcpkg'):
            self.assertNotIn(name, coll.modules)
        self.assertEqual(coll.distributions, [])

    def test_wrapper_script_collects_its_entry_point(self):
        write(os.path.join(self.site, 'greetlib', 'main_cli.py'), 'def main():\n    return 0\n')
        with open(os.path.join(self.site, 'greetlib-1.0.dist-info', 'entry_points.txt'),
                  'a') as f:
            f.write('greet-ok = greetlib.main_cli:main\n')
        try:
            coll = self.collection('wrapper', '''
                import sys
                def load_entry_point(requirement, group, name):
                    return lambda: 0
                sys.exit(load_entry_point('greetlib==1.0', 'console_scripts', 'greet-ok')())
                ''')
        finally:
            write_tree(self.site, dict((k, v) for k, v in SITE.items()
                                       if k.startswith('greetlib-1.0.dist-info/entry')))
            os.unlink(os.path.join(self.site, 'greetlib', 'main_cli.py'))
        self.assertIn('greetlib.main_cli', coll.modules)
        self.assertNotIn('greetlib.cli', coll.modules)
        self.assertIn('greetlib', coll.distributions)


# A package with native libraries it loads by file name, a data
# directory outside it that a function names, and a linked data
# directory; a program with templates beside it.
NATIVE = {
    'native/__init__.py': 'import os\nHERE = os.path.dirname(__file__)\n',
    'native/_raw_x.cpython-311-x86_64-linux-gnu.so': 'not really ELF\n',
    'native/_raw_y.abi3.so': 'not really ELF\n',
    'native/notes.txt': 'data\n',
    'native/sub/__init__.py': '',
    'native/sub/_raw_z.so': 'not really ELF\n',
    'native/config.py': 'import os\ndef data_path():\n'
                        '    return os.path.join(os.path.dirname(os.path.dirname('
                        '    os.path.dirname(__file__))), "share", "native-data")\n',
    'templates/index.html': '<p>{{ x }}</p>\n',
    'templates/.hidden': 'x\n',
    'static/css/site.css': 'p {}\n',
}
NATIVE_RULES = '''
    [native]
    binaries = native/*.so
    data-dirs = native.config:data_path=native/data
    beside-script = templates static absent
    '''


class RuleDataTests(Fixture):
    """What rules bring beside modules: native libraries under their own
    names, a data directory a package's function names, directories
    beside the script; and a package's linked data directory."""

    @classmethod
    def prepare(cls):
        cls.warm()
        cls.app = os.path.join(cls.tmp, 'app')
        write_tree(cls.app, NATIVE)
        share = os.path.join(cls.tmp, 'share', 'native-data')
        write(os.path.join(share, 'matplotlibrc'), 'backend: agg\n')
        write(os.path.join(share, 'fonts', 'a.ttf'), 'font\n')
        linked = os.path.join(cls.tmp, 'share', 'locale-data')
        write(os.path.join(linked, 'de.dat'), 'de\n')
        os.symlink(linked, os.path.join(cls.app, 'native', 'locale-data'))
        os.symlink(os.path.join(cls.app, 'native'), os.path.join(linked, 'loop'))
        rules_file = os.path.join(cls.tmp, 'native.ini')
        write(rules_file, textwrap.dedent(NATIVE_RULES))
        script = os.path.join(cls.app, 'main.py')
        write(script, 'import native.sub\n')
        cls.script = script
        cls.coll = finder.find_modules(script, [], [], True, False, rules.load([rules_file]), [],
                                       buildcache.Cache.open())

    def test_native_libraries_keep_their_names(self):
        self.assertEqual(data.package_binaries(self.coll), [
            ('native/_raw_x.cpython-311-x86_64-linux-gnu.so',
             os.path.join(self.app, 'native', '_raw_x.cpython-311-x86_64-linux-gnu.so')),
            ('native/_raw_y.abi3.so', os.path.join(self.app, 'native', '_raw_y.abi3.so')),
            ('native/sub/_raw_z.so', os.path.join(self.app, 'native', 'sub', '_raw_z.so'))])

    def test_outside_data_and_linked_directories(self):
        path = finder.search_path(self.script)
        got = [rel for rel, _ in data.outside_data(self.coll, self.script, path)]
        self.assertEqual(got, ['native/data/fonts/a.ttf', 'native/data/matplotlibrc',
                               'static/css/site.css', 'templates/index.html'])
        got = [rel for rel, _ in data.outside_data(self.coll, self.script, path,
                                                   ['native/data/fonts/*'])]
        self.assertEqual(got, ['native/data/matplotlibrc', 'static/css/site.css',
                               'templates/index.html'])
        got = [rel for rel, _ in data.package_data(self.coll)]
        self.assertEqual(got, ['native/locale-data/de.dat', 'native/notes.txt'])

    def test_hidden_imports_by_pattern(self):
        # A package importing its plugins by computed names (Pillow's
        # PIL.NAMEImagePlugin): the modules directly below it matching.
        d = os.path.join(self.tmp, 'pattern')
        write_tree(d, {'plugs/__init__.py': '', 'plugs/AImagePlugin.py': '',
                       'plugs/BImagePlugin.py': 'import colorsys\n', 'plugs/other.py': '',
                       'plugs/sub/__init__.py': '', 'plugs/sub/CImagePlugin.py': '',
                       'main.py': 'import plugs\n',
                       'plugs.ini': '[plugs]\nhidden-imports = plugs.*ImagePlugin\n'})
        coll = finder.find_modules(os.path.join(d, 'main.py'), [], [], True, False,
                                   rules.load([os.path.join(d, 'plugs.ini')]), [],
                                   buildcache.Cache.open())
        self.assertEqual(sorted(m for m in coll.modules if m.startswith('plugs')),
                         ['plugs', 'plugs.AImagePlugin', 'plugs.BImagePlugin'])
        self.assertIn('colorsys', coll.modules)

    def test_rule_mistakes_are_errors(self):
        cases = (
            ('data-dirs = m:f', "a data directory is MODULE:FUNCTION=DEST, DEST a directory "
                                "of the work directory, not 'm:f'"),
            ('data-dirs = m=d', "a data directory is MODULE:FUNCTION=DEST, DEST a directory "
                                "of the work directory, not 'm=d'"),
            ('data-dirs = m:f=../up', "a data directory is MODULE:FUNCTION=DEST, DEST a "
                                      "directory of the work directory, not 'm:f=../up'"),
            ('beside-script = a/b', "beside-script takes directory names, not 'a/b'"),
        )
        for i, (line, message) in enumerate(cases):
            path = os.path.join(self.tmp, 'bad%d.ini' % i)
            write(path, '[a]\n%s\n' % line)
            with self.assertRaises(Failure) as cm:
                rules.load([path])
            self.assertEqual(str(cm.exception), '%s, section [a]: %s' % (path, message))


class MetadataProgramTests(Fixture):
    """A program reading the fake distributions' metadata and loading
    their entry points with importlib.metadata, frozen for Python 3 with
    no options (the site directory on PYTHONPATH), run with the
    installation hidden, and under the plain interpreter."""

    python = PYTHON3

    @classmethod
    def prepare(cls):
        if not PYTHON3:
            return
        cls.site = os.path.join(cls.tmp, 'site')
        write_tree(cls.site, SITE)
        cls.src = os.path.join(cls.tmp, 'src')
        write(os.path.join(cls.src, 'main.py'), textwrap.dedent(PROGRAM))
        cls.exe = os.path.join(cls.tmp, 'dist', 'main')
        cls.freeze('-q', '-o', cls.exe, os.path.join(cls.src, 'main.py'),
                   env={'PYTHONPATH': cls.site})

    def setUp(self):
        if not PYTHON3:
            self.skipTest('no Python 3 interpreter configured (ZOT_PYTHON3_EXE)')

    def test_metadata_and_entry_points_as_plain(self):
        # The plain interpreter sees the unused distribution too, and
        # greetlib's console script module: the frozen program has only
        # what it uses.
        plain = self.run_plain(os.path.join(self.src, 'main.py'), env={'PYTHONPATH': self.site})
        self.assertEqual(plain[0], 0, plain)
        self.assertIn('fancy *hi*', plain[1])
        frozen = self.run_frozen(self.exe)
        expected = plain[1].replace("'greetlib/cli.py', ", '').replace(
            '\n9\n', '\nnot shipped: No package metadata was found for unused\n')
        self.assertEqual(frozen, (0, expected, plain[2]))
        self.assertNotIn('greetlib.cli', Package(self.exe).names('x') + [''])


# Programs over Debian's packages that import modules by computed names:
# (name, the python3-* packages they need, source, arguments). Each
# prints what it did; the frozen program must print the same, with
# Debian's installation hidden.
DEBIAN_PROGRAMS = (
    ('sqla', ['python3-sqlalchemy'], '''
        import sqlalchemy as sa
        from sqlalchemy.orm import Session, declarative_base
        e = sa.create_engine("sqlite://")
        Base = declarative_base()
        class User(Base):
            __tablename__ = "users"
            id = sa.Column(sa.Integer, primary_key=True)
            name = sa.Column(sa.String)
        Base.metadata.create_all(e)
        with Session(e) as s:
            s.add_all([User(name="ann"), User(name="bob")])
            s.commit()
            print([u.name for u in s.query(User).filter(User.name > "b")])
        print(sa.select(User.name).where(User.id == 1))
        ''', []),
    ('pyg', ['python3-pygments'], '''
        from pygments import highlight
        from pygments.filters import get_filter_by_name
        from pygments.formatters import get_formatter_by_name
        from pygments.lexers import get_lexer_by_name, guess_lexer_for_filename
        from pygments.styles import get_all_styles
        lexer = get_lexer_by_name("python")
        lexer.add_filter(get_filter_by_name("keywordcase", case="upper"))
        print(highlight("def f(x):\\n    return x\\n", lexer,
                        get_formatter_by_name("html", style="monokai")))
        print(highlight("fn main() {}", guess_lexer_for_filename("a.rs", "fn main() {}"),
                        get_formatter_by_name("terminal256")))
        print(sorted(get_all_styles()))
        ''', []),
    ('pil', ['python3-pil'], '''
        import io
        from PIL import Image, ImageDraw
        im = Image.new("RGB", (40, 30), "red")
        ImageDraw.Draw(im).line((0, 0, 39, 29), fill="blue")
        for fmt in ("PNG", "JPEG", "WEBP", "GIF", "BMP", "TIFF", "ICO", "PPM"):
            b = io.BytesIO()
            im.save(b, fmt)
            b.seek(0)
            back = Image.open(b)
            back.load()
            print(fmt, back.format, back.size, back.mode)
        ''', []),
    ('crypto', ['python3-pycryptodome'], '''
        from Cryptodome.Cipher import AES
        from Cryptodome.Hash import SHA256
        from Cryptodome.Util.Padding import pad
        key = b"k" * 16
        print(AES.new(key, AES.MODE_ECB).encrypt(pad(b"hello", 16)).hex())
        print(AES.new(key, AES.MODE_CBC, iv=b"i" * 16).encrypt(pad(b"hello", 16)).hex())
        print(SHA256.new(b"x").hexdigest())
        ''', []),
    ('md', ['python3-markdown'], '''
        import markdown
        print(markdown.markdown("# T\\n\\n[TOC]\\n\\n## a\\n\\n*x* and ABBR\\n\\n*[ABBR]: An abbr",
                                extensions=["toc", "markdown.extensions.abbr", "extra"]))
        ''', []),
)

# Programs over packages that read data: from /usr/share (matplotlib,
# Babel), beside the script (Flask), their locales, templates and
# migrations (Django).
DEBIAN_DATA_PROGRAMS = (
    ('mpl', ['python3-matplotlib'], '''
        import os, sys
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        fig, ax = plt.subplots()
        ax.plot([1, 2, 3], [1, 4, 9], label="squares")
        ax.legend()
        ax.set_title("hello")
        for ext in ("png", "pdf", "svg"):
            fig.savefig(os.path.join(sys.argv[1], "out." + ext))
            print(ext, os.path.getsize(os.path.join(sys.argv[1], "out." + ext)) > 1000)
        print(matplotlib.get_backend(), matplotlib.rcParams["font.family"])
        print(os.path.isfile(os.path.join(matplotlib.get_data_path(), "matplotlibrc")))
        ''', ['.']),
    ('misc', ['python3-docutils', 'python3-babel', 'python3-dateutil', 'python3-tz',
              'python3-certifi', 'python3-jinja2'], '''
        import datetime, os
        import babel.dates, babel.numbers, certifi, dateutil.parser, dateutil.tz, jinja2, pytz
        import docutils.core
        print(docutils.core.publish_string("Title\\n=====\\n\\n*hi*", writer_name="html5")[-80:])
        print(docutils.core.publish_string("hi", writer_name="pseudoxml",
                                           settings_overrides={"language_code": "de"}))
        d = datetime.datetime(2020, 5, 17, 10, 30)
        print(babel.dates.format_datetime(d, locale="de_DE"),
              babel.numbers.format_currency(1234.5, "EUR", locale="fr_FR"))
        print(dateutil.parser.parse("2020-01-02T03:04:05+02:00"),
              dateutil.tz.gettz("Europe/Paris").utcoffset(d))
        print(pytz.timezone("America/New_York").localize(d).isoformat())
        print(os.path.exists(certifi.where()))
        print(jinja2.Environment().from_string("{{ x|upper }}").render(x="ok"))
        ''', []),
    ('flaskapp', ['python3-flask'], '''
        from flask import Flask, render_template
        app = Flask(__name__)
        @app.route("/")
        def index():
            return render_template("index.html", who="world")
        client = app.test_client()
        for url in ("/", "/static/site.css", "/missing"):
            r = client.get(url)
            print(url, r.status_code, r.data.decode()[:60].strip())
        ''', []),
    ('dj', ['python3-django'], '''
        import django
        from django.conf import settings
        settings.configure(
            SECRET_KEY="x", ROOT_URLCONF=__name__, ALLOWED_HOSTS=["*"], USE_I18N=True,
            LANGUAGE_CODE="fr",
            INSTALLED_APPS=["django.contrib.contenttypes", "django.contrib.auth",
                            "django.contrib.sessions", "django.contrib.admin",
                            "django.contrib.messages"],
            DATABASES={"default": {"ENGINE": "django.db.backends.sqlite3", "NAME": ":memory:"}},
            TEMPLATES=[{"BACKEND": "django.template.backends.django.DjangoTemplates",
                        "APP_DIRS": True, "OPTIONS": {"context_processors": [
                            "django.contrib.auth.context_processors.auth",
                            "django.contrib.messages.context_processors.messages",
                            "django.template.context_processors.request"]}}],
            MIDDLEWARE=["django.contrib.sessions.middleware.SessionMiddleware",
                        "django.contrib.auth.middleware.AuthenticationMiddleware",
                        "django.contrib.messages.middleware.MessageMiddleware"])
        django.setup()
        from django.contrib import admin
        from django.core.management import call_command
        from django.http import HttpResponse
        from django.test import Client
        from django.urls import path
        from django.utils.translation import gettext
        urlpatterns = [path("admin/", admin.site.urls),
                       path("", lambda r: HttpResponse(gettext("Yes")))]
        call_command("migrate", verbosity=0)
        call_command("check")
        from django.contrib.auth.models import User
        User.objects.create_user("ada")
        print(list(User.objects.values_list("username", flat=True)))
        client = Client()
        print(client.get("/").content)
        r = client.get("/admin/login/")
        print(r.status_code, len(r.content))
        from django.core.management import get_commands
        print(sorted(get_commands().items()))
        ''', []),
)

# Programs that open a window, run under a virtual X server (xvfb-run).
DEBIAN_WINDOW_PROGRAMS = (
    ('tk', ['python3-tk'], '''
        import tkinter
        root = tkinter.Tk()
        label = tkinter.Label(root, text="hello")
        label.pack()
        root.update()
        print(root.tk.eval("clock format 0 -gmt 1 -format %Y"), label.cget("text"),
              root.tk.eval("info patchlevel"))
        root.destroy()
        ''', []),
    # PyQt5's extension modules import PyQt5.sip and PyQt5.QtGui from C.
    ('qt', ['python3-pyqt5'], '''
        import sys
        from PyQt5.QtCore import QTimer
        from PyQt5.QtWidgets import QApplication, QLabel
        app = QApplication(sys.argv)
        label = QLabel("hello")
        label.show()
        QTimer.singleShot(100, app.quit)
        app.exec_()
        print(label.text(), app.platformName())
        ''', [], ['--hidden-import', 'PyQt5.sip', '--hidden-import', 'PyQt5.QtGui']),
)

# Installers' wrapper scripts of Debian's packages: (name, package,
# script, arguments).
DEBIAN_WRAPPERS = (
    ('flake8', 'flake8', '/usr/bin/flake8', ['--max-complexity', '1', 'lintme.py']),
    ('flake8-version', 'flake8', '/usr/bin/flake8', ['--version']),
    ('pygmentize', 'python3-pygments', '/usr/bin/pygmentize',
     ['-l', 'python', '-f', 'html', 'lintme.py']),
    ('http', 'httpie', '/usr/bin/http', ['--offline', 'GET', 'example.org/x', 'a==1']),
    # pylint registers its checkers and reporters by listing their
    # packages' directories.
    ('pylint', 'pylint', '/usr/bin/pylint',
     ['--exit-zero', '--persistent=n', '--score=n', '--jobs=1', 'pylintme.py']),
)
LINT_ME = 'import os\ndef f(x):\n    if x:\n        return 1\n    return 2\n'
# A file that imports nothing: pylint reads the modules a file imports from
# their sources, which a frozen pylint has none of.
PYLINT_ME = 'def f(x):\n    if x == None:\n        y = 1\n    return undefined_name \n'


def installed(package):
    """Whether the Debian package `package` is installed."""
    status, out, _ = run(['dpkg-query', '-W', '-f', '${Status}', package])
    return status == 0 and out.strip().endswith('installed')


class DebianFixture(Fixture):
    """Programs frozen with no options for Debian's python3.11, run with
    that installation hidden (its standard library, dist-packages, the
    data in /usr/share that its packages read, its executable and
    library) and compared with the plain interpreter: output and status.
    A program whose Debian packages are not installed is left out, and
    said so."""

    @classmethod
    def prepare(cls):
        # matplotlib's configuration directory, for the build (which asks
        # matplotlib for its data) and both runs.
        cls.saved_config_home = os.environ.get('XDG_CONFIG_HOME')
        os.environ['XDG_CONFIG_HOME'] = os.path.join(cls.tmp, 'config')
        cls.src = os.path.join(cls.tmp, 'src')
        cls.empty_file = os.path.join(cls.tmp, 'empty-file')
        write(cls.empty_file, '')
        write(os.path.join(cls.src, 'templates', 'index.html'), '<p>Hello {{ who }}</p>\n')
        write(os.path.join(cls.src, 'static', 'site.css'), 'p { color: red }\n')
        write(os.path.join(cls.elsewhere, 'lintme.py'), LINT_ME)
        write(os.path.join(cls.elsewhere, 'pylintme.py'), PYLINT_ME)

    @classmethod
    def tearDownClass(cls):
        if cls.saved_config_home is None:
            os.environ.pop('XDG_CONFIG_HOME', None)
        else:
            os.environ['XDG_CONFIG_HOME'] = cls.saved_config_home
        Fixture.tearDownClass.__func__(cls)

    def setUp(self):
        if not os.path.isfile(DEBIAN_PYTHON):
            self.skipTest('Debian\'s python3.11 is not installed')

    # What runs the plain and the frozen program (a virtual X server).
    prefix = []

    def compare(self, name, script, args, packages, options=()):
        missing = [p for p in packages if not installed(p)]
        if missing:
            return 'skipped: %s not installed' % ', '.join(missing)
        exe = os.path.join(self.tmp, 'dist', name)
        status, out, err = self.zotpack('-q', '--python', DEBIAN_PYTHON, '-o', exe,
                                        *(list(options) + [script]))
        self.assertEqual(status, 0, '%s: %s%s' % (name, out, err))
        plain = run(self.prefix + [DEBIAN_PYTHON, script] + args, self.elsewhere)
        self.assertEqual(plain[0], 0 if name != 'flake8' else 1, (name, plain))
        for f in os.listdir(self.elsewhere):
            if f.startswith('out.'):
                os.unlink(os.path.join(self.elsewhere, f))
        frozen = run_debian_hidden(self, self.prefix + [exe] + args, self.empty,
                                   self.empty_file, self.elsewhere)
        self.assertEqual(frozen, plain, name)
        return None

    def compare_all(self, cases):
        """compare() of each (name, packages, script, args[, options]) of
        `cases`."""
        skipped = []
        for case in cases:
            name, packages, script, args = case[:4]
            said = self.compare(name, script, args, packages, case[4] if case[4:] else ())
            if said:
                skipped.append((name, said))
        if skipped:
            sys.stderr.write('not run: %s\n' % skipped)

    def compare_programs(self, table):
        """compare_all() of the programs of `table` (name, packages,
        source, arguments[, options]), each written as NAME.py."""
        cases = []
        for row in table:
            script = os.path.join(self.src, row[0] + '.py')
            write(script, textwrap.dedent(row[2]))
            cases.append(row[:2] + (script,) + row[3:])
        self.compare_all(cases)


class DebianPackageTests(DebianFixture):
    """Programs over Debian's python3-* packages that import by computed
    names."""

    def test_programs_as_plain(self):
        self.compare_programs(DEBIAN_PROGRAMS)


class DebianDataTests(DebianFixture):
    """Programs over Debian's python3-* packages that read data."""

    def test_programs_as_plain(self):
        self.compare_programs(DEBIAN_DATA_PROGRAMS)


class DebianWindowTests(DebianFixture):
    """Programs over Debian's Tk, which reads Tcl's and Tk's scripts from
    the installation (/usr/share/tcltk, hidden), and PyQt5, whose Qt loads
    its platform plugin from Qt's (/usr/lib/x86_64-linux-gnu/qt5, hidden),
    under a virtual X server."""

    prefix = ['xvfb-run', '-a']

    def test_programs_as_plain(self):
        if not os.path.isfile('/usr/bin/xvfb-run'):
            self.skipTest('no xvfb-run (Debian package xvfb)')
        self.compare_programs(DEBIAN_WINDOW_PROGRAMS)


class DebianWrapperTests(DebianFixture):
    """Debian's wrapper scripts, which load their entry point through
    importlib.metadata; flake8's plugins of other distributions (mccabe's
    C90, which --max-complexity needs) come through the group flake8
    consumes."""

    def test_fake_distributions_through_pkg_resources(self):
        # The fake distributions of every layout on PYTHONPATH at build
        # time and for the plain run.
        if not installed('python3-pkg-resources'):
            self.skipTest('python3-pkg-resources is not installed')
        site = os.path.join(self.tmp, 'site')
        write_tree(site, SITE)
        script = os.path.join(self.src, 'resources.py')
        write(script, textwrap.dedent(PKG_RESOURCES_PROGRAM))
        exe = os.path.join(self.tmp, 'dist', 'resources')
        status, out, err = self.zotpack('-q', '--python', DEBIAN_PYTHON, '-o', exe, script,
                                        env={'PYTHONPATH': site})
        self.assertEqual(status, 0, out + err)
        plain = run([DEBIAN_PYTHON, script], self.elsewhere, env={'PYTHONPATH': site})
        self.assertEqual(plain[0], 0, plain)
        self.assertIn('fancy *hi*', plain[1])
        frozen = run_debian_hidden(self, [exe], self.empty, self.empty_file, self.elsewhere)
        self.assertEqual(frozen, plain)

    def test_wrapper_scripts_as_plain(self):
        cases = []
        for name, package, script, args in DEBIAN_WRAPPERS:
            if os.path.isfile(script):
                copy = os.path.join(self.src, name)
                shutil.copyfile(script, copy)
                cases.append((name, [package], copy, args))
            else:
                sys.stderr.write('not run: %s (no %s)\n' % (name, script))
        self.compare_all(cases)


if __name__ == '__main__':
    zotkit.main()
