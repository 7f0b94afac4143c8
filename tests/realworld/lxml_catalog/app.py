# A product catalogue in XML: parsed, queried with XPath and ElementPath,
# validated against a schema, transformed with XSLT, and an HTML page
# scraped, as an integration script does with lxml.
from lxml import etree, html, objectify

XML = b"""<catalog xmlns:p="urn:price">
  <item id="1"><name>Widget</name><p:price cur="EUR">2.50</p:price></item>
  <item id="2"><name>Gadget</name><p:price cur="EUR">10.00</p:price></item>
  <item id="3"><name>Doohickey</name><p:price cur="USD">7.25</p:price></item>
</catalog>"""

XSD = b"""<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">
  <xs:element name="point"><xs:complexType><xs:sequence>
    <xs:element name="x" type="xs:integer"/><xs:element name="y" type="xs:integer"/>
  </xs:sequence></xs:complexType></xs:element>
</xs:schema>"""

XSL = b"""<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="text"/>
  <xsl:template match="/"><xsl:for-each select="catalog/item">
    <xsl:value-of select="name"/>;</xsl:for-each></xsl:template>
</xsl:stylesheet>"""

root = etree.fromstring(XML)
ns = {'p': 'urn:price'}
print([e.text for e in root.xpath('//item/name')])
print(root.xpath('sum(//p:price[@cur="EUR"])', namespaces=ns))
print([i.get('id') for i in root.findall('.//item')], root.findtext('item/name'))
print([e.tag for e in root.iterfind('{urn:price}price')], len(list(root.iter('{urn:price}price'))))
schema = etree.XMLSchema(etree.fromstring(XSD))
print('valid', schema.validate(etree.fromstring(b'<point><x>1</x><y>2</y></point>')))
print('invalid', schema.validate(etree.fromstring(b'<point><x>a</x></point>')))
print(str(etree.XSLT(etree.fromstring(XSL))(etree.ElementTree(root))))
page = html.fromstring('<html><body><a href="/a">A</a><p class="x">hi <b>there</b></p>'
                       '<a href="/b">B</a></body></html>')
print(page.xpath('//a/@href'), page.find_class('x')[0].text_content())
print(html.tostring(page.body, method='text', encoding='unicode'))
obj = objectify.fromstring(b'<data><n>3</n><f>1.5</f><s>text</s></data>')
print(obj.n + 1, obj.f * 2, obj.s.text)
new = etree.Element('order', status='new')
etree.SubElement(new, 'line', sku='W1').text = 'Widget'
etree.ElementTree(new).write('order.xml', pretty_print=True, xml_declaration=True, encoding='UTF-8')
print(etree.tostring(new, pretty_print=True).decode())
print('libxml', etree.LIBXML_VERSION >= (2, 9))
