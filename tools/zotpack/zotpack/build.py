"""The build: freeze(), from a program's main script to the outputs.

freeze writes the executable (and side file) in this interpreter, which
is the one frozen for.

Its stages, each a function below, in order:

  Job              the inputs, checked before any work
  find             the program's modules (zotpack/finder.py), and the check
                   of those not found
  archive_items    what the module archive holds: the modules compiled, the
                   --add-resource files, the main script
  work_files       the files extracted into the work directory: the
                   interpreter library, extension modules, the shared
                   libraries they need, --add-binary files, the start-up zip
                   of a 3.x package, --add-data files, package data and
                   distribution metadata; and the launcher's copy, all
                   without debug information unless asked
  package_entries  the package's entries: the work files stored, the
                   interpreter options, the boot modules, the module archive,
                   the script stub
  write            the package assembled and the outputs written: after the
                   launcher's copy, or beside it as NAME.pkg

The result is a Frozen, which says what was written (the command line's
summary prints it).
"""
import marshal
import os
import sys
import tempfile
import types

from zotpack import buildcache, contract, elf, finder, missing, target, weight
from zotpack import data as pkgdata
from zotpack.archive import (BROKEN, DATA, MODULE, NAMESPACE, PACKAGE, SCRIPT, broken_item,
                             module_archive)
from zotpack.base import PY3, RUNTIME_DIR, Failure, to_bytes
from zotpack.collect import (binaries, check_added_files, expand_files, interpreter_library,
                             read_file, shared_libraries)
from zotpack.contract import (PLAIN, TYPE_BINARY, TYPE_DATA, TYPE_MODULE, TYPE_MODULE_ARCHIVE,
                              TYPE_OPTION, TYPE_SCRIPT)
from zotpack.output import check_not_input, write_outputs
from zotpack.package import MAX_PACKAGE, assemble, cache_key_entry
from zotpack.progress import shown, stage
from zotpack.runtime import _zotimport
from zotpack.rules import load as load_rules
from zotpack.storage import Storer

# The environment variables from which the command line takes the
# launcher and the C modules (named in the messages refusing a missing
# one): the modules built for the target's major version, the 2.7
# build's, and the 3.x build's (one file serving 3.6-3.13).
LAUNCHER_VARIABLE = 'ZOTPACK_LAUNCHER'
MODULE_VARIABLES = {2: ('ZOTPACK_INIT_MODULE', 'ZOTPACK_AES_MODULE'),
                    3: ('ZOTPACK_INIT_MODULE3', 'ZOTPACK_AES_MODULE3')}

# The parameters of freeze that take a list of strings.
LIST_PARAMETERS = ('hidden_imports', 'excludes', 'collect', 'rules', 'exclude_data', 'add_data',
                   'add_resources', 'add_binaries', 'options')
STRINGS = (str, bytes) if PY3 else (basestring,)  # noqa: F821

# The kinds of work-directory files, as the summary counts them.
EXTENSION, LIBRARY, ADDED_BINARY, STARTUP, ADDED_DATA, PACKAGE_DATA, METADATA = (
    'extension', 'library', 'binary', 'start-up', 'data', 'package data', 'metadata')
# The archive's items that are modules.
MODULE_KINDS = (MODULE, PACKAGE, BROKEN, NAMESPACE)


