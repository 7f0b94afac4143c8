# reStructuredText documents published as HTML5, LaTeX, XML and a plain
# document tree with docutils, with the writers' stylesheets embedded,
# roles, directives, a table and a system message for a broken reference.
from docutils.core import publish_doctree, publish_parts, publish_string

RST = """
=========
User Guide
=========

:Author: Zot Team
:Version: 1.0

.. contents::

Install
=======

Run ``make install``. See `the site <https://example.org>`_ and [#]_.

.. note:: Needs *root*.

.. [#] A footnote.

=====  =====
Name   Value
=====  =====
a      1
b      2
=====  =====

.. code:: python

   print("hi")

Broken_ reference.
"""
settings = {'embed_stylesheet': True, 'halt_level': 5, 'report_level': 5,
            'datestamp': False, 'generator': False, 'syntax_highlight': 'none',
            '_disable_config': True,
            'use_latex_citations': True, 'legacy_column_widths': False}
html = publish_string(RST, writer_name='html5', settings_overrides=settings).decode()
print('html lines', len(html.splitlines()), 'has css', '<style' in html)
with open('guide.html', 'w') as f:
    f.write(html)
parts = publish_parts(RST, writer_name='html', settings_overrides=settings)
print(parts['title'], '|', parts['body'].count('<p>'))
latex = publish_string(RST, writer_name='latex', settings_overrides=settings).decode()
with open('guide.tex', 'w') as f:
    f.write(latex)
print('latex', '\\section' in latex, '\\begin{longtable' in latex or 'supertabular' in latex)
xml = publish_string(RST, writer_name='xml', settings_overrides=settings).decode()
print('xml', xml.count('<paragraph'))
tree = publish_doctree(RST, settings_overrides=settings)
print([n.tagname for n in tree.children][:6])
print([m.astext()[:40] for m in tree.traverse() if m.tagname == 'system_message'])
pseudo = publish_string(RST, writer_name='pseudoxml', settings_overrides=settings).decode()
print(pseudo.splitlines()[:3])
