# A report rendered with rich on a recorded console of fixed width: a
# table, a tree, a panel, Markdown, syntax highlighting, a traceback and a
# progress bar, exported as text and HTML.
from rich.console import Console
from rich.markdown import Markdown
from rich.panel import Panel
from rich.pretty import Pretty
from rich.syntax import Syntax
from rich.table import Table
from rich.traceback import Traceback
from rich.tree import Tree

console = Console(record=True, width=72, color_system='truecolor', force_terminal=True,
                  legacy_windows=False)
table = Table(title='Releases')
table.add_column('Version', style='cyan')
table.add_column('Date')
table.add_column('Notes', justify='right')
table.add_row('1.0', '2023-01-02', 'first')
table.add_row('1.1', '2023-03-04', '[bold red]fixes[/]')
console.print(table)
tree = Tree('project')
src = tree.add('src')
src.add('main.py')
tree.add('README.md')
console.print(tree)
console.print(Panel.fit('Deployed [green]OK[/green] :rocket:', title='status'))
console.print(Markdown('# Title\n\n* one\n* **two**\n\n```python\nprint(1)\n```'))
console.print(Syntax('def f(x):\n    return x * 2\n', 'python', theme='monokai', line_numbers=True))
console.print(Syntax('fn main() { println!("hi"); }', 'rust'))
console.print(Pretty({'a': [1, 2, {'b': None}]}))
try:
    {}['key']
except KeyError:
    console.print(Traceback(show_locals=False, width=72, extra_lines=0))
console.print('done')
text = console.export_text()
with open('report.txt', 'w') as f:
    f.write(text)
html = console.export_html(inline_styles=True)
print(len(text.splitlines()), 'lines;', 'html', html.count('<span'))
