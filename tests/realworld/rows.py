# The table of real programs that `make realworld` freezes and compares
# (run.py beside this file runs it). Each row is a program of ours in the
# directory of its name (its app.py and the files it reads beside it), or
# one of Debian's console scripts (/usr/bin/NAME) with input files from
# that directory; every one uses Debian's python3.11 and its python3-*
# packages as their users do. Syntax that Python 2.7 and 3.x both read.
#
# A row's fields:
#   name      the row's name
#   debs      the Debian packages it needs (make realworld installs them)
#   program   the directory under tests/realworld/ (default: the name)
#   script    a console script to freeze in place of PROGRAM/app.py
#   args      its arguments; '{server}' is the URL of the harness's HTTP
#             service on 127.0.0.1 (server=True)
#   inputs    files of the row's directory copied into the working
#             directory of both runs
#   display   run under Xvfb (xvfb-run), frozen and plain alike
#   normalise (regular expression, replacement, why) applied to the output
#             of both runs, for what legitimately differs between them
#   names_only  glob patterns of written files compared by name alone, with
#             the reason in `normalise`'s place: `names_why`
#   options   the smallest option set found that makes the row pass when
#             it fails with none, and `why` it needs them; `why` alone
#             says why no option mends the row when it fails
#   known     the one difference (the first failure line) a row shows by
#             design, which `why` explains: the row is "known" when it
#             differs by exactly that, and fails on any other difference
#   fast      seconds to freeze and run: also run by `make test` (the
#             ctest group zotpack.RealWorld)
#   timeout   seconds each run may take (default run.TIMEOUT)


class Row(object):
    def __init__(self, name, debs, program=None, script=None, args=(), inputs=(), display=False,
                 server=False, normalise=(), names_only=(), names_why='', options=(), why='',
                 known='', fast=False, timeout=None):
        self.name = name
        self.program = program or name
        self.debs = tuple(debs)
        self.script = script
        self.args = tuple(args)
        self.inputs = tuple(inputs)
        self.display = display
        self.server = server
        self.normalise = tuple(normalise)
        self.names_only = tuple(names_only)
        self.names_why = names_why
        self.options = tuple(options)
        self.why = why
        self.known = known
        self.fast = fast
        self.timeout = timeout


XLSX_WHY = 'an .xlsx file records when it was written (its properties and zip entries)'
MP = ('python3-minimal',)
CFFI = (['--hidden-import', '_cffi_backend'],
        "cryptography's bindings (cffi) import _cffi_backend from their C code")
LXML = (['--hidden-import', 'lxml._elementpath'], 'lxml.etree imports it from its C code')
SCIPY = ['--hidden-import=scipy.' + m for m in (
    'special._ufuncs_cxx', 'linalg.cython_lapack', 'linalg.cython_blas',
    'sparse.csgraph._validation', '_lib.messagestream', 'spatial.transform._rotation_groups',
    'special.cython_special')]
SCIPY_WHY = "SciPy's Cython modules import these from their C code"
MP_WHY = ("multiprocessing starts sys.executable, the frozen program, with its own arguments "
          "(-c 'from multiprocessing...' or --multiprocessing-fork) and the program takes them as "
          "its own: it starts over, and again, without end")

