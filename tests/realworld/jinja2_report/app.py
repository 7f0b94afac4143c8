# Reports rendered from templates kept in a directory beside the script:
# inheritance, macros, includes, filters of our own, autoescaping and a
# sandboxed template, as a static-site generator uses Jinja2.
import os

from jinja2 import (ChoiceLoader, DictLoader, Environment, FileSystemLoader, StrictUndefined,
                    UndefinedError, select_autoescape)
from jinja2.sandbox import SandboxedEnvironment

HERE = os.path.dirname(os.path.abspath(__file__))
env = Environment(
    loader=ChoiceLoader([FileSystemLoader(os.path.join(HERE, 'templates')),
                         DictLoader({'footer.html': '<footer>{{ year }}</footer>'})]),
    autoescape=select_autoescape(['html']), undefined=StrictUndefined, trim_blocks=True,
    lstrip_blocks=True)
env.filters['money'] = lambda v: '%.2f EUR' % v
rows = [{'name': 'Widget <b>', 'price': 2.5}, {'name': 'Gadget', 'price': 10}]
out = env.get_template('report.html').render(title='Q1', rows=rows, year=2023)
print(out)
with open('report.html', 'w') as f:
    f.write(out)
print(sorted(env.list_templates()))
try:
    env.from_string('{{ missing }}').render()
except UndefinedError as e:
    print('undefined:', e)
sandbox = SandboxedEnvironment()
print(sandbox.from_string('{{ 6 * 7 }} {{ "a,b"|replace(",", ";") }}').render())
print(env.from_string('{% for k, v in d|dictsort %}{{ k }}={{ v }} {% endfor %}').render(
    d={'b': 2, 'a': 1}))
