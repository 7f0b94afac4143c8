# The build: from a parsed command line to the written outputs. It compiles
# the main script and the modules the finder reports into one module
# archive, gathers the extension modules, shared libraries and files to be
# extracted, and writes the package after a copy of the launcher without its
# debug information (or beside it, as NAME.pkg). A 3.x package also
# carries the start-up zip (zotpack/target.py).
import marshal
import os
import sys
import tempfile

from zotpack import PY3, RUNTIME_DIR, Failure, human, to_bytes
from zotpack import buildcache, collect, elf, finder, missing, output, progress, rules, target
from zotpack import data as pkgdata
from zotpack.archive import (DATA, MODULE, NAMESPACE, PACKAGE, SCRIPT, broken_item,
                             module_archive)
from zotpack.package import MAX_PACKAGE, package_bytes
from zotpack.storage import PLAIN, Storer


def compile_source(path, relname):
    return compile_text(collect.read_file(path), path, relname)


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
        source = collect.read_file(path)
        return cache.through('code', (buildcache.python_identity(), relname, source),
                             lambda: target.dumps(compile_text(source, path, relname)))
    with open(path, 'rb') as f:
        head = f.read(target.header_size())
        if head[:len(target.MAGIC)] != target.MAGIC:
            raise Failure('%s was compiled by another Python version' % path)
        return target.dumps(marshal.loads(f.read()))


# The environment variables naming the C modules built for the target's
# major version: the 2.7 build's, and the 3.x build's (one file serving
# 3.6-3.13).
MODULE_VARIABLES = {2: ('ZOTPACK_INIT_MODULE', 'ZOTPACK_AES_MODULE'),
                    3: ('ZOTPACK_INIT_MODULE3', 'ZOTPACK_AES_MODULE3')}


def tool_inputs(args):
    """(launcher, start-up module, cipher module or None), from the
    environment build/zotpack sets; the modules are those built for the
    target's major version."""
    launcher = os.environ.get('ZOTPACK_LAUNCHER')
    if not launcher or not os.path.isfile(launcher):
        raise Failure('the launcher executable is not found (ZOTPACK_LAUNCHER=%s); '
                      'run build/zotpack' % (launcher or ''))
    init_var, aes_var = MODULE_VARIABLES[sys.version_info[0]]
    init_module = os.environ.get(init_var)
    if not init_module or not os.path.isfile(init_module):
        raise Failure('the start-up module _zotinit.so is not found (%s=%s); '
                      'run build/zotpack' % (init_var, init_module or ''))
    aes_module = None
    if args.encrypt:
        aes_module = os.environ.get(aes_var)
        if not aes_module or not os.path.isfile(aes_module):
            raise Failure('--encrypt needs the cipher module AES.so (%s=%s)'
                          % (aes_var, aes_module or ''))
    return launcher, init_module, aes_module