class Frozen(object):
    """What freeze wrote.

    script        the main script's path, as given
    output        the executable's path
    side_file     the side file's path (the output's followed by .pkg), or None
    size          the bytes written in all
    modules       the sorted names of the modules the module archive holds
                  (compiled, broken or namespace packages)
    collected     the sorted names of the Python modules collected: those
                  compiled into the archive and, for 3.x, the start-up
                  zip's
    compiled_size the bytes of the modules' compiled code
    archive_size  the bytes of the module archive as stored
    missing       the modules not found, as missing.Missing records
    files         the work directory's files: (name, type code, length,
                  kind), sorted by name; kind is one of 'extension',
                  'library', 'binary', 'start-up', 'data', 'package data',
                  'metadata'
    entries       the package's table: (type code, name, stored length,
                  extracted length, storage form), in table order
    newest_glibc  (version, file name) of the newest C library version the
                  package's binaries need (elf.newest_glibc), or None
    packages      the third-party packages collected (top-level packages
                  of site directories, see zotpack/weight.py), heaviest
                  first: (name, bytes of compiled code, extension modules,
                  package data and the shared libraries only its
                  extension modules need, chain), chain as why() gives it
    imports       who imports what: {importer: [dotted names]}, an
                  importer being a module, '__main__' (the main script) or
                  an option or rule that collected modules
                  ('--hidden-import', '--collect', '(rule [NAME])',
                  '(start-up)')

    why(MODULE) gives the shortest chain of imports that brought MODULE in:
    ['__main__', ..., MODULE], or from an option or rule when the
    program's code does not reach it; None when MODULE was not collected.
    """

    def __init__(self, **fields):
        self.__dict__.update(fields)

    def why(self, module):
        """The chain of imports that brought `module` in (see the class)."""
        return self.collection.chain(module)

    def __repr__(self):
        return '<Frozen %s (%d bytes)>' % (self.output, self.size)


def freeze(script, output=None, name=None, side_file=False, hidden_imports=(), excludes=(),
           collect=(), rules=(), exclude_data=(), add_data=(), add_resources=(), add_binaries=(),
           strict=False, options=(), compress=True, strip=True, encrypt=False, cache=False,
           build_cache=True, launcher=None, init_module=None, aes_module=None, progress=None,
           source=False):
    """Freezes the program whose main script is `script` for this
    interpreter: writes `output` (default dist/NAME), a copy of the
    `launcher` with the package appended, or with `side_file` the package
    beside it as OUTPUT.pkg, and returns a Frozen. Raises Failure, with
    the message the command line prints, when it cannot; nothing is left
    behind then.

    The parameters are the command line's options: `name` --name;
    `hidden_imports`, `excludes`, `collect`, `rules` (files),
    `exclude_data`, `add_data`, `add_resources`, `add_binaries` ('SRC:DEST'
    strings) and `options` lists of what each --hidden-import, --exclude,
    --collect, --rules, --exclude-data, --add-data, --add-resource,
    --add-binary and --option gives; `strict`, `encrypt`, `cache` and
    `source` as --strict, --encrypt, --cache and --source; `compress`, `strip` and `build_cache`
    false as --no-compress, --no-strip and --no-build-cache. Relative paths
    are taken from the current directory.

    `launcher` is the launcher executable, `init_module` the start-up
    module _zotinit.so and `aes_module` the cipher module AES.so (needed
    with `encrypt` only), the modules built for this interpreter's major
    version.
    `progress` is the line to draw while the build runs, a
    progress.Progress (or an object with its start, stage, message and
    stop), or None; the build names its stages on it and writes its
    warnings through it, else to stderr.

    Modules are compiled as this process compiles: optimised under -O.
    So an 'O' option needs this interpreter run with -O, and -O an 'O'
    option. Under Python 3 string hashing must not be randomised
    (PYTHONHASHSEED=0), or the order of set constants varies from build to
    build."""
    with shown(progress):
        job = Job(script, output=output, name=name, side_file=side_file,
                  hidden_imports=hidden_imports, excludes=excludes, collect=collect, rules=rules,
                  exclude_data=exclude_data, add_data=add_data, add_resources=add_resources,
                  add_binaries=add_binaries, strict=strict, options=options, compress=compress,
                  strip=strip, encrypt=encrypt, cache=cache, build_cache=build_cache,
                  launcher=launcher, init_module=init_module, aes_module=aes_module,
                  source=source)
        coll = find(job)
        items = archive_items(job, coll)
        archive = module_archive(items, job.storer)
        exe, files = work_files(job, coll)
        entries = package_entries(job, coll, files, archive)
        size = write(job, coll, exe, entries)
    library_files = sorted((rel, data) for rel, (typcd, data, kind) in files.items()
                           if typcd == TYPE_BINARY)
    return Frozen(
        packages=weight.largest(coll, package_sizes(items, files, library_owners(job, coll)),
                                job.script, None),
        imports=dict((k, list(v)) for k, v in coll.imports.items()), collection=coll,
        script=job.script,
        output=job.output, side_file=job.side_file, size=size,
        modules=sorted(item[1] for item in items if item[0] in MODULE_KINDS),
        collected=sorted(coll.modules),
        compiled_size=sum(len(item[2]) for item in items if item[0] in MODULE_KINDS),
        archive_size=len(archive), missing=coll.missing,
        files=[(rel, typcd, len(data), kind)
               for rel, (typcd, data, kind) in sorted(files.items())],
        entries=[(typcd, entry_name, len(stored), length, form)
                 for typcd, entry_name, stored, length, form in entries],
        newest_glibc=elf.newest_glibc(library_files))


