"""Run-time fixes: functions that adapt a module to the module archive."""
# (The description stays a comment: a docstring is carried in every package.)
#
# They serve code that expects its modules as files in directories. A
# per-package rule names them as MODULE:FUNCTION; the script stub hands
# the bootstrap the pairs of the modules the program collected, and the
# importer calls FUNCTION(module) once MODULE has run. Every program's
# module archive holds this module, so it imports nothing itself: a fix
# takes the modules it uses through _module, modules that the package it
# fixes imports too. An import statement or an __import__ of a literal
# name here would have the module finder collect them, and `os` with its
# dozens of modules, for every program.


def _module(name):
    """The module `name`, imported by a name the module finder does not
    follow."""
    return __import__(name)


def lib2to3_fixer_names(refactor):
    """lib2to3.refactor lists a fixer package's fix_* modules with
    os.listdir of the package's directory; list them through the package's
    importer instead, which knows the archive."""

    def get_all_fix_names(fixer_pkg, remove_prefix=True):
        pkgutil = _module('pkgutil')  # lib2to3.pgen2.driver imports it
        pkg = __import__(fixer_pkg, [], [], ['*'])
        names = set()
        for _, name, ispkg in pkgutil.iter_modules(pkg.__path__):
            if name.startswith('fix_') and not ispkg:
                names.add(name[4:] if remove_prefix else name)
        return sorted(names)

    get_all_fix_names.__doc__ = refactor.get_all_fix_names.__doc__
    refactor.get_all_fix_names = get_all_fix_names


def _archive_name(path):
    """The name of `path` below the work directory, or None."""
    import _zotimport
    work = _zotimport.workdir  # absolute and normalised by the importer
    path = _zotimport.normalise(path)
    if path.startswith(work + '/'):
        return path[len(work) + 1:]
    return None


def pkg_resources_provider(pkg_resources):
    """Registers with pkg_resources (or a vendored copy of it) a resource
    provider for packages of the module archive: their resources are the
    files extracted beside the package's modules, then the archive's data
    items below the package's directory."""
    import _zotimport
    os = _module('os')  # pkg_resources imports it

    class ArchiveProvider(pkg_resources.DefaultProvider):
        def _items(self):
            return self.loader.archive.data  # '/'-separated names below the work directory

        def _item(self, path):
            name = _archive_name(path)
            return self._items().get(name) if name is not None else None

        def _children(self, path):
            name = _archive_name(path)
            if name is None:
                return set()
            prefix = name + '/' if name else ''
            return set(n[len(prefix):].split('/')[0]
                       for n in self._items() if n.startswith(prefix))

        def _has(self, path):
            return (os.path.exists(path) or self._item(path) is not None
                    or bool(self._children(path)))

        def _isdir(self, path):
            return os.path.isdir(path) or bool(self._children(path))

        def _listdir(self, path):
            names = set(self._children(path))
            if os.path.isdir(path):
                names.update(os.listdir(path))
            return sorted(names)

        def _get(self, path):
            if os.path.isfile(path):
                return pkg_resources.DefaultProvider._get(self, path)
            return self.loader.get_data(path)

        def get_resource_stream(self, manager, resource_name):
            path = self._fn(self.module_path, resource_name)
            if os.path.isfile(path):
                return open(path, 'rb')
            return pkg_resources.io.BytesIO(self._get(path))

        def get_resource_filename(self, manager, resource_name):
            # An archive item has no file of its own: it is written where it
            # would have been extracted, in the program's work directory.
            path = self._fn(self.module_path, resource_name)
            if not os.path.exists(path) and self._item(path) is not None:
                data = self._get(path)
                if not os.path.isdir(os.path.dirname(path)):
                    os.makedirs(os.path.dirname(path))
                with open(path, 'wb') as f:
                    f.write(data)
            return path

    pkg_resources.register_loader_type(_zotimport.ZotImporter, ArchiveProvider)


def importlib_files(common):
    """importlib.resources.files() of Python 3.9 asks no importer: it
    takes a package's directory on disk (or in a zip file). For a package
    of the module archive it takes the files of the importer's resource
    reader instead, as 3.10 and later do."""
    import _zotimport
    from_package = common.from_package

    def files(package):
        loader = package.__spec__.loader
        if isinstance(loader, _zotimport.ZotImporter):
            return loader.get_resource_reader(package.__spec__.name).files()
        return from_package(package)

    files.__doc__ = from_package.__doc__
    common.from_package = files


