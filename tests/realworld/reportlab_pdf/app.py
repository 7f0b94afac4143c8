# An invoice as PDF with reportlab: a canvas page with the standard and a
# TrueType font found on reportlab's font path, a Platypus document with a styled
# table and paragraphs, a bar chart drawn with reportlab.graphics and
# rendered to PNG; written in invariant mode, so byte for byte the same.
import reportlab
from reportlab.graphics import renderPM
from reportlab.graphics.charts.barcharts import VerticalBarChart
from reportlab.graphics.shapes import STATE_DEFAULTS, Drawing
from reportlab.lib import colors
from reportlab.lib.pagesizes import A4
from reportlab.lib.styles import getSampleStyleSheet
from reportlab.lib.units import cm
from reportlab.pdfbase import pdfmetrics
from reportlab.pdfbase.ttfonts import TTFont
from reportlab.pdfgen import canvas
from reportlab.platypus import Paragraph, SimpleDocTemplate, Spacer, Table, TableStyle

pdfmetrics.registerFont(TTFont('Vera', 'DejaVuSans.ttf'))

c = canvas.Canvas('letter.pdf', pagesize=A4, invariant=1)
c.setFont('Helvetica-Bold', 16)
c.drawString(2 * cm, 27 * cm, 'Invoice 2023-001')
c.setFont('Vera', 11)
c.drawString(2 * cm, 26 * cm, 'Thank you for your order.')
c.rect(2 * cm, 20 * cm, 10 * cm, 4 * cm)
c.showPage()
c.save()

styles = getSampleStyleSheet()
doc = SimpleDocTemplate('invoice.pdf', pagesize=A4, invariant=1, title='Invoice',
                        author='Zot')
data = [['Item', 'Qty', 'Price'], ['Widget', '2', '5.00'], ['Gadget', '1', '10.00'],
        ['Total', '', '15.00']]
table = Table(data, colWidths=[6 * cm, 2 * cm, 3 * cm])
table.setStyle(TableStyle([('GRID', (0, 0), (-1, -1), 0.5, colors.grey),
                           ('BACKGROUND', (0, 0), (-1, 0), colors.lightblue),
                           ('ALIGN', (1, 1), (-1, -1), 'RIGHT')]))
doc.build([Paragraph('Invoice <b>2023-001</b>', styles['Title']), Spacer(1, 12), table,
           Paragraph('Payable within <i>30 days</i>.', styles['BodyText'])])

# Debian ships no Type 1 file for the default Times-Roman.
STATE_DEFAULTS['fontName'] = 'Vera'
drawing = Drawing(200, 120)
chart = VerticalBarChart()
chart.x, chart.y, chart.width, chart.height = 30, 20, 150, 80
chart.data = [(5, 10, 7)]
chart.categoryAxis.categoryNames = ['a', 'b', 'c']
chart.categoryAxis.labels.fontName = chart.valueAxis.labels.fontName = 'Vera'
drawing.add(chart)
renderPM.drawToFile(drawing, 'chart.png', fmt='PNG')
for name in ('letter.pdf', 'invoice.pdf', 'chart.png'):
    with open(name, 'rb') as f:
        print(name, f.read(8))
print(reportlab.Version.split('.')[0])