def library_owners(job, coll):
    """{library file name: the top-level names of the extension modules
    that need it}, None standing for the interpreter library, the
    tool's modules and --add-binary files."""
    resolver = elf.Resolver()
    owners = {}
    needers = [(mod.partition('.')[0], path) for mod, path in sorted(coll.extensions.items())]
    added = [src for pair in job.add_binaries for _, src in expand_files(pair, '--add-binary')]
    needers += [(None, path) for path in [job.libpython, job.init_module, job.aes_module] + added
                if path]
    for top, path in needers:
        try:
            needs, _ = resolver.needs(path)
        except elf.ElfError:
            continue  # warned about when the libraries were collected
        for soname, _ in needs:
            owners.setdefault(os.path.basename(soname), set()).add(top)
    return owners


def package_sizes(items, files, owners):
    """{top-level name: bytes} of the modules' compiled code, extension
    modules and package data that each top-level package adds, and of the
    shared libraries that only its extension modules need (`owners`, see
    library_owners)."""
    sizes = {}
    for kind, name, data in items:
        if kind in MODULE_KINDS:
            top = name.partition('.')[0]
            sizes[top] = sizes.get(top, 0) + len(data)
    for rel, (_, data, kind) in files.items():
        if kind in (EXTENSION, PACKAGE_DATA):
            top = rel.partition('/')[0].partition('.')[0]
        elif kind == LIBRARY and len(owners.get(rel, ())) == 1:
            top = list(owners[rel])[0]
        else:
            continue
        if top is not None:
            sizes[top] = sizes.get(top, 0) + len(data)
    return sizes


def compile_source(path, relname):
    """The code object of the source file `path`, compiled under the file
    name `relname`."""
    return compile_text(read_file(path), path, relname)


def compile_text(source, path, relname):
    """The code object of `source`, the bytes of the file `path`, read with
    universal newlines."""
    source = source.replace(b'\r\n', b'\n').replace(b'\r', b'\n')
    try:
        return compile(source, relname, 'exec', 0, True)
    except SyntaxError as e:
        raise Failure('cannot compile %s, line %s: %s' % (path, e.lineno, e.msg))
    except (TypeError, ValueError) as e:
        raise Failure('cannot compile %s: %s' % (path, e))


def compiled(path, relname, cache):
    """marshal data of a module's code object: its source compiled (through
    the build cache), or a compiled module without its source as it is."""
    if path.endswith('.py'):
        source = read_file(path)
        return cache.through('code', (buildcache.python_identity(), relname, source),
                             lambda: target.dumps(compile_text(source, path, relname)))
    with open(path, 'rb') as f:
        head = f.read(target.header_size())
        if head[:len(target.MAGIC)] != target.MAGIC:
            raise Failure('%s was compiled by another Python version' % path)
        return target.dumps(marshal.loads(f.read()))