def pkgutil_work_directories(pkgutil):
    """A package of the module archive has two directories: its archive
    directory (PACKAGE?OFFSET/a/b, first on its __path__), which holds its
    modules, and its work directory (WORKDIR/a/b, where __file__ is), which
    holds its extension modules and data. pkgutil.iter_modules (and
    walk_packages, which calls it) given the work directory, as code that
    lists its plugins by os.path.dirname(__file__) gives it, lists the
    archive directory's modules as well, as it lists a package's
    directory under the interpreter."""
    import _zotimport
    iter_modules = pkgutil.iter_modules

    def archive_directories(path):
        items = []
        for item in path:
            if isinstance(item, str):
                rel = _archive_name(item)
                if rel:
                    name = rel.replace('/', '.')
                    for archive in list(_zotimport._archives.values()):
                        rec = archive.modules.get(name)
                        if rec is not None and rec[_zotimport.KIND] in ('p', 'n'):
                            items.append(archive.name + '/' + rel)
            items.append(item)
        return items

    def iter_modules_(path=None, prefix=''):
        return iter_modules(None if path is None else archive_directories(path), prefix)

    iter_modules_.__doc__ = iter_modules.__doc__
    pkgutil.iter_modules = iter_modules_


def linecache_sources(linecache):
    """A module of the module archive names its file by its path below its
    search directory (json/decoder.py), where linecache finds no file.
    When the package ships sources (zotpack --source, data items of those
    names), linecache takes the lines from there, for the callers that
    give it no module globals to ask the module's loader with (the
    interpreter's printing of a warning)."""
    import _zotimport
    updatecache = linecache.updatecache

    def updatecache_(filename, module_globals=None):
        lines = updatecache(filename, module_globals)
        if lines or not filename or filename[:1] == '<':
            return lines
        # Before 3.7 (and on 2.7) a warning names the module by its
        # __file__ in the work directory.
        name = _archive_name(filename) if filename.startswith('/') else filename
        for archive in list(_zotimport._archives.values()) if name else ():
            item = archive.data.get(name)
            if item is not None and filename.endswith('.py'):
                source = archive.read(item)
                if _zotimport.PY3:
                    source = _zotimport._external.decode_source(source)
                lines = [line + '\n' for line in source.splitlines()]
                linecache.cache[filename] = (len(source), None, lines, filename)
                return lines
        return lines

    updatecache_.__doc__ = updatecache.__doc__
    linecache.updatecache = updatecache_


def importlib_metadata_files(metadata):
    """A distribution's files() (and what derives from them,
    packages_distributions()) leave out, from Python 3.12 on, the files
    that do not exist; for metadata shipped to the work directory, a
    module of the module archive exists where its file would have been
    extracted ('pkg/mod.py', 'pkg/__init__.py'), as does an archive's
    data item. (importlib.metadata, or the importlib_metadata backport.)"""
    import _zotimport

    def in_archive(rel):
        stem = rel[:-3] if rel.endswith('.py') else None
        name = stem.replace('/', '.') if stem else None
        package = name is not None and name.endswith('.__init__')
        if package:
            name = name[:-len('.__init__')]
        for archive in list(_zotimport._archives.values()):
            if rel in archive.data:
                return True
            rec = archive.modules.get(name) if name else None
            if rec is not None and rec[_zotimport.KIND] == ('p' if package else 'm'):
                return True
        return False

    cls = metadata.PathDistribution
    locate_file = cls.locate_file

    def locate(self, path):
        found = locate_file(self, path)
        rel = _archive_name(str(found))
        if rel is None or found.exists() or not in_archive(rel):
            return found

        class Archived(type(found)):
            def exists(self, *args, **kwargs):
                return True
        return Archived(found)

    locate.__doc__ = locate_file.__doc__
    cls.locate_file = locate


def _tkinter_module():
    return _module('tkinter' if _module('sys').version_info[0] >= 3 else 'Tkinter')


def tcl_library_dir():
    """(Asked at build time, by a rule's data-dirs.) The directory of the
    Tcl scripts that this interpreter's Tcl reads at start (init.tcl)."""
    return _tkinter_module().Tcl().eval('info library')


def tk_library_dir():
    """(Asked at build time.) The directory of Tk's scripts (tk.tcl),
    beside Tcl's as every installation lays them out (tcl8.6, tk8.6):
    telling it from Tk itself would need a display."""
    os = _module('os')
    tcl = tcl_library_dir()
    return os.path.join(os.path.dirname(tcl), 'tk%s' % _tkinter_module().TkVersion)


