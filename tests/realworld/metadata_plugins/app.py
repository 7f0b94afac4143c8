# What programs ask at run time of the distributions and packages they
# use: versions, requirements and entry points through importlib.metadata
# and pkg_resources, the modules of a package listed with pkgutil (how
# plugins are discovered), and a package's data through
# importlib.resources.
import importlib.metadata as metadata
import importlib.resources
import pkgutil
import re

import certifi
import click
import jinja2
import pkg_resources
import pygments
import requests

for dist in ('requests', 'Jinja2', 'click', 'Pygments', 'certifi'):
    print(dist, metadata.version(dist) == pkg_resources.get_distribution(dist).version)
requires = metadata.requires('requests') or []
print('requests', requests.__version__ == metadata.version('requests'),
      sorted(set(re.split(r'[ ;<>=!\[]', r)[0] for r in requires)))
print('click summary', metadata.metadata('click')['Summary'])
pygments_eps = sorted((ep.group, ep.name) for ep in metadata.distribution('Pygments').entry_points)
print('pygments entry points', pygments_eps)
print('console scripts of Pygments',
      [ep.name for ep in metadata.entry_points(group='console_scripts') if ep.name == 'pygmentize'])
print('jinja2 modules', sorted(m.name for m in pkgutil.iter_modules(jinja2.__path__)))
walked = pkgutil.walk_packages(pygments.__path__, 'pygments.')
print('pygments packages', sorted(m.name for m in walked if m.ispkg))
bundle = importlib.resources.files('certifi').joinpath('cacert.pem')
print('cacert', bundle.is_file(), bundle.read_text().count('BEGIN CERTIFICATE') > 100,
      certifi.where())
print('click', click.__name__, pkg_resources.resource_exists('jinja2', 'py.typed'))