def marked(data, rel):
    """The marshal data `data` of a module compiled under the file name
    `rel` with that name marked for the importer, which makes it the
    module's path in the work directory (see _zotimport.FILE_MARK): its
    code objects share one (on 2.7 interned) marked name, which marshal
    writes once. `data` as it is when a string constant of the module
    equals the name or the marked name, or when replacing the first
    occurrence of the name would not rename every code object alone."""
    mark = _zotimport.FILE_MARK + rel
    names, strings = _file_names_and_strings(data)
    if names != set([rel]) or (str, rel) in strings or (str, mark) in strings:
        return data
    name = mark if PY3 else intern(mark)  # noqa: F821

    def renamed(code):
        consts = tuple(renamed(c) if isinstance(c, types.CodeType) else c
                       for c in code.co_consts)
        return _zotimport.with_filename(code, name, consts)

    result = target.dumps(renamed(marshal.loads(data)))
    check = _zotimport.renamed_file(result, mark, mark + '/')
    if _file_names_and_strings(check) != (set([mark + '/']), strings):
        return data
    return result


def _file_names_and_strings(data):
    """(the file names of the code objects, the string constants as
    (type, value)) of marshal data of a code object. (On 2.7 a str and a
    unicode constant are never compared: that warns for non-ASCII bytes.)"""
    names, strings = set(), set()

    def walk(obj):
        if isinstance(obj, types.CodeType):
            names.add(obj.co_filename)
            walk(obj.co_consts)
        elif isinstance(obj, (tuple, frozenset)):
            for item in obj:
                walk(item)
        elif isinstance(obj, STRINGS):
            strings.add((type(obj), obj))

    walk(marshal.loads(data))
    return names, strings


def tool_files(launcher, init_module, aes_module, encrypt):
    """Checks that the launcher, the start-up module and (for `encrypt`)
    the cipher module are files; the messages name the variables the
    command line takes them from."""
    if not launcher or not os.path.isfile(launcher):
        raise Failure('the launcher executable is not found (%s=%s); run build/zotpack'
                      % (LAUNCHER_VARIABLE, launcher or ''))
    init_variable, aes_variable = MODULE_VARIABLES[sys.version_info[0]]
    if not init_module or not os.path.isfile(init_module):
        raise Failure('the start-up module _zotinit.so is not found (%s=%s); run build/zotpack'
                      % (init_variable, init_module or ''))
    if encrypt and (not aes_module or not os.path.isfile(aes_module)):
        raise Failure('--encrypt needs the cipher module AES.so (%s=%s)'
                      % (aes_variable, aes_module or ''))


def check_options(options):
    """Checks the interpreter options: none empty, and an 'O' option
    exactly when this process compiles optimised."""
    for opt in options:
        if not opt:
            raise Failure('--option needs a value')
    optimise = any(opt.startswith('O') for opt in options)
    if optimise and not sys.flags.optimize:
        raise Failure("an 'O' option needs the modules compiled optimised: "
                      "freeze under python -O")
    if sys.flags.optimize and not optimise:
        raise Failure("under python -O the modules compile optimised: "
                      "freeze with an 'O' option, or without -O")


class Job(object):
    """A build's inputs (freeze's parameters), checked before any work, and
    what the stages share: the program's name, the outputs, the
    interpreter library, the build cache and the storer."""

    def __init__(self, script, **params):
        if not contract.supported(sys.version_info):
            raise Failure('zotpack needs Python %s, not %s'
                          % (contract.supported_text(), contract.version_text(sys.version_info)))
        for parameter in LIST_PARAMETERS:
            if isinstance(params[parameter], STRINGS):
                raise Failure('%s takes a list of strings, not the string %r'
                              % (parameter, params[parameter]))
            params[parameter] = list(params[parameter] or ())
        # The parameters as they are; those the checks resolve (output,
        # side_file, aes_module, build_cache) are replaced below.
        self.__dict__.update(params)
        self.script = script
        if not os.path.isfile(script):
            raise Failure('script not found: %s' % script)
        self.base = os.path.basename(script)
        self.stem = self.base[:-3] if self.base.endswith('.py') else self.base
        name = self.name or self.stem
        if not name or '/' in name:
            raise Failure('bad program name: %r' % name)
        self.output = self.output or os.path.join('dist', name)
        self.side_file = self.output + '.pkg' if self.side_file else None
        self.outputs = [self.output] + ([self.side_file] if self.side_file else [])
        tool_files(self.launcher, self.init_module, self.aes_module, self.encrypt)
        if not self.encrypt:
            self.aes_module = None
        check_options(self.options)
        self.build_cache = buildcache.Cache.open(self.build_cache)
        self.storer = Storer(self.compress, self.aes_module, self.build_cache)
        self.libpython = interpreter_library()
        added = check_added_files(self.add_data, self.add_resources, self.add_binaries,
                                  self.launcher, self.side_file is not None, self.compress)
        check_not_input(self.outputs, [script, self.launcher, self.init_module, self.aes_module,
                                       self.libpython] + added)
        self.main_code = compile_source(script, self.base)