def tkinter_libraries(tkinter):
    """Tcl and Tk find their scripts where the build machine's installation
    keeps them (/usr/share/tcltk), unless TCL_LIBRARY and TK_LIBRARY name
    other directories: those the program's work directory holds (rules.ini
    ships them as tcltk/tcl and tcltk/tk), unless the user set them. The
    variables are the interpreters' own interface, set before the first
    Tcl interpreter starts; child processes inherit them. Tcl modules
    (msgcat, which `clock` needs) are found below a library's tcl8
    directory in Debian's layout, through TCLX_Y_TM_PATH."""
    import _zotimport
    os = _module('os')
    work = '%s/tcltk/' % _zotimport.workdir
    modules = 'TCL%s_TM_PATH' % str(tkinter.TclVersion).replace('.', '_')
    for variable, path in (('TCL_LIBRARY', work + 'tcl'), ('TK_LIBRARY', work + 'tk'),
                           (modules, work + 'tcl/tcl8')):
        if variable not in os.environ and os.path.isdir(path):
            os.environ[variable] = path


def qt_plugins_dir():
    """(Asked at build time.) The directory of Qt's plugins (platforms/,
    imageformats/, ...) that PyQt5's Qt loads them from."""
    core = _module('PyQt5.QtCore').QtCore
    return core.QLibraryInfo.location(core.QLibraryInfo.PluginsPath)


def qt_plugin_path(qtcore):
    """Qt loads its plugins (the platform plugin every window needs) from
    the build machine's plugin directory, or from QT_PLUGIN_PATH: the
    copy in the program's work directory (rules.ini ships it as
    PyQt5/Qt5/plugins), unless the user set it. Read when the first
    application object starts; child processes inherit it."""
    import _zotimport
    os = _module('os')
    path = _zotimport.workdir + '/PyQt5/Qt5/plugins'
    if 'QT_PLUGIN_PATH' not in os.environ and os.path.isdir(path):
        os.environ['QT_PLUGIN_PATH'] = path


def django_commands(management):
    """Django lists an app's management commands with pkgutil.iter_modules
    of APP_DIR/management/commands, APP_DIR the directory of the app
    module's __file__: for a package of the module archive a directory of
    the work directory, which holds its data only. The commands of such a
    package are listed through the package's importer as well."""
    find = management.find_commands
    os = _module('os')  # django.core.management imports it

    def find_commands(management_dir):
        names = find(management_dir)
        rel = _archive_name(os.path.join(management_dir, 'commands'))
        if rel is None:
            return names
        try:
            package = __import__(rel.replace('/', '.'), {}, {}, ['_'])
        except ImportError:
            return names
        pkgutil = _module('pkgutil')  # django.core.management imports it
        for _, name, is_pkg in pkgutil.iter_modules(getattr(package, '__path__', [])):
            if not is_pkg and not name.startswith('_') and name not in names:
                names.append(name)
        return names

    find_commands.__doc__ = find.__doc__
    management.find_commands = find_commands


def _archive_submodules(directory):
    """When `directory` is the directory of a package of the module
    archive, its archive directory (PACKAGE?OFFSET/a/b, first on its
    __path__) or its work directory (WORKDIR/a/b): (the package's dotted
    name, (name, is package) of each module and subpackage the archive
    holds directly below it, sorted). Else None."""
    import _zotimport
    parts = _zotimport._split_item(directory)
    rel = parts[2] if parts is not None else _archive_name(directory)
    if not rel:
        return None
    package = rel.replace('/', '.')
    for archive in list(_zotimport._archives.values()):
        rec = archive.modules.get(package)
        if rec is not None and rec[_zotimport.KIND] == 'p':
            base = package + '.'
            kinds = dict((n[len(base):], r[_zotimport.KIND])
                         for n, r in archive.modules.items() if n.startswith(base))
            return package, sorted((n, kind in ('p', 'n')) for n, kind in kinds.items()
                                   if '.' not in n)
    return None


def pylint_plugins(utils):
    """pylint registers its checkers and reporters (and the plugins of
    pylint.extensions.initialize) with register_plugins(linter, DIR), DIR
    a package's __path__[0]: it lists DIR with os.listdir and loads each
    module and subpackage by its file's path. For a package of the module
    archive its modules and subpackages are listed in the archive and
    loaded by name, the name the file's path gives; a directory of files
    stays with pylint's own function."""
    register = utils.register_plugins
    modutils = utils.modutils  # astroid's, which pylint.utils.utils imports
    sys = _module('sys')

    def register_plugins(linter, directory):
        found = _archive_submodules(directory)
        if found is None:
            return register(linter, directory)
        package, names = found
        for name, is_package in names:
            try:
                module = modutils.load_module_from_name(package + '.' + name)
            except ImportError as exc:
                sys.stderr.write('Problem importing module %s: %s\n'
                                 % (name if is_package else name + '.py', exc))
            else:
                if hasattr(module, 'register'):
                    module.register(linter)
        return None

    register_plugins.__doc__ = register.__doc__
    utils.register_plugins = register_plugins
