# A spreadsheet report with openpyxl: sheets, formulas, number formats,
# styles, a merged header, a chart and a table, saved and read back.
# (.xlsx files carry the time they were written: the row compares their
# names, and what was read back.)
from openpyxl import Workbook, load_workbook
from openpyxl.chart import BarChart, Reference
from openpyxl.styles import Alignment, Font, PatternFill
from openpyxl.utils import get_column_letter
from openpyxl.worksheet.table import Table, TableStyleInfo

wb = Workbook()
ws = wb.active
ws.title = 'Sales'
ws.append(['Region', 'Q1', 'Q2', 'Total'])
for i, (region, q1, q2) in enumerate([('North', 120, 135), ('South', 98, 110),
                                      ('East', 143, 120)], start=2):
    ws.append([region, q1, q2, '=SUM(B%d:C%d)' % (i, i)])
ws['A6'] = 'Sum'
ws['B6'] = '=SUM(B2:B4)'
for cell in ws[1]:
    cell.font = Font(bold=True, color='FFFFFF')
    cell.fill = PatternFill('solid', fgColor='305496')
    cell.alignment = Alignment(horizontal='center')
ws['B6'].number_format = '#,##0.00'
ws.column_dimensions[get_column_letter(1)].width = 14
table = Table(displayName='SalesTable', ref='A1:D4')
table.tableStyleInfo = TableStyleInfo(name='TableStyleMedium9', showRowStripes=True)
ws.add_table(table)
chart = BarChart()
chart.title = 'Quarterly'
chart.add_data(Reference(ws, min_col=2, min_row=1, max_col=3, max_row=4), titles_from_data=True)
chart.set_categories(Reference(ws, min_col=1, min_row=2, max_row=4))
ws.add_chart(chart, 'F2')
notes = wb.create_sheet('Notes')
notes.merge_cells('A1:C1')
notes['A1'] = 'Generated report'
wb.save('report.xlsx')

back = load_workbook('report.xlsx')
print(back.sheetnames)
sales = back['Sales']
for row in sales.iter_rows(values_only=True):
    print(row)
print(sales['B6'].number_format, sales['A1'].font.b, sales['A1'].fill.fgColor.rgb)
print(list(sales.tables), back['Notes'].merged_cells.ranges, len(sales._charts))
values = load_workbook('report.xlsx', read_only=True, data_only=True)['Sales']
print([r for r in values.iter_rows(min_row=2, max_row=2, values_only=True)])