def find(job):
    """The Collection of the program's modules; the missing ones of its
    own code warned about, or with --strict refused."""
    stage('finding modules')
    coll = finder.find_modules(job.script, job.hidden_imports, job.excludes, job.compress,
                               job.encrypt, load_rules(job.rules), job.collect, job.build_cache)
    missing.check(coll.missing, job.strict)
    return coll


def archive_items(job, coll):
    """The module archive's items (kind, name, data): the modules compiled
    (on 3.x without those the start-up zip serves), those that do not
    compile, the namespace packages, the --add-resource files and the main
    script."""
    stage('compiling modules')
    items = []
    for mod in sorted(coll.modules):
        if PY3 and target.in_zip(mod):
            continue
        is_pkg, path = coll.modules[mod]
        rel = mod.replace('.', '/') + ('/__init__.py' if is_pkg else '.py')
        code = coll.archived.get(mod) or compiled(path, rel, job.build_cache)
        code = job.build_cache.through(
            'marked', (buildcache.python_identity(), _zotimport.FILE_MARK, rel, code),
            lambda: marked(code, rel))
        items.append((PACKAGE if is_pkg else MODULE, mod, code))
        if job.source and path.endswith('.py'):
            # Its source, under the name its code objects give its file:
            # the importer's get_source reads it.
            items.append((DATA, rel, read_file(path)))
    for mod in sorted(coll.broken):
        if not (PY3 and target.in_zip(mod)):
            items.append(broken_item(mod, *coll.broken[mod]))
    items.extend((NAMESPACE, mod, b'') for mod in coll.namespaces)
    resources = []
    for pair in job.add_resources:
        resources.extend(expand_files(pair, '--add-resource'))
    for rel, src in sorted(resources):
        items.append((DATA, rel, read_file(src)))
    items.append((SCRIPT, job.stem, target.dumps(job.main_code)))
    return items