ROWS = (
    Row('numpy_stats', ['python3-numpy']),
    Row('scipy_science', ['python3-scipy'], options=SCIPY, why=SCIPY_WHY),
    Row('pandas_sales', ['python3-pandas'], options=['--collect', 'pandas._libs'],
        why="pandas' Cython modules import pandas._libs.* modules from their C code"),
    Row('matplotlib_chart', ['python3-matplotlib'],
        options=['--add-data', '/usr/share/matplotlib/mpl-data:matplotlib/mpl-data'],
        why="Debian keeps matplotlib's data outside the package, in /usr/share/matplotlib, where "
            'get_data_path() falls back when matplotlib/mpl-data is absent'),
    Row('pillow_images', ['python3-pil'], options=['--hidden-import', 'PIL.*'],
        why="PIL.Image.init() imports every format plugin by a name it holds in a list"),
    Row('lxml_catalog', ['python3-lxml'], options=LXML[0], why=LXML[1]),
    Row('yaml_config', ['python3-yaml'], fast=True),
    Row('requests_client', ['python3-requests', 'python3-certifi'], fast=True),
    Row('flask_testclient', ['python3-flask'],
        options=['--add-data', 'templates:templates', '--add-data', 'static:static'],
        why="the app's templates/ and static/, which Flask finds beside the module that makes "
            'the app'),
    Row('flask_server', ['python3-flask']),
    Row('django_testclient', ['python3-django']),
    Row('django_server', ['python3-django'], options=['--collect', 'django'],
        why='Django imports template tag libraries, handlers and applications by the names its '
            'settings hold (django.templatetags.i18n)'),
    Row('jinja2_report', ['python3-jinja2'], fast=True,
        options=['--add-data', 'templates:templates'],
        why='the templates are a directory the program finds from its own __file__; no import '
            'names them'),
    Row('click_cli', ['python3-click'], args=['add', 'pen', '--qty', '2'], fast=True),
    Row('cryptography_tools', ['python3-cryptography'], options=CFFI[0], why=CFFI[1]),
    Row('certifi_tls', ['python3-certifi', 'python3-cryptography'], options=CFFI[0], why=CFFI[1]),
    Row('dateutil_dates', ['python3-dateutil'], options=['--source'],
        why="the library's warning shows the source line that raised it "
            '(dateutil/zoneinfo/__init__.py:26), which only shipped sources give'),
    Row('pytz_zones', ['python3-tz'], fast=True),
    Row('babel_locale', ['python3-babel'],
        options=['--add-data', '/usr/share/python-babel-localedata/locale-data:babel/locale-data',
                 '--add-data', '/usr/share/python-babel-localedata/global.dat:babel'],
        why="Debian's babel/locale-data and babel/global.dat are symbolic links into "
            '/usr/share/python-babel-localedata, which the package data leaves out'),
    Row('sqlalchemy_orm', ['python3-sqlalchemy'],
        options=['--hidden-import', 'sqlalchemy.sql.default_comparator', '--hidden-import',
                 'sqlalchemy.dialects.sqlite.*'],
        why='SQLAlchemy imports its preloaded modules and its dialects by computed names'),
    Row('psutil_self', ['python3-psutil'], known='stdout: fds 5 (plain: fds 4)',
        why='the frozen program holds one descriptor more than the plain one: the lock on its '
            'run directory, which its processes inherit so that no sweep removes the directory '
            'of a live run (README, "Guarantees")'),
    Row('rich_console', ['python3-rich'], options=['--source'],
        why="rich's traceback renders the source lines of its frames with Syntax, which fails "
            'on a module without source (StopIteration in its lexer): only shipped sources '
            'give them'),
    Row('tqdm_progress', ['python3-tqdm']),
    Row('pygments_highlight', ['python3-pygments'], options=['--collect', 'pygments'],
        why='Pygments imports its lexers, formatters, styles and filters by the names its maps '
            'hold'),
    Row('pygmentize', ['python3-pygments'], script='/usr/bin/pygmentize',
        args=['-l', 'python', '-f', 'html', '-O', 'linenos=1', '-o', 'sample.html', 'sample.py'],
        inputs=['sample.py'], options=['--collect', 'pygments'],
        why="pygmentize reads the Pygments distribution's metadata, and Pygments imports its "
            'lexers and formatters by name'),
    Row('black', ['black'], script='/usr/bin/black', fast=True,
        args=['--diff', '--check', '--color', 'ugly.py', 'fine.py'], inputs=['ugly.py', 'fine.py'],
        normalise=[(r'(ugly\.py\s+)\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d+ \+0000', r'\1<mtime>',
                    'the diff header holds the time the file was copied and formatted')]),
    Row('flake8', ['flake8'], script='/usr/bin/flake8', args=['--max-complexity', '3', 'bad.py'],
        inputs=['bad.py'],
        options=['--collect', 'flake8', '--collect', 'mccabe'],
        why="flake8 finds itself and its plugins (mccabe for --max-complexity) through their "
            "distributions' metadata and entry points"),
    Row('pylint', ['pylint'], script='/usr/bin/pylint',
        args=['--persistent=n', '--score=n', '--jobs=1', 'bad.py', 'good.py'],
        inputs=['bad.py', 'good.py'],
        options=['--add-data', '/usr/lib/python3.11/os.py:lib/python3.11',
                 '--add-data', '/usr/lib/python3.11/re:re'],
        why="pylint's astroid reads the source of each module the linted files import, os's "
            "where the interpreter's frozen os names it (sys._stdlib_dir), re's from sys.path; "
            'the program ships no sources, and which it needs the linted files decide'),
    Row('docutils_rst', ['python3-docutils'], options=['--collect', 'docutils'],
        why='docutils imports its readers, parsers, writers and languages by computed names'),
    Row('ytdlp_offline', ['yt-dlp', 'python3-pycryptodome'], options=['--collect', 'Cryptodome'],
        why="PyCryptodome loads its native modules by file name from its package directory"),
    Row('ytdlp_cli', ['yt-dlp'], script='/usr/bin/yt-dlp', args=['--version'],
        options=['--collect', 'Cryptodome'],
        why="yt_dlp imports Cryptodome at start, which loads its native modules by file name"),
    Row('httpie', ['httpie'], script='/usr/bin/http', server=True,
        args=['--ignore-stdin', '--print=Bb', '--pretty=format', 'POST', '{server}/orders',
              'name=widget', 'qty:=2', 'X-Client:zot'],
        options=['--collect', 'httpie'], why="httpie reads its distribution's metadata"),
    Row('paramiko_ssh', ['python3-paramiko'], inputs=['host_rsa', 'user_ed25519'],
        options=CFFI[0], why=CFFI[1]),
    Row('openpyxl_workbook', ['python3-openpyxl'], names_only=['*.xlsx'], names_why=XLSX_WHY),
    Row('reportlab_pdf', ['python3-reportlab'],
        options=['--hidden-import', 'reportlab.rl_settings'],
        why='reportlab.rl_config imports it in a string it executes'),
    Row('markdown_docs', ['python3-markdown', 'python3-pygments'],
        options=['--hidden-import', 'html.parser'] + [
            '--hidden-import=markdown.extensions.' + e for e in (
                'toc', 'tables', 'fenced_code', 'footnotes', 'admonition', 'def_list', 'abbr')] + [
            '--hidden-import=pygments.lexers.python', '--hidden-import=pygments.formatters.html',
            '--hidden-import=pygments.styles.default'],
        why='Markdown finds html.parser with importlib.util.find_spec and imports extensions '
            '(and Pygments its lexer, formatter and style) by name'),
    Row('bs4_scrape', ['python3-bs4', 'python3-lxml', 'python3-html5lib'], options=LXML[0],
        why='without ' + LXML[0][1] + ' (' + LXML[1] + ') the lxml tree builder is not there'),
    Row('networkx_graph', ['python3-networkx', 'python3-scipy'],
        options=['--hidden-import', 'scipy.sparse.csgraph._validation'] + LXML[0],
        why=SCIPY_WHY + '; without ' + LXML[0][1] + ' write_graphml writes with ElementTree, '
        'other bytes'),
    Row('sympy_algebra', ['python3-sympy', 'python3-numpy'],
        options=['--hidden-import', 'sympy.matrices.expressions.sets'],
        why='its "from .sets import" is dropped because the top-level module sets (Python 2) '
            'was recorded missing'),
    Row('sklearn_iris', ['python3-sklearn']),
    Row('msgpack_stream', ['python3-msgpack'], fast=True),
    Row('metadata_plugins', ['python3-requests', 'python3-jinja2', 'python3-click',
                             'python3-pygments', 'python3-certifi', 'python3-pkg-resources'],
        options=['--collect', 'jinja2', '--collect', 'pygments'],
        why='pkgutil lists the modules of a package that were collected, and the program lists '
            "every module of Jinja2's and Pygments' as plugin discovery does: without the "
            'options jinja2.meta and jinja2.nativetypes, which nothing imports, and the packages '
            'pygments.lexers and pygments.formatters are not listed'),
    Row('aiohttp_app', ['python3-aiohttp']),
    Row('pyqt5_window', ['python3-pyqt5', 'xvfb', 'xauth'], display=True,
        why='PyQt5.QtCore imports PyQt5.sip from its C code, and Qt finds its xcb platform plugin '
            'only in its own installation (with --hidden-import PyQt5.sip: "Could not find the Qt '
            'platform plugin xcb")'),
    Row('tkinter_window', ['python3-tk', 'xvfb', 'xauth'], display=True,
        why="Tcl's library (init.tcl; Debian's /usr/share/tcltk/tcl8.6) is not shipped, and Tcl "
            'looks for it beside the executable unless TCL_LIBRARY says where'),
    Row('mp_fork', MP, program='mp_methods', args=['fork']),
    Row('mp_spawn', MP, program='mp_methods', args=['spawn'], why=MP_WHY),
    Row('mp_forkserver', MP, program='mp_methods', args=['forkserver'], why=MP_WHY),
)
