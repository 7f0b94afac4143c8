# A sales report: read a CSV with dates, group, pivot, resample and write
# CSV, JSON and Excel-free outputs, as an analyst's script does.
import io

import pandas as pd

CSV = """date,region,product,units,price
2023-01-03,north,widget,10,2.50
2023-01-04,south,widget,4,2.50
2023-01-10,north,gadget,3,10.00
2023-02-01,east,widget,7,2.75
2023-02-14,south,gadget,5,9.50
2023-02-20,north,widget,12,2.75
2023-03-02,east,gadget,1,11.00
2023-03-15,south,widget,9,2.80
"""

df = pd.read_csv(io.StringIO(CSV), parse_dates=['date'])
df['revenue'] = df['units'] * df['price']
print(df.dtypes.to_string())
print(df.groupby('region')['revenue'].agg(['sum', 'mean', 'count']).round(2))
print(df.pivot_table(index='region', columns='product', values='units', aggfunc='sum',
                     fill_value=0))
monthly = df.set_index('date').resample('MS')['revenue'].sum()
print(monthly)
df['rank'] = df.groupby('product')['revenue'].rank(ascending=False).astype(int)
print(df.sort_values(['product', 'rank'])[['product', 'region', 'rank']].to_string(index=False))
print(df.describe().round(3).to_string())
df.to_csv('report.csv', index=False)
df.to_json('report.json', orient='records', date_format='iso')
back = pd.read_json('report.json', orient='records')
print(len(back), list(back.columns))
print(pd.Timestamp('2023-03-15').day_name(), pd.date_range('2023-01-01', periods=3, freq='W'))
s = pd.Series([1, None, 3], dtype='Int64')
print(s.fillna(0).tolist(), pd.Categorical(['a', 'b', 'a']).codes.tolist())
