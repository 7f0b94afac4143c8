# The table of real programs that `make realworld` freezes and compares
# (run.py beside this file runs it). Each row is a program of ours in the
# directory of its name (its app.py and the files it reads beside it), or
# one of Debian's console scripts (/usr/bin/NAME) with input files from
# that directory; every one uses Debian's python3.11 and its python3-*
# packages as their users do. Syntax that Python 2.7 and 3.x both read.
#
# A row's fields:
#   name      the directory under tests/realworld/ and the row's name
#   debs      the Debian packages it needs (make realworld installs them)
#   script    a console script to freeze in place of NAME/app.py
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
#             it fails with none, and `why` it needs them
#   fast      seconds to freeze and run: also run by `make test` (the
#             ctest group zotpack.RealWorld)
#   timeout   seconds each run may take (default run.TIMEOUT)


class Row(object):
    def __init__(self, name, debs, script=None, args=(), inputs=(), display=False,
                 server=False, normalise=(), names_only=(), names_why='', options=(), why='',
                 fast=False, timeout=None):
        self.name = name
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
        self.fast = fast
        self.timeout = timeout


XLSX_WHY = 'an .xlsx file records when it was written (its properties and zip entries)'
MP = ('python3-minimal',)

ROWS = (
    Row('numpy_stats', ['python3-numpy']),
    Row('scipy_science', ['python3-scipy']),
    Row('pandas_sales', ['python3-pandas']),
    Row('matplotlib_chart', ['python3-matplotlib']),
    Row('pillow_images', ['python3-pil']),
    Row('lxml_catalog', ['python3-lxml']),
    Row('yaml_config', ['python3-yaml'], fast=True),
    Row('requests_client', ['python3-requests', 'python3-certifi']),
    Row('flask_testclient', ['python3-flask']),
    Row('flask_server', ['python3-flask']),
    Row('django_testclient', ['python3-django']),
    Row('django_server', ['python3-django']),
    Row('jinja2_report', ['python3-jinja2'], fast=True),
    Row('click_cli', ['python3-click'], args=['add', 'pen', '--qty', '2'], fast=True),
    Row('cryptography_tools', ['python3-cryptography']),
    Row('certifi_tls', ['python3-certifi', 'python3-cryptography']),
    Row('dateutil_dates', ['python3-dateutil'], fast=True),
    Row('pytz_zones', ['python3-tz'], fast=True),
    Row('babel_locale', ['python3-babel']),
    Row('sqlalchemy_orm', ['python3-sqlalchemy']),
    Row('psutil_self', ['python3-psutil']),
    Row('rich_console', ['python3-rich']),
    Row('tqdm_progress', ['python3-tqdm']),
    Row('pygments_highlight', ['python3-pygments']),
    Row('pygmentize', ['python3-pygments'], script='/usr/bin/pygmentize',
        args=['-l', 'python', '-f', 'html', '-O', 'linenos=1', '-o', 'sample.html', 'sample.py'],
        inputs=['sample.py']),
    Row('black', ['black'], script='/usr/bin/black',
        args=['--diff', '--check', '--color', 'ugly.py', 'fine.py'], inputs=['ugly.py', 'fine.py'],
        normalise=[(r'(ugly\.py\s+)\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d+ \+0000', r'\1<mtime>',
                    'the diff header holds the time the file was copied and formatted')]),
    Row('flake8', ['flake8'], script='/usr/bin/flake8', args=['--max-complexity', '3', 'bad.py'],
        inputs=['bad.py']),
    Row('pylint', ['pylint'], script='/usr/bin/pylint',
        args=['--persistent=n', '--score=n', '--jobs=1', 'bad.py', 'good.py'],
        inputs=['bad.py', 'good.py']),
    Row('docutils_rst', ['python3-docutils']),
    Row('ytdlp_offline', ['yt-dlp', 'python3-pycryptodome']),
    Row('ytdlp_cli', ['yt-dlp'], script='/usr/bin/yt-dlp', args=['--version']),
    Row('httpie', ['httpie'], script='/usr/bin/http', server=True,
        args=['--ignore-stdin', '--print=Bb', '--pretty=format', 'POST', '{server}/orders',
              'name=widget', 'qty:=2', 'X-Client:zot']),
    Row('paramiko_ssh', ['python3-paramiko'], inputs=['host_rsa', 'user_ed25519']),
    Row('openpyxl_workbook', ['python3-openpyxl'], names_only=['*.xlsx'], names_why=XLSX_WHY),
    Row('reportlab_pdf', ['python3-reportlab']),
    Row('markdown_docs', ['python3-markdown', 'python3-pygments']),
    Row('bs4_scrape', ['python3-bs4', 'python3-lxml', 'python3-html5lib']),
    Row('networkx_graph', ['python3-networkx', 'python3-scipy']),
    Row('sympy_algebra', ['python3-sympy', 'python3-numpy']),
    Row('sklearn_iris', ['python3-sklearn']),
    Row('msgpack_stream', ['python3-msgpack'], fast=True),
    Row('aiohttp_app', ['python3-aiohttp']),
    Row('pyqt5_window', ['python3-pyqt5', 'xvfb', 'xauth'], display=True),
    Row('tkinter_window', ['python3-tk', 'xvfb', 'xauth'], display=True),
    Row('mp_fork', MP),
    Row('mp_spawn', MP),
    Row('mp_forkserver', MP),
)
