# Scraping a saved page with BeautifulSoup through each parser (the
# standard library's, lxml's and html5lib), CSS selectors (soupsieve),
# navigation, edits and an XML feed.
from bs4 import BeautifulSoup, Comment

PAGE = """<html><head><title>Shop &amp; more</title></head><body>
<div id="main"><ul class="items">
<li class="item" data-price="2.5"><a href="/p/1">Pen</a></li>
<li class="item sale" data-price="1.0"><a href="/p/2">Ink</a><!-- cheap --></li>
<li class="item" data-price="10"><a href="/p/3">Paper<li>unclosed
</ul><p>Total <b>3</b> items</div></body></html>"""

for parser in ('html.parser', 'lxml', 'html5lib'):
    soup = BeautifulSoup(PAGE, parser)
    items = soup.select('ul.items > li.item')
    print(parser, soup.title.string, len(items),
          [(li.a.get_text(), float(li['data-price'])) for li in items if li.a])
soup = BeautifulSoup(PAGE, 'html.parser')
print([a['href'] for a in soup.find_all('a', href=True)])
print(soup.select_one('li.sale').find(string=lambda s: isinstance(s, Comment)).strip())
print(soup.find('p').get_text(' ', strip=True), soup.find(id='main').name)
sale = soup.select_one('.sale')
sale['class'].append('highlight')
sale.a.string = 'Blue ink'
new = soup.new_tag('li', attrs={'class': 'item'})
new.string = 'Eraser'
soup.ul.append(new)
print(soup.ul.prettify()[:200])
feed = BeautifulSoup('<rss><channel><item><title>A</title></item><item><title>B</title>'
                     '</item></channel></rss>', 'xml')
print([t.text for t in feed.find_all('title')])
with open('clean.html', 'w') as f:
    f.write(soup.prettify())
