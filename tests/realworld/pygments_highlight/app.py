# Code shown as HTML, LaTeX and on a terminal with Pygments: lexers found
# by name, by file name and by guessing, formatters by name, a style, a
# filter, and the lists of what is available.
from pygments import highlight, lex
from pygments.formatters import HtmlFormatter, get_formatter_by_name
from pygments.lexers import get_lexer_by_name, get_lexer_for_filename, guess_lexer
from pygments.styles import get_all_styles, get_style_by_name

CODE = 'def add(a, b):\n    """Sum."""\n    return a + b  # done\n'
print(highlight(CODE, get_lexer_by_name('python'), HtmlFormatter(style='friendly')))
print(HtmlFormatter(style='monokai').get_style_defs('.hl').splitlines()[0])
print(highlight('SELECT 1;', get_lexer_by_name('sql'), get_formatter_by_name('latex')))
print(repr(highlight('x = 1', get_lexer_by_name('ruby'), get_formatter_by_name('terminal256'))))
print(get_lexer_for_filename('build.rs').name, get_lexer_for_filename('Makefile').name,
      get_lexer_for_filename('x.yaml').name)
print(guess_lexer('#!/bin/bash\necho hi\n').name)
lexer = get_lexer_by_name('python')
lexer.add_filter('keywordcase', case='upper')
print([v for t, v in lex('def f(): pass', lexer)][:3])
print(get_style_by_name('solarized-dark').background_color)
print('styles', 'monokai' in set(get_all_styles()))