def work_files(job, coll):
    """(the launcher's bytes, {work-directory name: (type code, bytes,
    kind)}): the binaries stripped unless asked not to, each name once."""
    stage('collecting libraries')
    files = {}

    def put(rel, typcd, data, kind):
        if rel in files:
            raise Failure('two files for %s in the work directory' % rel)
        files[rel] = (typcd, data, kind)

    added = []
    for pair in job.add_binaries:
        added.extend(expand_files(pair, '--add-binary'))
    # A shared library among the data from outside the packages (Qt's
    # plugins) is a binary too: stripped, with the libraries it needs.
    search = finder.search_path(job.script)
    outside = pkgdata.outside_data(coll, job.script, search, job.exclude_data)
    package_binaries = pkgdata.package_binaries(coll) + [
        (rel, src) for rel, src in outside if pkgdata.is_elf(src)]
    needers = [job.libpython] + sorted(coll.extensions.values()) + [src for _, src in added]
    needers += [src for _, src in package_binaries]
    needers += [job.init_module] + ([job.aes_module] if job.aes_module else [])
    needed = sorted(shared_libraries(needers).items())
    # The launcher is copied stripped too: with its debug information it
    # would be most of a small program's size.
    scratch = tempfile.mkdtemp(prefix='zotpack-')
    try:
        binary = binaries(needers + [path for _, path in needed] + [job.launcher], job.strip,
                          scratch, job.build_cache)
    finally:
        for f in os.listdir(scratch):
            os.unlink(os.path.join(scratch, f))
        os.rmdir(scratch)
    put(os.path.basename(job.libpython), TYPE_BINARY, binary[job.libpython], LIBRARY)
    for mod, path in sorted(coll.extensions.items()):
        put(mod.replace('.', '/') + '.so', TYPE_BINARY, binary[path], EXTENSION)
    for rel, src in added:
        put(rel, TYPE_BINARY, binary[src], ADDED_BINARY)
    for rel, src in package_binaries:
        if rel not in files:
            put(rel, TYPE_BINARY, binary[src], LIBRARY)
    put('_zotinit.so', TYPE_BINARY, binary[job.init_module], EXTENSION)
    if job.aes_module:
        put('AES.so', TYPE_BINARY, binary[job.aes_module], EXTENSION)
    for soname, path in needed:
        if soname not in files:
            put(soname, TYPE_BINARY, binary[path], LIBRARY)
    if PY3:
        has_zlib = 'zlib' in coll.extensions or 'zlib' in sys.builtin_module_names
        put(target.zip_name(), TYPE_DATA, target.startup_zip(
            lambda path, rel: compiled(path, rel, job.build_cache), has_zlib), STARTUP)
    for pair in job.add_data:
        for rel, src in expand_files(pair, '--add-data'):
            put(rel, TYPE_DATA, read_file(src), ADDED_DATA)
    if job.source and job.base not in files:
        # The script lives in the work directory: its source beside it.
        put(job.base, TYPE_DATA, read_file(job.script), ADDED_DATA)
    # What the program's packages and distributions bring; an --add-data
    # file of the same name is the user's choice and stays.
    package_data = pkgdata.package_data(coll, job.exclude_data)
    package_data += [(rel, src) for rel, src in outside if not pkgdata.is_elf(src)]
    for kind, found in ((PACKAGE_DATA, package_data),
                        (METADATA, pkgdata.distribution_files(coll, search))):
        for rel, src in found:
            if rel not in files:
                put(rel, TYPE_DATA, read_file(src), kind)
    return binary[job.launcher], files


def package_entries(job, coll, files, archive):
    """The package's entries (type code, name, stored bytes, extracted
    length, form), in table order: the work files by name, the options,
    the boot modules, the module archive and the script stub that runs
    the main script through the bootstrap."""
    stage('compressing entries')
    entries = []
    for rel in sorted(files):
        typcd, data, kind = files[rel]
        stored, form = job.storer.store(data, strong=rel == os.path.basename(job.libpython))
        entries.append((typcd, rel, stored, len(data), form))
    for opt in job.options:
        entries.append((TYPE_OPTION, opt, b'', 0, PLAIN))
    for mod in finder.BOOT_MODULES:
        code = compile_source(os.path.join(RUNTIME_DIR, mod + '.py'), mod + '.py')
        data = target.pyc_header() + target.dumps(code)
        # The launcher runs these as they are: damage must show as damage.
        stored, form = job.storer.store(data, secret=True, checked=True)
        entries.append((TYPE_MODULE, mod, stored, len(data), form))
    entries.append((TYPE_MODULE_ARCHIVE, 'modules', archive, len(archive), PLAIN))
    fixes = '{%s}' % ', '.join('%r: %r' % (m, f) for m, f in sorted(coll.fixes.items()))
    stub = to_bytes('__import__(%r).run(%r, %s)\n\0' % ('_zotboot', job.stem, fixes))
    stored, form = job.storer.store(stub, secret=True, checked=True)
    entries.append((TYPE_SCRIPT, job.stem, stored, len(stub), form))
    if job.cache:
        entries.append(cache_key_entry(entries))
    return entries


def write(job, coll, exe, entries):
    """Writes the outputs (none may be an input, the collected modules
    included) and returns the bytes written."""
    check_not_input(job.outputs, [p for _, p in coll.modules.values()]
                    + list(coll.extensions.values()))
    package = assemble(entries)
    if len(package) > MAX_PACKAGE or (not job.side_file and len(exe) + len(package) > MAX_PACKAGE):
        raise Failure('the package would exceed %d bytes' % MAX_PACKAGE)
    stage('writing ' + job.output)
    if job.side_file:
        write_outputs([(job.output, exe, 0o777), (job.side_file, package, 0o666)])
    else:
        write_outputs([(job.output, exe + package, 0o777)])
    return len(exe) + len(package)
