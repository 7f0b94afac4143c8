# Documentation pages converted with Python-Markdown: the extensions users
# enable by name (tables, fenced code with syntax highlighting, a table of
# contents, footnotes, admonitions, attributes) and one of our own.
import markdown
from markdown.extensions import Extension
from markdown.inlinepatterns import SimpleTagInlineProcessor

TEXT = """
[TOC]

# Guide {: #guide }

Some *text* with ~~strike~~ and a footnote[^1].

| Col | Value |
|-----|------:|
| a   | 1     |

```python
def f(x):
    return x
```

!!! note "Careful"
    Admonition body.

Term
:   Definition.

[^1]: The note.
"""


class Strike(Extension):
    def extendMarkdown(self, md):
        md.inlinePatterns.register(SimpleTagInlineProcessor(r'()~~(.*?)~~', 'del'), 'del', 175)


md = markdown.Markdown(extensions=['toc', 'tables', 'fenced_code', 'codehilite', 'footnotes',
                                   'admonition', 'attr_list', 'def_list',
                                   'markdown.extensions.abbr', Strike()],
                       extension_configs={'codehilite': {'guess_lang': False}})
html = md.convert(TEXT)
print(html)
print(md.toc_tokens)
with open('guide.html', 'w') as f:
    f.write(html)
print(markdown.markdown('**bold** <em>raw</em>', output_format='html'))