def build(args):
    script = args.script
    if not os.path.isfile(script):
        raise Failure('script not found: %s' % script)
    base = os.path.basename(script)
    stem = base[:-3] if base.endswith('.py') else base
    name = args.name or stem
    if not name or '/' in name:
        raise Failure('bad program name: %r' % name)
    out_path = args.output or os.path.join('dist', name)
    launcher, init_module, aes_module = tool_inputs(args)
    for opt in args.option:
        if not opt:
            raise Failure('--option needs a value')
    compress = not args.no_compress
    cache = buildcache.Cache.open(not args.no_build_cache)
    storer = Storer(compress, aes_module, cache)
    libpython = collect.interpreter_library()
    outputs = [out_path] + ([out_path + '.pkg'] if args.side_file else [])
    added = collect.check_added_files(args, launcher)
    output.check_not_input(outputs, [script, launcher, init_module, aes_module, libpython] + added)
    main_code = compile_source(script, base)

    progress.stage('finding modules')
    coll = finder.find_modules(script, args.hidden_import, args.exclude, compress, args.encrypt,
                               rules.load(args.rules), args.collect, cache)
    missing.check(coll.missing, args.strict)

    # The module archive: modules, resources, the main script.
    progress.stage('compiling modules')
    items = []
    for mod in sorted(coll.modules):
        if PY3 and target.in_zip(mod):
            continue
        is_pkg, path = coll.modules[mod]
        rel = mod.replace('.', '/') + ('/__init__.py' if is_pkg else '.py')
        code = coll.archived.get(mod) or compiled(path, rel, cache)
        items.append((PACKAGE if is_pkg else MODULE, mod, code))
    for mod in sorted(coll.broken):
        if not (PY3 and target.in_zip(mod)):
            items.append(broken_item(mod, *coll.broken[mod]))
    items.extend((NAMESPACE, mod, b'') for mod in coll.namespaces)
    compiled_size = sum(len(i[2]) for i in items)
    resources = []
    for pair in args.add_resource:
        resources.extend(collect.expand_files(pair, '--add-resource'))
    for rel, src in sorted(resources):
        with open(src, 'rb') as f:
            items.append((DATA, rel, f.read()))
    items.append((SCRIPT, stem, target.dumps(main_code)))
    archive = module_archive(items, storer)

    scratch = tempfile.mkdtemp(prefix='zotpack-')
    try:
        files = {}  # work-directory name -> (type code, bytes, kind for the summary)

        def put(rel, typcd, data, kind):
            if rel in files:
                raise Failure('two files for %s in the work directory' % rel)
            files[rel] = (typcd, data, kind)

        progress.stage('collecting libraries')
        binaries = []
        for pair in args.add_binary:
            binaries.extend(collect.expand_files(pair, '--add-binary'))
        needers = [libpython] + sorted(coll.extensions.values()) + [s for _, s in binaries]
        needers += [init_module] + ([aes_module] if aes_module else [])
        needed = sorted(collect.shared_libraries(needers).items())
        # The launcher is copied stripped too: with its debug information
        # it would be most of a small program's size.
        binary = collect.binaries(needers + [path for _, path in needed] + [launcher],
                                  not args.no_strip, scratch, cache)
        exe = binary[launcher]
        put(os.path.basename(libpython), 'b', binary[libpython], 'library')
        for mod, path in sorted(coll.extensions.items()):
            put(mod.replace('.', '/') + '.so', 'b', binary[path], 'extension')
        for rel, src in binaries:
            put(rel, 'b', binary[src], 'binary')
        put('_zotinit.so', 'b', binary[init_module], 'extension')
        if aes_module:
            put('AES.so', 'b', binary[aes_module], 'extension')
        for soname, path in needed:
            if soname not in files:
                put(soname, 'b', binary[path], 'library')
        if PY3:
            has_zlib = 'zlib' in coll.extensions or 'zlib' in sys.builtin_module_names
            put(target.zip_name(), 'x', target.startup_zip(
                lambda path, rel: compiled(path, rel, cache), has_zlib), 'start-up')
        for pair in args.add_data:
            for rel, src in collect.expand_files(pair, '--add-data'):
                put(rel, 'x', collect.read_file(src), 'data')
        # What the program's packages and distributions bring; an --add-data
        # file of the same name is the user's choice and stays.
        for kind, found in (('package data', pkgdata.package_data(coll, args.exclude_data)),
                            ('metadata', pkgdata.distribution_files(
                                coll, finder.search_path(script)))):
            for rel, src in found:
                if rel not in files:
                    put(rel, 'x', collect.read_file(src), kind)
    finally:
        for f in os.listdir(scratch):
            os.unlink(os.path.join(scratch, f))
        os.rmdir(scratch)

    progress.stage('compressing entries')
    entries = []
    for rel in sorted(files):
        typcd, data, kind = files[rel]
        stored, form = storer.store(data, strong=rel == os.path.basename(libpython))
        entries.append((typcd, rel, stored, len(data), form))
    for opt in args.option:
        entries.append(('o', opt, b'', 0, PLAIN))
    for mod in finder.BOOT_MODULES:
        code = compile_source(os.path.join(RUNTIME_DIR, mod + '.py'), mod + '.py')
        data = target.pyc_header() + target.dumps(code)
        stored, form = storer.store(data, secret=True)
        entries.append(('m', mod, stored, len(data), form))
    entries.append(('z', 'modules', archive, len(archive), PLAIN))
    fixes = '{%s}' % ', '.join('%r: %r' % (m, f) for m, f in sorted(coll.fixes.items()))
    stub = to_bytes('__import__(%r).run(%r, %s)\n\0' % ('_zotboot', stem, fixes))
    stored, form = storer.store(stub, secret=True)
    entries.append(('s', stem, stored, len(stub), form))

    output.check_not_input(outputs, [p for _, p in coll.modules.values()]
                           + list(coll.extensions.values()))
    package = package_bytes(entries, cache=args.cache)
    if len(package) > MAX_PACKAGE or (not args.side_file and len(exe) + len(package) > MAX_PACKAGE):
        raise Failure('the package would exceed %d bytes' % MAX_PACKAGE)
    progress.stage('writing ' + out_path)
    if args.side_file:
        output.write_outputs([(out_path, exe, 0o777), (out_path + '.pkg', package, 0o666)])
    else:
        output.write_outputs([(out_path, exe + package, 0o777)])
    size = len(exe) + len(package)

    progress.finish()
    if not args.quiet:
        summary(coll, compiled_size, archive, files, out_path, args.side_file, size)


def summary(coll, compiled_size, archive, files, out_path, side_file, size):
    def count(kind):
        sel = [v[1] for v in files.values() if v[2] == kind]
        return len(sel), sum(len(d) for d in sel)

    out = sys.stdout
    out.write('zotpack: %d modules (%s compiled) in a module archive of %s\n'
              % (len(coll.modules), human(compiled_size), human(len(archive))))
    for kind, label in (('extension', 'extension modules'), ('library', 'shared libraries'),
                        ('binary', 'added binaries'), ('start-up', 'start-up zip'),
                        ('data', 'data files'),
                        ('package data', 'package data files'),
                        ('metadata', 'distribution metadata files')):
        n, total = count(kind)
        if n:
            out.write('zotpack: %d %s (%s)\n' % (n, label, human(total)))
    for line in missing.summary_lines(coll.missing):
        out.write('zotpack: %s\n' % line)
    libraries = sorted((rel, v[1]) for rel, v in files.items() if v[0] == 'b')
    out.write('zotpack: runs on %s\n' % elf.describe_glibc(elf.newest_glibc(libraries)))
    out.write('zotpack: wrote %s%s (%s)\n'
              % (out_path, ' and %s.pkg' % out_path if side_file else '', human(size)))
