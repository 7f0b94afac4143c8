"""What each collected package weighs, and what brought it in.

A build's summary names the largest third-party packages it collected
(top-level packages found in a site-packages or dist-packages directory,
not the program's own code) with the bytes they add to the package: their
modules' compiled code, their extension modules and their package data.
Beside each, the import that brought it in: the last step of the shortest
chain of imports from the main script (finder.Collection.chain) that is
made by the program's own code, as "app.py imports tqdm". `zotpack --why
MODULE` prints the whole chain.

The program's own code is what missing.py calls so: the main script, the
files below its directory, and files outside the interpreter's
installation and the user's site directory.
"""
import os

from zotpack import missing

SITE_DIRS = ('site-packages', 'dist-packages')


def is_own_file(path, script, installation=missing.INSTALLATION):
    """Whether the module file `path` is the program's own code."""
    if not path:
        return False
    path = os.path.realpath(path)
    root = os.path.realpath(os.path.dirname(os.path.abspath(script)))
    return missing.under(path, root) or not any(
        missing.under(path, os.path.realpath(i)) for i in installation)


def module_file(coll, name):
    """The file of the collected module `name`, or None."""
    if name in coll.modules:
        return coll.modules[name][1]
    return coll.extensions.get(name)


def third_party(coll, script, installation=missing.INSTALLATION):
    """The top-level names of the collected modules found in a site
    directory and not the program's own, sorted."""
    tops = set()
    for name in list(coll.modules) + list(coll.extensions):
        path = module_file(coll, name)
        parts = os.path.realpath(path).split(os.sep) if path else []
        if any(d in parts for d in SITE_DIRS) and not is_own_file(path, script, installation):
            tops.add(name.partition('.')[0])
    return sorted(tops)


def display(name, script):
    """A chain's member as the user knows it: the script's file name for
    '__main__'."""
    return os.path.basename(script) if name == '__main__' else name


def describe(chain, script):
    """'app.py -> pandas -> numpy'."""
    return ' -> '.join(display(n, script) for n in chain)


def brought_in_by(coll, chain, script, installation=missing.INSTALLATION):
    """(importer, imported) of the last step of `chain` made by the
    program's own code (its code importing a module that is not its own),
    or of the chain's first step when it does not start in the program."""
    if not chain or len(chain) < 2:
        return None
    if chain[0] != '__main__':
        return chain[0], chain[1]
    step = (chain[0], chain[1])
    for importer, imported in zip(chain, chain[1:]):
        path = module_file(coll, importer)
        if importer == '__main__' or is_own_file(path, script, installation):
            step = (importer, imported)
        else:
            break
    return step


def largest(coll, sizes, script, count=5, installation=missing.INSTALLATION):
    """[(top-level name, bytes, chain)] of the `count` third-party packages
    that weigh most, heaviest first; `sizes` is {top-level name: bytes}."""
    tops = third_party(coll, script, installation)
    ranked = sorted(tops, key=lambda t: (-sizes.get(t, 0), t))[:count]  # None: all
    return [(t, sizes.get(t, 0), coll.chain(t)) for t in ranked]


def summary_line(coll, top, size, chain, script, human):
    """The summary's line on a package: its size, the import of the
    program's own code that brought it in and, when another, the import
    that reached the package."""
    step = brought_in_by(coll, chain, script)
    steps = []
    if step is not None:
        steps.append(step)
        if chain[-2:] != list(step):
            steps.append(tuple(chain[-2:]))
    how = ', '.join(('%s imports %s' % (display(a, script), b)) if a == '__main__' or
                    a in coll.modules or a in coll.extensions else '%s collects %s' % (a, b)
                    for a, b in steps) or 'collected'
    return 'package %s: %s (%s; zotpack --why %s)' % (top, human(size), how, top)
